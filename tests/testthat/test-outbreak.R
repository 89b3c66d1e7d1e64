# The outbreak sampler and simulator.

gen <- c(shape = 4, mean = 10)
smp <- c(shape = 3, mean = 6)

small_outbreak <- function() {
  simulate_outbreak(6, sites = 200, mu = 2e-3, slope = 1, R = 1, seed = 2)
}

test_that("infer_outbreak() refuses bad input with a message naming it", {
  sim <- small_outbreak()
  s <- sim$data$sequences
  tm <- sim$data$times
  chars <- as.character(s)
  odd <- chars; odd[2, 3] <- "x"
  unnamed <- chars; rownames(unnamed) <- NULL
  twice <- chars; rownames(twice)[2] <- rownames(twice)[1]
  nat <- tm; nat[3] <- NA
  inf <- tm; inf[2] <- Inf
  renamed <- tm; names(renamed)[1] <- "zz"
  one_host <- stats::setNames(rep("A", length(tm)), names(tm))
  cases <- list(
    list(list(sequences = 1:3, times = tm),
         "`sequences` must be a DNAbin matrix, a phyDat object or a character matrix, one row per sample"),
    list(list(sequences = odd, times = tm),
         "`sequences` holds \"x\" (sequence h2, site 3): only nucleotides, ambiguity codes, gaps and missing marks are allowed"),
    list(list(sequences = unnamed, times = tm), "`sequences` must name its samples (row names)"),
    list(list(sequences = twice, times = tm), "`sequences` names a sample twice: h1"),
    list(list(sequences = s, times = unname(tm)), "`times` must be numbers or Dates named by sample"),
    list(list(sequences = s, times = renamed), "the names of `sequences` and `times` must match: no time for h1; no sequence for zz"),
    list(list(sequences = s, times = nat), "`times` must be finite: NA for h3"),
    list(list(sequences = s, times = inf), "`times` must be finite: Inf for h2"),
    list(list(sequences = s, times = tm, hosts = one_host), "an outbreak needs at least two hosts; the samples come from 1"),
    list(list(sequences = s, times = tm, hosts = factor(one_host, levels = c("A", "B"))), "host B has no samples"),
    list(list(sequences = s, times = tm, generation = c(shape = 4, mean = -1)),
         "`generation` must be c(shape = , mean = ) with two positive finite numbers; got 4, -1"),
    list(list(sequences = s, times = tm, sampling = c(4, 6)),
         "`sampling` must be c(shape = , mean = ) with two positive finite numbers; got 4, 6"),
    list(list(sequences = s, times = tm, estimate = "speed"),
         "`estimate` must name some of \"mu\", \"slope\", \"R\", \"generation\", \"sampling\"; got speed"),
    list(list(sequences = s, times = tm, iterations = 0), "`iterations` must be a whole number of 1 or more; got 0"),
    list(list(sequences = s, times = tm, iterations = 10, thin = 20), "`thin` (20) must not exceed `iterations` (10)"),
    list(list(sequences = s, times = tm, mu = -1), "`mu` must be a positive finite number; got -1"),
    list(list(sequences = s, times = tm, R = NA_real_), "`R` must be a positive finite number; got NA"),
    # through `...`, a misspelt argument would be ignored
    list(list(sequences = s, times = tm, burn_in = 5),
         "infer_outbreak() has no argument `burn_in` (did you mean `burnin`?)"),
    list(list(sequences = s, times = tm, iteration = 5, colour = "red"),
         "infer_outbreak() has no argument `iteration` (did you mean `iterations`?), `colour`")
  )
  for (k in seq_along(cases)) {
    a <- utils::modifyList(list(generation = gen, sampling = smp, iterations = 2, burnin = 0), cases[[k]][[1]])
    expect_error(do.call(infer_outbreak, a), cases[[k]][[2]], fixed = TRUE, label = cases[[k]][[2]])
  }
  expect_error(infer_outbreak(s, tm, sampling = smp), "`generation` is required, e.g. c(shape = 4, mean = 10)", fixed = TRUE)
  # ambiguity codes, gaps and missing marks are data, not errors
  fuzzy <- chars; fuzzy[1, 1:4] <- c("n", "-", "?", "r")
  expect_s3_class(infer_outbreak(fuzzy, tm, generation = gen, sampling = smp, iterations = 2, burnin = 0), "tarnvole_outbreak")
})

