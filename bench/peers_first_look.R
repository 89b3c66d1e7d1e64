## First look at the peers on stand-in outbreaks (bench/peers_stub.R): run
## time, recovery and the iterations each needs for an effective sample size
## of 200 of its log-posterior. Peers run interleaved within each round, on the
## same outbreak.
##
## taskset -c K Rscript bench/peers_first_look.R HOSTS ITERATIONS THIN ROUNDS [SEED]
##   e.g. taskset -c 3 Rscript bench/peers_first_look.R 50 100000 20 3
## Run from the package root with R_LIBS pointing at the library that holds
## the peers (bench/install_peers.sh). Burn-in: the first fifth of each run.

args <- commandArgs(TRUE)
if (length(args) < 4)
  stop("usage: peers_first_look.R HOSTS ITERATIONS THIN ROUNDS [SEED]")
H <- as.integer(args[1]); iterations <- as.integer(args[2])
thin <- as.integer(args[3]); rounds <- as.integer(args[4])
seed <- if (length(args) >= 5) as.integer(args[5]) else 1L
burnin <- iterations %/% 5

source("bench/peers_stub.R")
source("bench/peers.R")

core <- tryCatch(system(paste("taskset -cp", Sys.getpid()), intern = TRUE),
                 error = function(e) "unknown")
cat(sprintf("# %s; %s; %s\n", format(Sys.time(), tz = "UTC", usetz = TRUE),
            R.version.string, core))
peers <- c(outbreaker2 = "outbreaker2", TransPhylo = "TransPhylo")
have <- vapply(peers, requireNamespace, logical(1), quietly = TRUE)
for (p in peers)
  cat(sprintf("# %s: %s\n", p, if (have[[p]])
    format(utils::packageVersion(p)) else "not installed, skipped"))
cat(sprintf("# %d hosts, 10000 sites, %d iterations, thin %d, burn-in %d, %d rounds\n",
            H, iterations, thin, burnin, rounds))
cat("hosts round peer seconds cpu_seconds ms_per_iter accuracy mean_true_prob unsampled",
    "ess_tinf_median ess_tinf_per_s ess_tinf_per_cpu_s ess_logpost iter_for_ess200",
    "s_for_ess200 index_cases load1\n")

## The machine is shared: the one-minute load average after each run says how
## busy it was.
load1 <- function() tryCatch(
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]),
  error = function(e) NA_real_)

rows <- list()
for (r in seq_len(rounds)) {
  sim <- stub_outbreak(H, sites = 10000, seed = seed * 1000 + r)
  order <- if (r %% 2 == 1) peers[have] else rev(peers[have])
  for (p in order) {
    run <- switch(p,
      outbreaker2 = run_outbreaker2(sim, iterations, thin, burnin,
                                    seed = seed * 1000 + r),
      TransPhylo = run_transphylo(sim, iterations, thin, burnin,
                                  seed = seed * 1000 + r))
    m <- metrics(run$infectors, run$infection_times, sim$truth, run$seconds)
    e <- log_posterior_ess(run)
    row <- data.frame(hosts = H, round = r, peer = p,
                      seconds = run$seconds, cpu_seconds = run$cpu_seconds,
                      ms_per_iter = 1000 * run$seconds / iterations,
                      accuracy = m$accuracy, mean_true_prob = m$mean_true_prob,
                      unsampled = m$unsampled_share,
                      ess_tinf_median = m$ess_median,
                      ess_tinf_per_s = m$ess_per_second,
                      ess_tinf_per_cpu_s = m$ess_median / run$cpu_seconds,
                      ess_logpost = e[["ess"]],
                      iter_for_ess200 = e[["iterations_for_target"]],
                      s_for_ess200 = e[["seconds_for_target"]],
                      index_cases = paste(range(run$index_cases), collapse = "-"),
                      load1 = load1())
    rows[[length(rows) + 1]] <- row
    cat(do.call(paste, lapply(row, function(x)
      if (is.numeric(x)) formatC(x, digits = 4, format = "g") else x)), "\n")
    cal <- m$calibration
    cat(sprintf("#   calibration %s: %s\n", p, paste(sprintf("[%.1f,%.1f) n=%d %.3f/%.3f%s",
      cal$lower, cal$upper, cal$n, cal$stated, cal$observed,
      ifelse(is.na(cal$inside) | cal$inside, "", "*")), collapse = "; ")))
  }
}
tab <- do.call(rbind, rows)
cat("# medians [ranges] over rounds\n")
for (p in unique(tab$peer)) {
  t <- tab[tab$peer == p, ]
  f <- function(x) sprintf("%.4g [%.4g, %.4g]", stats::median(x), min(x), max(x))
  cat(sprintf("# %s %d hosts: seconds %s; CPU seconds %s; ms/iter %s; accuracy %s; mean p(true) %s;",
              p, H, f(t$seconds), f(t$cpu_seconds), f(t$ms_per_iter), f(t$accuracy),
              f(t$mean_true_prob)),
      sprintf("ESS/s infection times %s (per CPU s %s); ESS log-post %s; iterations for ESS 200 %s\n",
              f(t$ess_tinf_per_s), f(t$ess_tinf_per_cpu_s), f(t$ess_logpost),
              f(t$iter_for_ess200)))
}
