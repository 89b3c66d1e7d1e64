# Reading outbreak fits: summaries and diagnostics, several chains, coda
# objects, the summaries that take a fit, the tidy export and the plots.

small_outbreak <- local({
  sim <- simulate_outbreak(5, sites = 300, mu = 1e-3, slope = 1, R = 1, seed = 4)
  d <- sim$data
  dates <- as.Date("2026-03-01") + round(d$times, 1)
  names(dates) <- names(d$times)
  list(sim = sim, seqs = d$sequences, times = d$times, dates = dates)
})

fit_small <- function(..., times = small_outbreak$times) {
  infer_outbreak(small_outbreak$seqs, times, generation = c(shape = 4, mean = 10),
                 sampling = c(shape = 3, mean = 6), progress = FALSE, ...)
}

one_chain <- fit_small(iterations = 60, burnin = 20, seed = 1, times = small_outbreak$dates)
three_chains <- fit_small(iterations = 40, burnin = 10, seed = 2, chains = 3, cores = 1,
                          estimate = c("mu", "slope", "R", "generation"))

test_that("effective sizes, HPD intervals and R-hat agree with coda's", {
  skip_if_not_installed("coda")
  set.seed(11)
  ar1 <- as.numeric(stats::filter(rnorm(500), 0.9, method = "recursive"))
  series <- list(white = rnorm(400), ar1 = ar1, drift = cumsum(rnorm(300)) / 5,
                 steps = rep(c(1, 3, 2, 5), each = 50), constant = rep(2, 100),
                 n55 = rnorm(55), n95 = rnorm(95),
                 linear = seq(0, 1, length.out = 100))
  for (nm in names(series)) {
    x <- series[[nm]]
    expect_equal(tarnvole:::ess_ar(x), unname(coda::effectiveSize(coda::mcmc(x))),
                 tolerance = 1e-10, label = nm)
    expect_equal(tarnvole:::hpd(x, 0.9), unname(coda::HPDinterval(coda::mcmc(x), 0.9)[1, ]),
                 label = nm)
  }
  chains <- list(same = list(rnorm(200), rnorm(200), rnorm(200)),
                 shifted = list(rnorm(200), rnorm(200, 1), rnorm(200, 2)),
                 sticky = list(ar1[1:250], ar1[251:500]))
  for (nm in names(chains)) {
    x <- chains[[nm]]
    ch <- rep(seq_along(x), lengths(x))
    m <- coda::mcmc.list(lapply(x, coda::mcmc))
    expect_equal(tarnvole:::scale_reduction(unlist(x), ch),
                 unname(coda::gelman.diag(m, autoburnin = FALSE)$psrf[1, 1]), tolerance = 1e-10, label = nm)
    expect_equal(tarnvole:::effective_size(unlist(x), ch), unname(coda::effectiveSize(m)),
                 tolerance = 1e-10, label = nm)
  }
  expect_true(is.na(tarnvole:::scale_reduction(1:10, rep(1, 10))))
})

test_that("summary() reads a fit: parameters, infectors, dated infection times, warnings", {
  fit <- one_chain
  expect_warning(s <- summary(fit), "^effective sample size below 100 for ")
  expect_s3_class(s, "tarnvole_outbreak_summary")
  expect_identical(s$parameters$parameter, c("log_posterior", "log_likelihood", "mu", "slope", "R"))
  mu <- fit$trace$mu
  expect_equal(s$parameters[3, c("mean", "median")], data.frame(mean = mean(mu), median = median(mu)),
               ignore_attr = TRUE)
  expect_true(all(is.na(s$parameters$rhat)))
  # the most probable infector by direct counting
  for (h in seq_along(fit$hosts)) {
    tab <- table(factor(fit$infectors[h, ], levels = 0:5))
    best <- which.max(tab) - 1L
    expect_identical(s$hosts$infector[h], if (best == 0L) "(index)" else fit$hosts[best])
    expect_equal(s$hosts$probability[h], max(tab) / ncol(fit$infectors))
  }
  expect_s3_class(s$hosts$time_median, "Date")
  expect_equal(as.numeric(s$hosts$time_median - fit$origin),
               apply(fit$infection_times, 1, median), ignore_attr = TRUE)
  expect_true(all(s$hosts$time_lower <= s$hosts$time_median & s$hosts$time_median <= s$hosts$time_upper))
  expect_identical(s$samples, 60L)
  # no warning once the thresholds are met; chains that disagree are named
  expect_silent(summary(fit, min_ess = 0))
  out <- capture.output(print(summary(fit, min_ess = 0)))
  expect_identical(out[1], sprintf(
    "Outbreak posterior: 5 hosts; 1 chain of 60 iterations after 20 of burn-in, thinned by 1: 60 kept samples; %.1f s",
    fit$seconds))
  expect_true(any(grepl("^ *h[0-9] +(\\(index\\)|h[0-9]) +[0-9.]+ 2026-[0-9-]+ 2026-[0-9-]+ to 2026-", out)))
  bad <- three_chains
  bad$trace$mu[bad$trace$chain == 2] <- bad$trace$mu[bad$trace$chain == 2] * 10
  expect_warning(summary(bad, min_ess = 0), "the chains disagree (R-hat above 1.05) on ", fixed = TRUE)
  w <- tryCatch(summary(bad, min_ess = 0), warning = conditionMessage)
  expect_match(w, "mu", fixed = TRUE)
  expect_error(summary(fit, prob = 1.5), "`prob` must be a number between 0 and 1; got 1.5", fixed = TRUE)
})

