## One run of bench/outbreak_true_tree.R on one outbreak of bench/outbreak_peers.R.
## Usage: Rscript bench/outbreak_true_tree_job.R KIND SIM.rds OUT.rds ITERATIONS THIN
##   KIND: fixed1, fixed2 (the phylogeny fixed at the truth, chains from two
##         random starts, seeds 1 and 2), fixedtruth (the same from the true
##         transmission tree, seed 1), rate10, rate100 (infer_outbreak() as
##         bench/outbreak_job.R runs it, on sequences drawn afresh along the
##         true phylogeny at 10 or 100 times the substitution rate)
## Saves the infector and infection-time samples (hosts x kept samples), the
## trace, the acceptance, the method's elapsed and CPU seconds and, for the
## fixed phylogeny, the number of kept states whose phylogeny differs from
## the truth (fixed_changed, 0 when it held).
args <- commandArgs(TRUE)
kind <- args[1]
sim <- readRDS(args[2])
iterations <- as.integer(args[4])
thin <- as.integer(args[5])
suppressPackageStartupMessages(library(tarnvole))
source("bench/outbreak_fit.R")
source("bench/outbreak_true_tree_fit.R")
H <- length(sim$truth$hosts)
rep_ <- as.integer(sub(".*_([0-9]+)\\.rds$", "\\1", args[2]))
true_loglik <- NA_real_
if (grepl("^rate", kind)) {
  factor <- as.numeric(sub("^rate", "", kind))
  sim <- rescaled_sim(sim, factor, seed = 1e6 * factor + 1000L * H + rep_)
  # the log-likelihood of the sequences on the true phylogeny at the true
  # rate, beside which the chain's own tells whether it found the phylogeny
  dat <- tarnvole:::outbreak_data(sim$data$sequences, sim$data$times, NULL)
  v <- sim$truth$nodes
  env <- tarnvole:::model_env(v$nodeparents, dat$patterns, sim$truth$parameters[["mu"]],
                              times = v$nodetimes - dat$origin)
  true_loglik <- env$logLikseq
}
cpu0 <- proc.time()
fit <- switch(kind,
  fixed1 = fixed_tree_fit(sim, iterations, thin, seed = 1L),
  fixed2 = fixed_tree_fit(sim, iterations, thin, seed = 2L),
  fixedtruth = fixed_tree_fit(sim, iterations, thin, seed = 1L, start = "truth"),
  bench_fit(sim, iterations, thin))
cpu <- proc.time() - cpu0
out <- list(infectors = fit$infectors, infection_times = fit$infection_times + fit$origin,
            log_posterior = fit$trace$log_posterior, trace = fit$trace,
            acceptance = fit$acceptance, seconds = cpu[["elapsed"]],
            cpu_seconds = cpu[["user.self"]] + cpu[["sys.self"]],
            fixed_changed = fit$fixed, true_loglik = true_loglik,
            method = kind, iterations = iterations, thin = thin)
saveRDS(out, args[3])
