# One outbreak of the 20-host simulation-based calibration (bench/sbc.R with
# SBC_HOSTS=20), fitted again with another seed from the same starting
# state: the posterior shares of the index case, against the true one, the
# hosts whose true infector gets less than 0.05, and the swap move's
# acceptance. Chains that disagree about the index case point to mixing.
#   Rscript bench/sbc_rerun.R <replicate> <seed> [chains]
# (the calibration's own fit of replicate r used seed r). With several
# chains, each from its own random start, the index shares of each chain
# are shown too: chains that agree point to the posterior, not to mixing.
suppressPackageStartupMessages(library(tarnvole))
a <- commandArgs(TRUE)
rep <- as.integer(a[1])
seed <- as.integer(a[2])
chains <- if (length(a) >= 3) as.integer(a[3]) else 1L
priors <- outbreak_priors(mu = c(meanlog = log(1.5e-3), sdlog = 0.5), slope = c(shape = 3, scale = 2),
                          R = c(shape = 2, rate = 2), generation_mean = c(shape = 10, scale = 90),
                          sampling_mean = c(shape = 10, scale = 54))
sim <- simulate_outbreak(20, generation = c(shape = 4, mean = NA), sampling = c(shape = 3, mean = NA),
                         samples = 1, sites = 300, priors = priors, seed = rep)
t0 <- proc.time()[[3]]
fit <- infer_outbreak(sim$data$sequences, sim$data$times, hosts = sim$data$hosts,
                      generation = c(shape = 4, mean = 10), sampling = c(shape = 3, mean = 6),
                      estimate = c("mu", "slope", "R", "generation", "sampling"), priors = priors,
                      iterations = 5940, thin = 60, burnin = 1500, seed = seed, progress = FALSE,
                      chains = chains, cores = 1)
truth <- sim$truth$infectors
idx_true <- names(truth)[truth == 0]
inf <- fit$infectors
idx <- apply(inf, 2, function(x) rownames(inf)[x == 0])
agree <- rowMeans(inf[names(truth), ] == truth[names(truth)])
cat(sprintf("rep %d seed %d (%.0f s): true index %s, posterior index shares %s; hosts with P(true infector) < 0.05: %s; swap acceptance %.3f\n",
            rep, seed, proc.time()[[3]] - t0, idx_true, paste(names(table(idx)), round(table(idx) / length(idx), 2), collapse = " "),
            paste(names(agree)[agree < 0.05], collapse = ","), fit$acceptance$rate[fit$acceptance$move == "swap"]))
if (chains > 1L) {
  for (k in sort(unique(fit$trace$chain))) {
    ik <- idx[fit$trace$chain == k]
    cat(sprintf("  chain %d: index shares %s\n", k,
                paste(names(table(ik)), round(table(ik) / length(ik), 2), collapse = " ")))
  }
}