test_that("simulate_outbreak() draws from the model", {
  set.seed(11)
  # the transmission tree is uniform over the 9 rooted labelled trees on 3 hosts
  keys <- replicate(1800, paste(tarnvole:::random_rooted_tree(3L), collapse = ""))
  expect_length(unique(keys), 9L)
  expect_gt(stats::chisq.test(table(keys))$p.value, 1e-3)
  # intervals, and a two-lineage minitree: the index case's sample and its
  # infectee's lineage coalesce at tau = min(tau) * U^slope
  sims <- lapply(1:300, function(i) simulate_outbreak(2, sites = 10, generation = gen, sampling = smp,
                                                      mu = 1e-3, slope = 0.8, R = 1))
  gi <- vapply(sims, function(s) diff(sort(s$truth$infection_times)), 0)
  si <- vapply(sims, function(s) s$data$times[1] - s$truth$infection_times[1], 0)
  expect_gt(stats::ks.test(gi, "pgamma", 4, 4 / 10)$p.value, 1e-3)
  expect_gt(stats::ks.test(si, "pgamma", 3, 3 / 6)$p.value, 1e-3)
  u <- vapply(sims, function(s) {
    idx <- which(s$truth$infectors == 0L)
    t0 <- s$truth$infection_times[idx]
    ends <- c(s$data$times[idx], s$truth$infection_times[-idx]) - t0
    (s$truth$phylogeny$root.time - t0) / min(ends)
  }, 0)
  expect_gt(stats::ks.test(u^(1 / 0.8), "punif")$p.value, 1e-3)
  # every draw is a valid embedding; sequences follow Jukes-Cantor: two
  # samples differ at a site with probability 3/4 (1 - exp(-mu d)), d the
  # time between them along the tree
  sim <- simulate_outbreak(4, samples = c(2, 1, 1, 3), sites = 20000, mu = 0.01, seed = 5)
  om <- tarnvole:::outbreak_constants(list(samples = names(sim$data$times), times = sim$data$times,
                                           samplehost = match(sim$data$hosts, sim$truth$hosts),
                                           hostnames = sim$truth$hosts),
                                      list(generation = gen, sampling = smp))
  expect_null(tarnvole:::embedding_problem(sim$truth$nodes, om))
  expect_identical(sim$truth$hosts[om$samplehost], unname(sim$data$hosts))
  d <- ape::cophenetic.phylo(sim$truth$phylogeny)["h1_1", "h3_1"]
  x <- as.character(sim$data$sequences)
  diffs <- sum(x["h1_1", ] != x["h3_1", ])
  expect_gt(stats::binom.test(diffs, 20000, 0.75 * (1 - exp(-0.01 * d)))$p.value, 1e-3)
})

