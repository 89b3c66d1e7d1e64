# Simulation-based calibration of infer_outbreak().
#
# Each replicate draws the parameters and an outbreak of a fixed number of
# hosts from the prior (simulate_outbreak() with the same priors object that
# infer_outbreak() is given), fits it with every parameter estimated, thins
# the chain to 99 draws and takes the rank of the truth among them (0..99).
# If the sampler targets the posterior exactly and the draws are nearly
# independent, each rank is uniform over the replicates. Checked for mu, the
# slope, the generation and sampling means, R, the index case's infection
# time relative to the first sample and the infection time of one host
# chosen at random per replicate (before the fit). The infectors are checked
# by calibration: over all (host, candidate infector or index) pairs, binned
# by posterior share, the fraction of true pairs in each bin must lie in the
# 99% binomial interval around the bin's mean share; and again binned by the
# shares of the odd draws with the even draws' shares stated, which keeps
# the chance extremes of the binning shares out of the stated ones.
#
# A pilot on a few replicates runs unthinned chains and measures the
# integrated autocorrelation time (iterations per effective sample, coda's
# effectiveSize) of every checked quantity; the thinning is three times the
# largest median of those, so that consecutive kept draws are nearly
# independent. The effective sample size of the kept draws is reported for
# every replicate.
#
# Run from the repository root (takes a few minutes on 10 cores):
#   Rscript bench/sbc.R
# Settings through the environment: SBC_REPS (replicates, default 200),
# SBC_CORES (parallel workers, default 10), SBC_THIN (skip the pilot and use
# this thinning), SBC_BURNIN (default 1500 iterations), SBC_HOSTS (default 5),
# SBC_SAMPLES (samples per host, default 1), SBC_TAG (suffix of the output
# files, default none), SBC_LIKELIHOOD (0: the fits sample the prior alone,
# with the sequences ignored, which checks the moves of the transmission tree
# and the phylogeny without the data; default 1).
suppressPackageStartupMessages({
  library(tarnvole)
  library(parallel)
  library(coda)
})

env_int <- function(name, default) {
  x <- Sys.getenv(name, "")
  if (nzchar(x)) as.integer(x) else default
}
reps <- env_int("SBC_REPS", 200L)
cores <- env_int("SBC_CORES", 10L)
burnin <- env_int("SBC_BURNIN", 1500L)
thin_given <- env_int("SBC_THIN", NA_integer_)
tag <- Sys.getenv("SBC_TAG", "")
use_likelihood <- Sys.getenv("SBC_LIKELIHOOD", "1") != "0"
out_txt <- sprintf("bench/results/sbc%s.txt", tag)
out_png <- sprintf("bench/results/sbc%s.png", tag)
out_rds <- sprintf("bench/results/sbc%s.rds", tag)

H <- env_int("SBC_HOSTS", 5L)        # hosts
nsamp <- env_int("SBC_SAMPLES", 1L)  # samples per host
sites <- 300L
ndraws <- 99L     # kept draws: ranks 0..99, ten bins of ten
nbins <- 10L
gen_shape <- 4
smp_shape <- 3
# Priors of moderate spread: mu's median gives about 3.4 substitutions over
# the genome per mean generation (0.75 * mu * 10 days * 300 sites), the
# interval means have coefficients of variation of about a third.
priors <- outbreak_priors(mu = c(meanlog = log(1.5e-3), sdlog = 0.5),
                          slope = c(shape = 3, scale = 2),
                          R = c(shape = 2, rate = 2),
                          generation_mean = c(shape = 10, scale = 90),
                          sampling_mean = c(shape = 10, scale = 54))
estimate <- c("mu", "slope", "R", "generation", "sampling")
quantities <- c("mu", "slope", "generation_mean", "sampling_mean", "R", "index_time", "host_time")

t_start <- proc.time()[["elapsed"]]
lines <- character(0)
say <- function(...) {
  s <- sprintf(...)
  lines <<- c(lines, s)
  cat(s, "\n", sep = "")
}