test_that("several chains start apart, run on their own streams and stay apart in the fit", {
  fit <- three_chains
  expect_identical(fit$trace$chain, rep(1:3, each = 40))
  expect_identical(fit$trace$iteration, rep(1:40, 3))
  for (m in list(fit$infectors, fit$infection_times, fit$states$nodeparents, fit$states$nodetimes)) {
    expect_identical(ncol(m), 120L)
  }
  # each column of the sample matrices belongs to its trace row: the stored
  # infection times are those of the stored phylogenies
  L <- 2L * fit$states$nsamples - 1L
  expect_identical(fit$infection_times, fit$states$nodetimes[L + 1:5, ], ignore_attr = TRUE)
  expect_false(identical(fit$trace$log_posterior[1:40], fit$trace$log_posterior[41:80]))
  expect_length(fit$last, 3L)
  # forked or not, the same chains; the caller's generator untouched
  skip_on_os("windows")
  set.seed(3)
  before <- .Random.seed
  forked <- fit_small(iterations = 40, burnin = 10, seed = 2, chains = 3, cores = 3,
                      estimate = c("mu", "slope", "R", "generation"))
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  expect_identical(forked$trace[, -2:-1], fit$trace[, -2:-1])
  expect_identical(forked$infectors, fit$infectors)
  # a caller without a random state keeps its generator's kind and gets no
  # state it did not have
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  fit_small(iterations = 4, burnin = 0, seed = 2, chains = 2, cores = 1)
  expect_false(exists(".Random.seed", globalenv()))
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  # a fit of several chains continues chain by chain
  more <- infer_outbreak(fit, iterations = 10)
  expect_identical(more$trace$chain, rep(1:3, each = 50))
  expect_identical(more$trace$iteration, rep(1:50, 3))
  expect_identical(more$infectors[, c(1:40, 51:90, 101:140)], fit$infectors)
  s <- suppressWarnings(summary(more))
  expect_false(anyNA(s$parameters$rhat))
  expect_identical(s$parameters$parameter,
                   c("log_posterior", "log_likelihood", "mu", "slope", "R", "generation_mean"))
})

test_that("random starts are valid embeddings", {
  dat <- tarnvole:::outbreak_data(small_outbreak$seqs, small_outbreak$times, NULL)
  settings <- list(generation = c(shape = 4, mean = 10), sampling = c(shape = 3, mean = 6),
                   estimate = c("mu", "slope"))
  om <- tarnvole:::outbreak_constants(dat, settings)
  par <- c(mu = 1e-3, slope = 1, generation_mean = 10, sampling_mean = 6, R = 1)
  set.seed(8)
  roots <- integer(0)
  for (i in 1:30) {
    s <- tarnvole:::random_start(dat, par, settings)
    expect_null(tarnvole:::embedding_problem(s$v, om))
    expect_identical(s$par[c("generation_mean", "sampling_mean", "R")], par[c(3, 4, 5)])
    roots <- c(roots, tarnvole:::infectors_of(s$v, om))
  }
  expect_gt(length(unique(roots)), 3)
  expect_error(fit_small(iterations = 5, burnin = 0, chains = 0), "`chains` must be a whole number of 1 or more; got 0",
               fixed = TRUE)
  expect_error(fit_small(iterations = 5, burnin = 0, chains = 2, cores = 1.5),
               "`cores` must be a whole number of 1 or more; got 1.5", fixed = TRUE)
})

