# Random dated trees in the likelihood routines' numbering: the ape tree, and
# its parent vector with pass-through nodes inserted on random branches and
# the internal and pass-through nodes renumbered at random.
random_lik_tree <- function(n, extra = 3L) {
  tr <- ape::rcoal(n)
  tr$tip.label <- paste0("s", seq_len(n))
  nodes <- tree_nodes(tr)
  parents <- nodes$nodeparents
  times <- nodes$nodetimes
  L <- 2L * n - 1L
  top <- n + 1L
  for (k in seq_len(extra)) {
    # a branch below the top likelihood node (none may sit above it)
    cand <- which(parents > 0L & seq_along(parents) != top)
    c <- cand[sample.int(length(cand), 1L)]
    p <- parents[c]
    w <- length(parents) + 1L
    parents[w] <- p
    times[w] <- times[p] + runif(1) * (times[c] - times[p])
    parents[c] <- w
  }
  # renumber: a permutation of the internal nodes and of the pass-through ones
  N <- length(parents)
  perm <- seq_len(N)
  if (n > 2) perm[(n + 1L):L] <- sample((n + 1L):L)
  if (N > L + 1L) perm[(L + 1L):N] <- sample((L + 1L):N)
  newpar <- integer(N)
  newtimes <- numeric(N)
  newpar[perm] <- ifelse(parents > 0L, perm[pmax(parents, 1L)], 0L)
  newtimes[perm] <- times
  list(phylo = tr, nodeparents = newpar, nodetimes = newtimes, nsamples = n)
}

random_alignment <- function(tr, sites, mu, ambiguous = 0) {
  tr2 <- tr
  tr2$edge.length <- tr$edge.length * 0.75 * mu
  x <- as.character(phangorn::simSeq(tr2, l = sites))
  if (ambiguous > 0) {
    hit <- matrix(runif(length(x)) < ambiguous, nrow(x))
    # characters that every reader takes as fully undetermined
    x[hit] <- sample(c("n", "?"), sum(hit), replace = TRUE)
  }
  x
}

lik_of_env <- function(env) {
  tarnvole:::likseq(env$d$tipcodes, env$likarrayfreq, env$v$nodeparents,
                    env$v$nodetimes, env$p$mu, env$d$nsamples)
}