# One replicate: the outbreak drawn from the prior, the fit, and the draws of
# the checked quantities with their true values.
replicate_fit <- function(rep, iterations, thin, burnin) {
  # the host whose infection time is checked, chosen before anything else
  host <- with_stream(rep + 1e6, sample.int(H, 1L))
  sim <- simulate_outbreak(H, generation = c(shape = gen_shape, mean = NA),
                           sampling = c(shape = smp_shape, mean = NA),
                           samples = nsamp, sites = sites, priors = priors, seed = rep)
  fit <- infer_outbreak(sim$data$sequences, sim$data$times, hosts = sim$data$hosts,
                        generation = c(shape = gen_shape, mean = 10),
                        sampling = c(shape = smp_shape, mean = 6),
                        estimate = estimate, priors = priors,
                        iterations = iterations, thin = thin, burnin = burnin,
                        seed = rep, progress = FALSE, likelihood = use_likelihood)
  truth_par <- sim$truth$parameters
  first <- min(sim$data$times)
  hn <- sim$truth$hosts
  it <- fit$infection_times[hn, , drop = FALSE]
  inf <- fit$infectors[hn, , drop = FALSE]
  # the index case of each draw: the host with infector 0 (the earliest)
  index_time <- it[cbind(apply(inf == 0L, 2L, which), seq_len(ncol(it)))]
  stopifnot(isTRUE(all.equal(index_time, apply(it, 2L, min))))
  draws <- cbind(as.matrix(fit$trace[, c("mu", "slope", "generation_mean", "sampling_mean", "R")]),
                 index_time = index_time, host_time = it[host, ], log_posterior = fit$trace$log_posterior)
  truth <- c(truth_par[c("mu", "slope", "generation_mean", "sampling_mean", "R")],
             index_time = sim$truth$infection_times[[which(sim$truth$infectors == 0L)]] - first,
             host_time = sim$truth$infection_times[[host]] - first)
  # posterior share of each candidate infector (column 1: the index case,
  # column 1 + j: host j) for each host, matched to the simulation's names
  rowmap <- match(fit$hosts, hn)
  # (also from the odd and the even draws apart, for the calibration that
  # bins by one half and states the other's share)
  share <- matrix(0, H, H + 1L, dimnames = list(hn, c("index", hn)))
  share_odd <- share_even <- share
  odd <- seq_len(ncol(inf)) %% 2L == 1L
  for (i in seq_len(H)) {
    v <- inf[i, ]
    v <- ifelse(v == 0L, 0L, rowmap[pmax(v, 1L)])
    share[i, ] <- tabulate(v + 1L, H + 1L) / length(v)
    share_odd[i, ] <- tabulate(v[odd] + 1L, H + 1L) / sum(odd)
    share_even[i, ] <- tabulate(v[!odd] + 1L, H + 1L) / sum(!odd)
  }
  list(rep = rep, host = host, draws = draws, truth = truth, share = share,
       share_odd = share_odd, share_even = share_even,
       true_infector = unname(sim$truth$infectors), seconds = fit$seconds,
       acceptance = stats::setNames(fit$acceptance$rate, fit$acceptance$move))
}

# Runs `expr` with the generator seeded and puts the stream back.
with_stream <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  expr
}

run_all <- function(ids, iterations, thin, burnin) {
  res <- mclapply(ids, function(r) {
    tryCatch(replicate_fit(r, iterations, thin, burnin),
             error = function(e) list(rep = r, error = conditionMessage(e)))
  }, mc.cores = cores, mc.preschedule = FALSE, mc.set.seed = FALSE)
  bad <- vapply(res, function(x) !is.null(x$error) || inherits(x, "try-error"), TRUE)
  if (any(bad)) {
    for (x in res[bad]) say("replicate %s failed: %s", format(x$rep), paste(format(x$error %||% x), collapse = " "))
  }
  res[!bad]
}
`%||%` <- function(a, b) if (is.null(a)) b else a

say("Simulation-based calibration of infer_outbreak()")
say("tarnvole %s, %s, %s; %d replicates on %d workers (machine shared with other jobs)",
    as.character(utils::packageVersion("tarnvole")), R.version.string, format(Sys.time(), tz = "UTC", usetz = TRUE),
    reps, cores)
say("outbreaks: %d hosts, %d sample%s each, %d sites; generation shape %g, sampling shape %g", H, nsamp,
    if (nsamp > 1L) "s" else "", sites, gen_shape, smp_shape)
say("priors: mu log-normal(meanlog = log(1.5e-3), sdlog = 0.5); slope inverse gamma(3, 2); R gamma(2, 2);")
say("        generation mean inverse gamma(10, 90); sampling mean inverse gamma(10, 54)")
say("estimated: %s", paste(estimate, collapse = ", "))
if (!use_likelihood) say("likelihood off (SBC_LIKELIHOOD=0): the fits sample the prior")