test_that("coda objects carry the trace, chain by chain", {
  skip_if_not_installed("coda")
  m <- coda::as.mcmc(one_chain)
  expect_s3_class(m, "mcmc")
  expect_identical(colnames(m), c("log_posterior", "log_likelihood", "log_prior", "mu", "slope", "R"))
  expect_identical(unclass(m)[, "mu"], one_chain$trace$mu, ignore_attr = TRUE)
  mt <- coda::as.mcmc(one_chain, infection_times = TRUE)
  expect_identical(unname(unclass(mt)[, "infection_time.h2"]), one_chain$infection_times["h2", ],
                   ignore_attr = TRUE)
  ml <- coda::as.mcmc.list(three_chains)
  expect_length(ml, 3L)
  expect_identical(unname(unclass(ml[[2]])[, "generation_mean"]),
                   three_chains$trace$generation_mean[41:80])
  expect_error(coda::as.mcmc(three_chains), "the fit holds 3 chains: use coda::as.mcmc.list()",
               fixed = TRUE)
})

test_that("the transmission summaries take a fit, and the trees export as a tidy table", {
  fit <- three_chains
  expect_identical(infector_probabilities(fit), infector_probabilities(fit$infectors))
  expect_identical(mcc_transmission(fit), mcc_transmission(fit$infectors, fit$infection_times))
  tab <- transmission_trees(one_chain)
  expect_identical(names(tab), c("chain", "sample", "iteration", "host", "infector", "infection_time",
                                 "infection_offset"))
  expect_identical(nrow(tab), 5L * 60L)
  # back to the matrices
  inf <- matrix(match(tab$infector, one_chain$hosts, nomatch = 0L), 5)
  expect_identical(inf, unname(one_chain$infectors))
  expect_equal(as.numeric(tab$infection_time - one_chain$origin), as.vector(one_chain$infection_times))
  f <- tempfile(fileext = ".csv")
  on.exit(unlink(f))
  write_transmission_trees(one_chain, f)
  back <- utils::read.csv(f, stringsAsFactors = FALSE, na.strings = "")
  expect_identical(back$infector, tab$infector)
  expect_identical(as.Date(back$infection_time), structure(floor(unclass(tab$infection_time)), class = "Date"))
  expect_equal(back$infection_offset, tab$infection_offset, tolerance = 1e-14)
  num <- transmission_trees(fit)
  expect_identical(num$chain, rep(1:3, each = 5 * 40))
  expect_equal(num$infection_time, as.vector(fit$infection_times) + fit$origin)
  expect_error(transmission_trees(fit$infectors),
               "`fit` must be a fit of infer_outbreak(); got an object of class matrix/array", fixed = TRUE)
})

test_that("the figures draw", {
  f <- tempfile(fileext = ".pdf")
  on.exit(unlink(f))
  grDevices::pdf(f)
  for (fit in list(one_chain, three_chains)) {
    for (type in c("trace", "transmission", "phylogeny", "infectors")) {
      expect_identical(plot(fit, type), fit, label = type)
    }
  }
  grDevices::dev.off()
  expect_error(plot(one_chain, "tree"), "'arg' should be one of", fixed = TRUE)
})

test_that("an interrupt reaches the chains running in forked processes", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  p <- callr::r_bg(function() {
    suppressPackageStartupMessages(library(tarnvole))
    sim <- simulate_outbreak(12, sites = 300, mu = 1e-3, slope = 1, R = 1, seed = 1)
    cat("started\n")
    w <- character(0)
    fit <- withCallingHandlers(
      infer_outbreak(sim$data$sequences, sim$data$times, generation = c(shape = 4, mean = 10),
                     sampling = c(shape = 3, mean = 6), iterations = 1e5, burnin = 0, seed = 1,
                     chains = 2, cores = 2),
      warning = function(e) { w <<- c(w, conditionMessage(e)); invokeRestart("muffleWarning") })
    list(warnings = w, chains = table(fit$trace$chain), kept = ncol(fit$infectors))
  }, stdout = "|", stderr = "|")
  on.exit(p$kill())
  deadline <- Sys.time() + 60
  while (!any(p$read_output_lines() == "started") && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(3)
  p$interrupt()
  p$wait(30000)
  out <- p$get_result()
  expect_length(out$chains, 2L)
  expect_true(all(out$chains > 0))
  expect_identical(out$kept, sum(as.integer(out$chains)))
  expect_length(grep("^chain [12]: interrupted at iteration [0-9]+ of 100000: returning the [0-9]+ samples kept so far$",
                     out$warnings), 2L)
})

