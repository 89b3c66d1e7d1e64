## Recovery and speed of infer_outbreak() beside outbreaker2 (given the true
## interval distributions) and TransPhylo (given the true dated phylogeny, the
## best case of the two-step approach), on the same simulated outbreaks:
## 10,000-site genomes, about 2.5 substitutions per genome per generation,
## generation Gamma(shape 4, mean 10 days), sampling Gamma(shape 3, mean 6).
##
## Each replicate is a pipeline on its own core (taskset): the three methods
## run one after the other on the same outbreak, in an order that rotates
## between replicates, so that the methods share the machine's state.
## Usage (from the package root, the package and the peers installed; see
## bench/install_peers.sh):
##   Rscript bench/outbreak_peers.R [sizes] [replicates] [first core]
## or with CORES=3,4 in the environment, the pipelines share those cores.
## Writes bench/results/outbreak_peers.txt and the raw runs to
## bench/results/outbreak_peers/.
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1) as.integer(strsplit(args[1], ",")[[1]]) else c(20L, 50L, 150L)
reps <- if (length(args) >= 2) as.integer(args[2]) else 2L
core0 <- if (length(args) >= 3) as.integer(args[3]) else 1L
cores <- if (nzchar(Sys.getenv("CORES"))) as.integer(strsplit(Sys.getenv("CORES"), ",")[[1]]) else integer(0)
suppressPackageStartupMessages({ library(tarnvole); library(coda) })
source("bench/peers.R")
dir <- "bench/results/outbreak_peers"
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
sites <- 10000
mu <- 2.5 / (0.75 * 10 * sites)  # 2.5 substitutions per genome per generation
# iterations and thinning of each method and size: chosen so that each run
# takes minutes, not hours, on one core (the 150-host chain of tarnvole
# about five, burn-in included, to show whether it converges in that time;
# TransPhylo's infection times need about 200,000 of its iterations for an
# ESS near 100 at 150 hosts: 10,000 gave 8). tarnvole keeps every
# iteration: at 20 hosts a thinning of 3 held its infection times' ESS at
# the 750 draws it kept (686 of them, median).
plan <- list(
  tarnvole = list(`20` = c(3000, 1), `50` = c(3000, 1), `150` = c(2300, 1)),
  outbreaker2 = list(`20` = c(20000, 20), `50` = c(20000, 20), `150` = c(20000, 20)),
  transphylo = list(`20` = c(2e5, 200), `50` = c(2e5, 200), `150` = c(2e5, 200)))
# METHODS=a,b runs only those (the others' finished runs are still read)
methods <- names(plan)
only <- Sys.getenv("METHODS")
run_methods <- if (nzchar(only)) strsplit(only, ",")[[1]] else methods
jobs <- expand.grid(rep = seq_len(reps), H = sizes)
pipeline <- function(j) {
  H <- jobs$H[j]; r <- jobs$rep[j]
  core <- if (length(cores)) cores[(j - 1L) %% length(cores) + 1L] else
    core0 + (j - 1L) %% max(1L, parallel::detectCores() - core0)
  simfile <- file.path(dir, sprintf("sim_%d_%d.rds", H, r))
  if (!file.exists(simfile)) {
    sim <- simulate_outbreak(H, sites = sites, mu = mu, generation = c(shape = 4, mean = 10),
                             sampling = c(shape = 3, mean = 6), seed = 1000L * H + r)
    saveRDS(sim, simfile)
  }
  order_ <- methods[(seq_along(methods) + r - 2L) %% length(methods) + 1L]
  for (m in intersect(order_, run_methods)) {
    out <- file.path(dir, sprintf("%s_%d_%d.rds", m, H, r))
    if (file.exists(out)) next
    it <- plan[[m]][[as.character(H)]]
    system2("taskset", c("-c", core, "Rscript", "bench/outbreak_job.R", m, simfile, out, it[1], it[2]),
            stdout = file.path(dir, sprintf("%s_%d_%d.log", m, H, r)), stderr = "")
  }
  j
}
# with a list of cores, worker k takes jobs k, k + n, ... and keeps core k
invisible(parallel::mclapply(seq_len(nrow(jobs)), pipeline,
                             mc.cores = if (length(cores)) length(cores) else nrow(jobs)))

rows <- list(); pairs <- list()
for (j in seq_len(nrow(jobs))) {
  H <- jobs$H[j]; r <- jobs$rep[j]
  sim <- readRDS(file.path(dir, sprintf("sim_%d_%d.rds", H, r)))
  for (m in methods) {
    f <- file.path(dir, sprintf("%s_%d_%d.rds", m, H, r))
    if (!file.exists(f)) next
    run <- readRDS(f)
    if (is.null(run$infectors)) next
    k <- metrics(run$infectors, run$infection_times, sim$truth, run$seconds)
    lp_ess <- if (length(run$log_posterior) > 10) unname(effectiveSize(run$log_posterior)) else NA
    rows[[length(rows) + 1L]] <- data.frame(hosts = H, rep = r, method = m,
      accuracy = k$accuracy, p_true = k$mean_true_prob, ess_per_s = k$ess_per_second,
      ess_per_cpu_s = k$ess_median / run$cpu_seconds, ess_logpost = lp_ess,
      seconds = run$seconds, cpu = run$cpu_seconds)
    pairs[[length(pairs) + 1L]] <- cbind(k$pairs, method = m)
  }
}
tab <- do.call(rbind, rows)
sink("bench/results/outbreak_peers.txt")
cat(sprintf("Outbreak samplers side by side, %s; %d replicates per size, one core each (taskset),\n",
            format(Sys.time(), "%Y-%m-%d"), reps))
cat("the machine shared with other work: elapsed and CPU seconds both shown.\n\n")
print(tab, row.names = FALSE, digits = 3)
cat("\nMedians (range) over replicates\n")
agg <- function(x) sprintf("%.3g (%.3g-%.3g)", stats::median(x), min(x), max(x))
for (H in sizes) for (m in methods) {
  s <- tab[tab$hosts == H & tab$method == m, ]
  if (!nrow(s)) next
  cat(sprintf("%4d hosts %-12s accuracy %s  p(true) %s  ESS per CPU s of infection times %s  ESS log-post %s  CPU s %s\n",
              H, m, agg(s$accuracy), agg(s$p_true), agg(s$ess_per_cpu_s), agg(s$ess_logpost), agg(s$cpu)))
}
cat("\nCalibration (all host-candidate pairs, pooled over sizes and replicates)\n")
allp <- do.call(rbind, pairs)
for (m in methods) {
  s <- allp[allp$method == m, setdiff(names(allp), "method")]
  if (!nrow(s)) next
  cat(m, "\n"); print(calibration(s), row.names = FALSE, digits = 3)
}
sink()
cat(readLines("bench/results/outbreak_peers.txt"), sep = "\n")