test_that("with the likelihood off the sampler draws from the prior", {
  # oracle: importance sampling of the prior given the sampling times; the
  # tolerances were set so that dropping the Hastings term of the infector,
  # minitree, transmission-location, exchange or coalescence-time move fails
  # them
  or <- prior_oracle(prior_fixture)
  index_a <- c("011", "012", "031")  # without the swap and exchange moves the index case stays
  check <- function(moves, keys, its, max_tvd, max_z, fx = prior_fixture, oracle = or) {
    r <- prior_run(fx, moves, its)
    o <- if (is.null(keys)) oracle_given(oracle, oracle$key) else oracle_given(oracle, keys)
    ps <- table(factor(r$key, levels = names(o$trees))) / length(r$key)
    tvd <- sum(abs(ps - o$trees)) / 2
    g <- rep(1:20, each = ncol(r$times) %/% 20)
    z <- vapply(seq_len(nrow(r$times)), function(h) {
      m <- tapply(r$times[h, seq_along(g)], g, mean)
      (mean(r$times[h, ]) - o$times[h]) / (stats::sd(m) / sqrt(20))
    }, 0)
    label <- paste(moves, collapse = "+")
    expect_lt(tvd, max_tvd, label = paste(label, "distance of tree probabilities"))
    expect_lt(max(abs(z)), max_z, label = paste(label, "z of infection-time means"))
  }
  check("minitree", "012", 3000, 0.01, 5)
  check(c("minitree", "infector"), index_a, 4000, 0.08, 5)
  # with up to three candidates the infector move's choice among them enters
  # its ratio (dropping that part puts the distance near 0.2)
  or4 <- prior_oracle(prior_fixture4, M = 1e5)
  check(c("minitree", "infector"), or4$key[startsWith(or4$key, "0")], 6000, 0.1, 5,
        prior_fixture4, or4)
  check(c("minitree", "location", "infection_time", "index_time"), index_a, 12000, 0.05, 5)
  # the in-place exchange moves the index case without the swap or minitree
  # moves; dropping either part of its ratio (branch lengths, numbers of
  # choices) puts the distance near 0.2
  check(c("exchange", "location", "infection_time", "index_time", "coalescence_time", "subtree"),
        NULL, 12000, 0.06, 5)
  # the coalescence-time move carries the infection times next to it along
  check(c("coalescence_time", "infection_time", "index_time", "subtree"), "012", 15000, 0.01, 5)
  check(c("infection_time", "index_time", "minitree", "infector", "location", "swap", "exchange",
          "coalescence_time", "subtree"),
        NULL, 4000, 0.06, 5)
})

test_that("the stored log-likelihood stays exact and the state valid over 10,000 moves", {
  sim <- simulate_outbreak(30, samples = rep(1:2, 15), sites = 300, mu = 1e-3, slope = 1, R = 1.2, seed = 7)
  # check = TRUE tests the embedding and compares the stored log-likelihood
  # with a fresh one, bit for bit, after every move
  fit <- infer_outbreak(sim$data$sequences, sim$data$times, sim$data$hosts, generation = gen,
                        sampling = smp, iterations = 40, burnin = 10, seed = 3, check = TRUE)
  expect_gt(sum(fit$acceptance$proposed), 10000)
  last <- fit$last$v
  st <- tarnvole:::outbreak_state(fit$data, fit$last$par, fit$settings, v = last)
  expect_identical(st$env$logLikseq, fit$trace$log_likelihood[nrow(fit$trace)])
})

test_that("a seeded chain is reproducible, keeps the caller's stream and goes on", {
  sim <- small_outbreak()
  run <- function(...) infer_outbreak(sim$data$sequences, sim$data$times, generation = gen,
                                      sampling = smp, iterations = 20, burnin = 10, ...)
  set.seed(99); before <- stats::runif(1)
  set.seed(99)
  a <- run(seed = 5)
  expect_identical(stats::runif(1), before)
  b <- run(seed = 5)
  expect_identical(a$trace, b$trace)
  expect_identical(a$infectors, b$infectors)
  expect_identical(dim(a$infectors), c(6L, 20L))
  expect_identical(rownames(a$infectors), sim$truth$hosts)
  c2 <- infer_outbreak(a, iterations = 10)
  expect_identical(c2$trace$iteration, 1:30)
  expect_identical(ncol(c2$infection_times), 30L)
  expect_identical(c2$trace[1:20, ], a$trace)
})