# ---- pilot: autocorrelation times of unthinned chains ---------------------------
checked <- c(quantities, "log_posterior")
if (is.na(thin_given)) {
  pilot_iter <- 6000L
  pilot <- run_all(seq_len(6L), pilot_iter, 1L, burnin)
  tau <- t(vapply(pilot, function(x) pilot_iter / pmax(effectiveSize(x$draws[, checked]), 1),
                  numeric(length(checked))))
  say("")
  say("Pilot: %d replicates, %d iterations kept unthinned after %d of burn-in;", length(pilot), pilot_iter, burnin)
  say("iterations per effective sample (coda effectiveSize), median [max] over the pilot replicates:")
  say("  %s", paste(sprintf("%s %.1f [%.1f]", checked, apply(tau, 2L, median), apply(tau, 2L, max)),
                    collapse = ", "))
  thin <- as.integer(5L * ceiling(3 * max(apply(tau, 2L, median)) / 5))
  thin <- max(thin, 10L)
  say("thinning: 3 x the largest median, rounded up to a multiple of 5: %d", thin)
} else {
  thin <- thin_given
  say("thinning given: %d", thin)
}
iterations <- ndraws * thin
say("main run: burn-in %d, then %d iterations thinned by %d to %d draws per replicate",
    burnin, iterations, thin, ndraws)

# ---- main run --------------------------------------------------------------------
t_main <- proc.time()[["elapsed"]]
res <- run_all(seq_len(reps), iterations, thin, burnin)
t_main <- proc.time()[["elapsed"]] - t_main
n <- length(res)

rank_of <- function(draws, truth) {
  # ties (none expected for continuous quantities) broken at random
  below <- sum(draws < truth)
  ties <- sum(draws == truth)
  below + if (ties) sample.int(ties + 1L, 1L) - 1L else 0L
}
set.seed(99)
ranks <- t(vapply(res, function(x) vapply(quantities, function(q) rank_of(x$draws[, q], x$truth[[q]]), 0),
                  numeric(length(quantities))))
ess <- t(vapply(res, function(x) effectiveSize(x$draws[, checked]), numeric(length(checked))))
colnames(ess) <- checked

say("")
say("Main run: %d replicates in %.0f s wall (sampler %.1f s per replicate, median)", n, t_main,
    median(vapply(res, `[[`, 0, "seconds")))
say("effective sample size of the %d kept draws, median [5%% quantile] over replicates:", ndraws)
say("  %s", paste(sprintf("%s %.0f [%.0f]", checked, apply(ess, 2L, median),
                          apply(ess, 2L, stats::quantile, 0.05)), collapse = ", "))
acc <- t(vapply(res, `[[`, numeric(length(res[[1]]$acceptance)), "acceptance"))
say("acceptance, median over replicates: %s",
    paste(sprintf("%s %.2f", colnames(acc), apply(acc, 2L, median)), collapse = ", "))

# ---- rank histograms ---------------------------------------------------------------
alpha <- 0.01 / length(quantities)
bins <- floor(ranks * nbins / (ndraws + 1L))
counts <- vapply(quantities, function(q) tabulate(bins[, q] + 1L, nbins), numeric(nbins))
pval <- apply(counts, 2L, function(cnt) stats::chisq.test(cnt, p = rep(1 / nbins, nbins))$p.value)
# the shape of a histogram: the counts of its low, middle and high ranks
# against their expectation (a slope: truth tends high or low; a U: the
# posterior too narrow; a hump: too wide)
shape_of <- function(cnt) {
  third <- cut(seq_along(cnt), c(0, 3, length(cnt) - 3, length(cnt)))
  ratio <- tapply(cnt, third, sum) / (sum(cnt) * as.numeric(table(third)) / length(cnt))
  sprintf("low %.2f, middle %.2f, high %.2f", ratio[1], ratio[2], ratio[3])
}
say("")
say("Rank histograms (%d bins of %d ranks; expected %.1f per bin); uniform if chi-square p > 0.01/7 = %.5f",
    nbins, (ndraws + 1L) / nbins, n / nbins, alpha)
say("%-16s %-42s %9s  %-5s %s", "quantity", "counts per bin", "p", "pass", "counts of ranks 0-29, 30-69, 70-99 / expected")
for (q in quantities) {
  say("%-16s %-42s %9.4f  %-5s %s", q, paste(counts[, q], collapse = " "), pval[[q]],
      if (pval[[q]] > alpha) "yes" else "NO", shape_of(counts[, q]))
}

