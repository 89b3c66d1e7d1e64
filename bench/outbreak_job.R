## One run of one method on one simulated outbreak, for bench/outbreak_peers.R.
## Usage: Rscript bench/outbreak_job.R METHOD SIM.rds OUT.rds ITERATIONS THIN
##   METHOD: tarnvole, outbreaker2 or transphylo
## Saves the infector and infection-time samples (hosts x kept samples), the
## log-posterior trace and the method's own elapsed and CPU seconds.
args <- commandArgs(TRUE)
method <- args[1]
sim <- readRDS(args[2])
iterations <- as.integer(args[4])
thin <- as.integer(args[5])
if (method == "tarnvole") {
  suppressPackageStartupMessages(library(tarnvole))
  source("bench/outbreak_fit.R")
  cpu0 <- proc.time()
  fit <- bench_fit(sim, iterations, thin)
  cpu <- proc.time() - cpu0
  # infection times back on the simulation's scale (the fit keeps offsets
  # from the first sampling time)
  out <- list(infectors = fit$infectors, infection_times = fit$infection_times + fit$origin,
              log_posterior = fit$trace$log_posterior, seconds = cpu[["elapsed"]],
              cpu_seconds = cpu[["user.self"]] + cpu[["sys.self"]],
              acceptance = fit$acceptance, trace = fit$trace)
} else {
  # ape's methods (as.matrix of a DNAbin among them) must be registered
  suppressPackageStartupMessages(library(ape))
  source("bench/peers.R")
  run <- if (method == "outbreaker2") {
    run_outbreaker2(sim, iterations = iterations, thin = thin, burnin = iterations %/% 4, seed = 1)
  } else {
    run_transphylo(sim, iterations = iterations, thin = thin, burnin = iterations %/% 4, seed = 1)
  }
  out <- run[c("infectors", "infection_times", "log_posterior", "seconds", "cpu_seconds")]
}
out$method <- method
out$iterations <- iterations
out$thin <- thin
saveRDS(out, args[3])