test_that("an interrupted run returns what it has sampled, with a warning", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  p <- callr::r_bg(function() {
    suppressPackageStartupMessages(library(tarnvole))
    sim <- simulate_outbreak(20, sites = 300, mu = 1e-3, slope = 1, R = 1, seed = 1)
    cat("started\n")
    w <- NULL
    fit <- withCallingHandlers(
      infer_outbreak(sim$data$sequences, sim$data$times, generation = c(shape = 4, mean = 10),
                     sampling = c(shape = 3, mean = 6), iterations = 1e5, burnin = 0, seed = 1),
      warning = function(e) { w <<- conditionMessage(e); invokeRestart("muffleWarning") })
    list(warning = w, kept = ncol(fit$infectors), trace = nrow(fit$trace))
  }, stdout = "|", stderr = "|")
  on.exit(p$kill())
  deadline <- Sys.time() + 60
  while (!any(p$read_output_lines() == "started") && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(2)
  p$interrupt()
  p$wait(30000)
  out <- p$get_result()
  expect_match(out$warning, "^interrupted at iteration [0-9]+ of 100000: returning the [0-9]+ samples kept so far$")
  expect_gt(out$kept, 0)
  expect_identical(out$kept, out$trace)
})

test_that("the slope move with the infection times inverts and carries its map's Jacobian", {
  set.seed(4)
  n <- 50
  cc <- stats::runif(n, 0, 10)
  s <- cc + stats::rexp(n, 0.3) + 1e-3
  t <- cc - stats::rexp(n, 0.5) - 1e-3
  map <- function(t, f) tarnvole:::slope_times_map(t, cc, s, f)
  for (f in c(0.5, 0.93, 1.07, 2)) {
    m <- map(t, f)
    # it keeps each host's span in u = log(tau) / slope between its top
    # coalescence and its first sample
    expect_equal(log((s - m$t) / (cc - m$t)), f * log((s - t) / (cc - t)), tolerance = 1e-10)
    back <- map(m$t, 1 / f)
    expect_equal(back$t, t, tolerance = 1e-10)
    expect_equal(back$logjac, -m$logjac, tolerance = 1e-8)
    h <- 1e-5 * (cc - t)
    slope <- (map(t + h, f)$t - map(t - h, f)$t) / (2 * h)
    expect_equal(log(slope), m$logjac, tolerance = 1e-6)
  }
})

test_that("with the likelihood off the slope and R keep their priors", {
  fx <- prior_fixture
  seqs <- matrix("a", 4, 5, dimnames = list(names(fx$times), NULL))
  pr <- outbreak_priors(slope = c(shape = 4, scale = 3), R = c(shape = 2, rate = 1))
  fit <- infer_outbreak(seqs, fx$times, fx$hosts, generation = fx$generation, sampling = fx$sampling,
                        mu = 1, slope = 1, R = 1, estimate = c("slope", "R"), priors = pr,
                        iterations = 4000, burnin = 200, seed = 2, likelihood = FALSE)
  x <- fit$trace$slope[seq(1, 4000, 10)]
  # slope ~ inverse gamma(4, 3); R | 3 hosts ~ gamma(2 + 2, 1 + 3)
  expect_gt(stats::ks.test(x, function(q) 1 - stats::pgamma(1 / q, 4, 3))$p.value, 1e-3)
  expect_gt(stats::ks.test(fit$trace$R[seq(1, 4000, 10)], "pgamma", 4, 4)$p.value, 1e-3)
})

test_that("mcc_tree() summarises the phylogenies of a fit", {
  sim <- small_outbreak()
  fit <- infer_outbreak(sim$data$sequences, sim$data$times, generation = gen, sampling = smp,
                        iterations = 30, burnin = 10, seed = 1)
  mcc <- mcc_tree(fit, heights = "median")
  expect_s3_class(mcc, "tarnvole_mcc")
  expect_setequal(mcc$tip.label, names(sim$data$times))
  # the same as from the phylogenies themselves, infection nodes merged
  trees <- lapply(seq_len(ncol(fit$states$nodeparents)), function(k)
    nodes_to_phylo(fit$states$nodeparents[, k], fit$states$nodetimes[, k], fit$states$labels))
  class(trees) <- "multiPhylo"
  ref <- mcc_tree(trees, heights = "median")
  plain <- function(x) { class(x) <- "phylo"; x[c("edge", "edge.length", "tip.label", "Nnode")] }
  expect_true(ape::all.equal.phylo(structure(plain(mcc), class = "phylo"),
                                   structure(plain(ref), class = "phylo")))
  expect_identical(mcc$mcc_index, ref$mcc_index)
})
