# A small outbreak whose prior can be computed without the sampler: three
# hosts (the first with two samples), fixed parameters. Given the sampling
# times the prior of the transmission tree and infection times is
# proportional to the product of generation and sampling densities; it is
# sampled by importance sampling (infection times drawn back from the first
# samples by the sampling density, weighted by the generation densities of
# each rooted tree).
prior_fixture <- list(generation = c(shape = 3, mean = 5), sampling = c(shape = 2, mean = 3),
                      slope = 0.7, times = c(a1 = 4, a2 = 6, b = 5, c = 9),
                      hosts = c(a1 = "A", a2 = "A", b = "B", c = "C"),
                      sequences = c("aaaaa", "aaacc", "aacca", "aaccg"))

# Four hosts of one sample each: the last can have three earlier hosts as
# candidate infectors, so that how the infector move chooses among more than
# two (and the reverse choice) enters its ratio; with two candidates, one of
# them the present infector, the choice is forced both ways.
prior_fixture4 <- list(generation = c(shape = 3, mean = 5), sampling = c(shape = 2, mean = 3),
                       slope = 0.7, times = c(a = 4, b = 6, c = 7, d = 9),
                       hosts = c(a = "A", b = "B", c = "C", d = "D"),
                       sequences = c("aaaaaaaa", "aaacccgt", "aacaaaaa", "accgttaa"))

prior_oracle <- function(fx, M = 2e5, seed = 9) {
  set.seed(seed)
  first <- tapply(fx$times, fx$hosts, min)
  H <- length(first)
  sm <- fx$sampling; gn <- fx$generation
  X <- matrix(stats::rgamma(H * M, sm[["shape"]], sm[["shape"]] / sm[["mean"]]), M, H)
  Tm <- sweep(-X, 2, first, "+")
  # every rooted tree: one index case, and every host's chain of infectors
  # reaches it
  trees <- as.matrix(expand.grid(rep(list(0:H), H)))
  rooted <- apply(trees, 1, function(p) {
    sum(p == 0) == 1 && !any(p == seq_len(H)) &&
      all(vapply(seq_len(H), function(h) { k <- h; for (s in seq_len(H)) { if (p[k] == 0) return(TRUE); k <- p[k] }; FALSE }, TRUE))
  })
  trees <- trees[rooted, ]
  W <- vapply(seq_len(nrow(trees)), function(j) {
    p <- trees[j, ]; w <- rep(1, M)
    for (h in seq_len(H)) if (p[h] > 0) w <- w * stats::dgamma(Tm[, h] - Tm[, p[h]], gn[["shape"]], gn[["shape"]] / gn[["mean"]])
    w
  }, numeric(M))
  key <- apply(trees, 1, paste, collapse = "")
  list(trees = stats::setNames(colSums(W) / sum(W), key),
       W = W, Tm = Tm, key = key)
}

# Tree probabilities and mean infection times of the oracle, given a set of
# allowed trees (the sampler without the swap move keeps the index case).
oracle_given <- function(or, keys) {
  W <- or$W[, or$key %in% keys, drop = FALSE]
  list(trees = stats::setNames(colSums(W) / sum(W), or$key[or$key %in% keys]), times = colSums(or$Tm * rowSums(W)) / sum(W))
}

prior_run <- function(fx, moves, iterations, seed = 1) {
  # the likelihood is off; the sequences differ only so that the infector
  # move's genetic weights differ between candidates (in the three-host
  # fixture c is closest to b, so the starting tree is still a -> b -> c)
  seqs <- do.call(rbind, strsplit(fx$sequences, ""))
  dimnames(seqs) <- list(names(fx$times), NULL)
  fit <- infer_outbreak(seqs, fx$times, fx$hosts, generation = fx$generation,
                        sampling = fx$sampling, mu = 1, slope = fx$slope, R = 1,
                        estimate = character(), iterations = iterations, burnin = 200,
                        seed = seed, likelihood = FALSE, moves = moves)
  key <- apply(fit$infectors, 2, paste, collapse = "")
  list(fit = fit, key = key, times = fit$infection_times + as.numeric(fit$origin))
}