# ---- infector calibration ------------------------------------------------------------
pairs <- do.call(rbind, lapply(res, function(x) {
  truecol <- x$true_infector + 1L   # 1: the index case
  do.call(rbind, lapply(seq_len(H), function(i) {
    cand <- setdiff(seq_len(H + 1L), i + 1L)    # a host does not infect itself
    data.frame(rep = x$rep, host = i, candidate = cand - 1L, share = x$share[i, cand],
               share_odd = x$share_odd[i, cand], share_even = x$share_even[i, cand],
               true = cand == truecol[i])
  }))
}))
# Pairs binned by `by`, each bin's share stated as the mean of `stated`.
calibrate <- function(by, stated) {
  pbin <- pmin(floor(by * nbins), nbins - 1L)
  do.call(rbind, lapply(sort(unique(pbin)), function(b) {
    k <- pbin == b
    m <- sum(k)
    p <- mean(stated[k])
    lo <- stats::qbinom(0.005, m, p) / m
    hi <- stats::qbinom(0.995, m, p) / m
    obs <- mean(pairs$true[k])
    data.frame(bin = sprintf("[%.1f, %.1f%s", b / nbins, (b + 1) / nbins, if (b == nbins - 1L) "]" else ")"),
               pairs = m, stated = p, observed = obs, lo = lo, hi = hi, inside = obs >= lo && obs <= hi)
  }))
}
show_calibration <- function(cal) {
  say("%-12s %7s %8s %9s  %-17s %s", "share", "pairs", "stated", "observed", "99% interval", "inside")
  for (k in seq_len(nrow(cal))) {
    say("%-12s %7d %8.4f %9.4f  [%.4f, %.4f]  %s", cal$bin[k], cal$pairs[k], cal$stated[k], cal$observed[k],
        cal$lo[k], cal$hi[k], if (cal$inside[k]) "yes" else "NO")
  }
}
cal <- calibrate(pairs$share, pairs$share)
say("")
say("Infector calibration: %d (host, candidate or index) pairs of %d replicates, binned by posterior share",
    nrow(pairs), n)
show_calibration(cal)
# Binning by the same shares that are stated favours, in the end bins, the
# pairs whose share came out too extreme by chance: with a hundred draws the
# top bin's stated share runs ahead of the truth by a few thousandths even
# for an exact sampler. Binning by the odd draws' shares and stating the
# even draws' (nearly independent after the thinning) removes that.
cal_split <- calibrate(pairs$share_odd, pairs$share_even)
say("")
say("The same, binned by the shares of the odd draws, stated by the shares of the even draws")
show_calibration(cal_split)
say("share of hosts whose most probable infector is the true one: %.3f; mean posterior share of the true infector: %.3f",
    mean(vapply(res, function(x) mean(apply(x$share, 1L, which.max) == x$true_infector + 1L), 0)),
    mean(pairs$share[pairs$true]))

say("")
say("Summary: %d of %d rank histograms uniform, %d of %d calibration bins inside their 99%% interval (%d of %d binned by the odd draws)",
    sum(pval > alpha), length(quantities), sum(cal$inside), nrow(cal), sum(cal_split$inside), nrow(cal_split))
say("total run time %.0f s (%.1f min)", proc.time()[["elapsed"]] - t_start,
    (proc.time()[["elapsed"]] - t_start) / 60)

writeLines(lines, out_txt)
saveRDS(list(ranks = ranks, ndraws = ndraws, quantities = quantities, ess = ess, pairs = pairs,
             calibration = cal, calibration_split = cal_split, pvalues = pval, thin = thin, burnin = burnin, iterations = iterations,
             priors = priors, hosts = H, samples = nsamp, sites = sites,
             replicates = lapply(res, function(x) x[c("rep", "host", "truth", "share", "share_odd",
                                                      "share_even", "true_infector",
                                                      "seconds", "acceptance")])),
        out_rds)

# ---- figure -----------------------------------------------------------------------------
grDevices::png(out_png, width = 1600, height = 800, res = 110)
graphics::par(mfrow = c(2, 4), mar = c(4, 4, 3, 1))
band <- stats::qbinom(c(0.005, 0.995), n, 1 / nbins)
for (q in quantities) {
  graphics::barplot(counts[, q], names.arg = seq_len(nbins), col = "grey80", ylim = c(0, max(counts, band[2]) * 1.1),
                    main = sprintf("%s (p = %.3f)", q, pval[[q]]), xlab = "rank bin", ylab = "replicates")
  graphics::abline(h = c(band, n / nbins), lty = c(2, 2, 1), col = c("red", "red", "black"))
}
graphics::plot(cal$stated, cal$observed, xlim = c(0, 1), ylim = c(0, 1), pch = 19,
               xlab = "stated posterior share (bin mean)", ylab = "observed fraction true",
               main = "infector calibration")
graphics::abline(0, 1, col = "grey50")
graphics::arrows(cal$stated, cal$lo, cal$stated, cal$hi, angle = 90, code = 3, length = 0.03, col = "red")
invisible(grDevices::dev.off())