# The host of each clade counted plainly, sample by sample, from the fit's
# own node vectors: the tips below every coalescence node (walking up from
# each tip through infection nodes), the node whose tips are the clade, and
# that node's host.
plain_node_hosts <- function(fit, mcc) {
  st <- fit$states
  S <- st$nsamples
  L <- 2L * S - 1L
  n <- length(mcc$tip.label)
  N <- n + mcc$Nnode
  kids <- split(mcc$edge[, 2], factor(mcc$edge[, 1], levels = seq_len(N)))
  below <- function(v) if (v <= n) mcc$tip.label[v] else unlist(lapply(kids[[v]], below))
  key <- function(x) paste(sort(x), collapse = "|")
  want <- vapply(seq_len(N), function(v) key(below(v)), "")
  found <- matrix(NA_integer_, N, ncol(st$nodeparents))
  for (k in seq_len(ncol(st$nodeparents))) {
    par <- st$nodeparents[, k]
    tips <- vector("list", L)
    for (t in seq_len(S)) {
      v <- t
      while (v > 0L) {
        if (v <= L) tips[[v]] <- c(tips[[v]], st$labels[t])
        v <- par[v]
      }
    }
    have <- vapply(tips, key, "")
    at <- match(want, have)
    found[!is.na(at), k] <- st$nodehost[at[!is.na(at)], k]
  }
  H <- length(fit$hosts)
  counts <- t(apply(found, 1L, function(h) tabulate(h[!is.na(h)], H)))
  best <- apply(counts, 1L, which.max)  # the first of equally frequent hosts
  list(host = fit$hosts[best], share = counts[cbind(seq_len(N), best)] / rowSums(counts),
       held = rowSums(!is.na(found)))
}

test_that("mcc_tree() of a fit carries each node's most probable host and its share", {
  sim <- simulate_outbreak(5, samples = c(2, 1, 3, 1, 1), sites = 200, mu = 1e-3, slope = 1,
                           R = 1, seed = 3)
  fit <- infer_outbreak(sim$data$sequences, sim$data$times, sim$data$hosts,
                        generation = c(shape = 4, mean = 10), sampling = c(shape = 3, mean = 6),
                        iterations = 150, burnin = 30, seed = 5, progress = FALSE)
  for (burnin in c(0, 40)) {
    mcc <- mcc_tree(fit, burnin = burnin)
    a <- mcc$annotations
    kept <- fit
    keep <- seq_len(ncol(fit$infectors)) > burnin
    kept$states$nodeparents <- fit$states$nodeparents[, keep, drop = FALSE]
    kept$states$nodehost <- fit$states$nodehost[, keep, drop = FALSE]
    ref <- plain_node_hosts(kept, mcc)
    # each clade is held by as many samples as its posterior says
    expect_equal(ref$held, a$posterior * mcc$n_trees, label = "samples holding each clade")
    expect_identical(a$host, ref$host, label = sprintf("host (burn-in %d)", burnin))
    expect_equal(a$host_posterior, ref$share, tolerance = 1e-15,
                 label = sprintf("host_posterior (burn-in %d)", burnin))
    n <- length(mcc$tip.label)
    expect_identical(a$host[seq_len(n)],
                     unname(sim$data$hosts[mcc$tip.label]))  # a tip's host is its sample's
    expect_identical(a$host_posterior[seq_len(n)], rep(1, n))
  }
  # the fixture has uncertain hosts, so that a count over the wrong samples shows
  expect_true(any(a$host_posterior < 1))
  # the annotated NEXUS file carries them, and FigTree colours branches by host
  f <- tempfile(fileext = ".tree")
  on.exit(unlink(f))
  write_annotated_nexus(mcc, f)
  expect_true("\tset appearance.branchColorAttribute=\"host\";" %in% readLines(f))
  back <- read_annotated_nexus(f)
  at <- match(clade_keys(mcc), clade_keys(back))
  expect_identical(back$annotations$host[at], a$host)
  expect_identical(back$annotations$host_posterior[at], a$host_posterior)
  # a host that is none of the fit's is refused, naming where it is
  spoilt <- fit
  spoilt$states$nodehost[7, 2] <- 99L
  expect_error(mcc_tree(spoilt), "`trees$nodehost[7, 2]` is 99, not a host number in 1..5",
               fixed = TRUE)
  # trees without hosts carry no host columns
  plain <- mcc_tree(lapply(seq_len(3), function(k) ape::rcoal(4)))
  expect_null(plain$annotations$host)
})
