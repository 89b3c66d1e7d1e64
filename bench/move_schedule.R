## Schedules of moves for infer_outbreak(), compared on the outbreaks of
## bench/outbreak_peers.R (10,000 sites, 2.5 substitutions per genome per
## generation, generation Gamma(shape 4, mean 10), sampling Gamma(shape 3,
## mean 6); their replicates 1-3 of 50 and of 150 hosts, the files in
## bench/results/outbreak_peers/), each fit called as bench/outbreak_job.R
## calls it (mu, slope and R estimated, a quarter of the iterations as
## burn-in) with the schedule's `weights` (or `moves`) passed through `...`.
## Every run is a fresh process pinned to one core. The runs of one round are
## dealt to the cores so that each core runs every schedule in turn, in an
## order that rotates from outbreak to outbreak, so that the schedules share
## the machine's state.
## Measured per run: effective samples (coda's effectiveSize) per CPU second
## of the infection times (median over hosts), of the log-posterior and of
## mu, the slope and R; the share of hosts whose most probable infector is
## the true one; the mean posterior probability of the true infector.
## Usage (from the package root, the package installed):
##   Rscript bench/move_schedule.R ROUND SCHEDULES SIZES OUTBREAKS SEEDS CORES
## e.g. Rscript bench/move_schedule.R screen default,cheap 50,150 1,2,3 1 9,10,11
## and, to tabulate every round run so far:
##   Rscript bench/move_schedule.R --summary
## Writes the runs to bench/results/move_schedule/ (not kept in the
## repository: 2 MB a 150-host run), the table to
## bench/results/move_schedule.txt and each run's figures with its
## acceptance per move to bench/results/move_schedule_runs.rds.
## The results there were run on the build whose move_table() had the counts
## of `default` below before the change they led to: the infection-time
## slides, infector, location and exchange moves once per host but the
## index case, the swap once per two hosts, the coalescence-time and subtree
## moves once per sample but one. The schedules' weights scale those counts.
## The package's counts are now those of `lik_half` (at 50 and 150 hosts the
## same numbers; its fits bit for bit those of `lik_half` on the build
## before), so on a build from then on `default` is `lik_half` and the weights
## of the other schedules scale the new counts.
schedules <- list(
  default = list(),
  # more of the cheap prior-only moves of the infection times alone
  cheap_times = list(weights = list(infection_time = 2, index_time = 2)),
  # the prior-only moves up, the rarely accepted swap and the often
  # accepted but costly subtree move down
  prior_up = list(weights = list(infection_time = 2, swap = 0.25, subtree = 0.5)),
  # the moves that pay for a likelihood update halved
  lik_half = list(weights = list(infection_time = 2, swap = 0.25, infector = 0.5, subtree = 0.5,
                                 coalescence_time = 0.5)),
  # lik_half keeping the coalescence-time move, and the infection times thrice
  times_up = list(weights = list(infection_time = 3, swap = 0.25, infector = 0.5, subtree = 0.5)),
  # prior_up with twice the steps of the slope
  slope_up = list(weights = list(infection_time = 2, swap = 0.25, subtree = 0.5, slope = 2,
                                 slope_times = 2)),
  # all of it further: the swap once an iteration, the prior-only moves doubled
  lean = list(weights = list(infection_time = 2, exchange = 2, location = 2, swap = 0.01,
                             infector = 0.5, subtree = 0.25, coalescence_time = 0.5))
)
plan <- c(`50` = 3000L, `150` = 2000L)  # iterations, as in bench/outbreak_peers.R
dir <- "bench/results/move_schedule"
args <- commandArgs(TRUE)
if (length(args) >= 1L && args[1L] == "--job") {
  # --job SIM.rds OUT.rds ITERATIONS SCHEDULE SEED
  suppressPackageStartupMessages(library(tarnvole))
  sim <- readRDS(args[2L])
  iterations <- as.integer(args[4L])
  sched <- schedules[[args[5L]]]
  p <- sim$truth$parameters
  cpu0 <- proc.time()
  fit <- do.call(infer_outbreak, c(list(sim$data$sequences, sim$data$times,
    generation = c(shape = p[["generation_shape"]], mean = p[["generation_mean"]]),
    sampling = c(shape = p[["sampling_shape"]], mean = p[["sampling_mean"]]),
    estimate = c("mu", "slope", "R"), iterations = iterations, thin = 1,
    burnin = iterations %/% 4L, seed = as.integer(args[6L])), sched))
  cpu <- proc.time() - cpu0
  saveRDS(list(infectors = fit$infectors, infection_times = fit$infection_times + fit$origin,
               trace = fit$trace, acceptance = fit$acceptance, seconds = cpu[["elapsed"]],
               cpu_seconds = cpu[["user.self"]] + cpu[["sys.self"]],
               proposals_per_iteration = sum(fit$acceptance$proposed) / (iterations + iterations %/% 4L)),
          args[3L])
  quit(save = "no")
}
if (length(args) >= 1L && args[1L] != "--summary") {
  round_ <- args[1L]
  which_ <- strsplit(args[2L], ",")[[1L]]
  sizes <- as.integer(strsplit(args[3L], ",")[[1L]])
  outbreaks <- as.integer(strsplit(args[4L], ",")[[1L]])
  seeds <- as.integer(strsplit(args[5L], ",")[[1L]])
  cores <- as.integer(strsplit(args[6L], ",")[[1L]])
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  jobs <- list()
  k <- 0L
  for (H in sort(sizes, decreasing = TRUE)) for (o in outbreaks) for (s in seeds) {
    # the schedules in an order shifted by one from outbreak to outbreak, so
    # that each core runs each schedule in turn
    rot <- which_[(seq_along(which_) + k - 1L) %% length(which_) + 1L]
    k <- k + 1L
    for (sc in rot) jobs[[length(jobs) + 1L]] <- list(H = H, o = o, seed = s, schedule = sc)
  }
  # dealt to the cores in turn, the longest runs first
  lanes <- split(jobs, (seq_along(jobs) - 1L) %% length(cores))
  run_lane <- function(k) {
    for (j in lanes[[k]]) {
      out <- file.path(dir, sprintf("%s_%d_%d_%d.rds", j$schedule, j$H, j$o, j$seed))
      if (file.exists(out)) next
      sim <- sprintf("bench/results/outbreak_peers/sim_%d_%d.rds", j$H, j$o)
      system2("taskset", c("-c", cores[k], "Rscript", "bench/move_schedule.R", "--job", sim, out,
                           plan[[as.character(j$H)]], j$schedule, j$seed), stdout = NULL, stderr = NULL)
    }
    k
  }
  invisible(parallel::mclapply(seq_along(lanes), run_lane, mc.cores = length(lanes)))
}

## ---- summary of every run found -------------------------------------------
suppressPackageStartupMessages(library(coda))
source("bench/peers.R")
files <- list.files(dir, "\\.rds$", full.names = TRUE)
rows <- list(); acc <- list()
for (f in files) {
  key <- strsplit(sub("\\.rds$", "", basename(f)), "_")[[1L]]
  n <- length(key)
  sc <- paste(key[seq_len(n - 3L)], collapse = "_")
  H <- as.integer(key[n - 2L]); o <- as.integer(key[n - 1L]); s <- as.integer(key[n])
  run <- readRDS(f)
  sim <- readRDS(sprintf("bench/results/outbreak_peers/sim_%d_%d.rds", H, o))
  k <- metrics(run$infectors, run$infection_times, sim$truth, run$seconds)
  tr <- run$trace
  e <- function(x) unname(effectiveSize(x))
  rows[[length(rows) + 1L]] <- data.frame(schedule = sc, hosts = H, outbreak = o, seed = s,
    cpu = run$cpu_seconds, proposals = run$proposals_per_iteration,
    times = k$ess_median / run$cpu_seconds, logpost = e(tr$log_posterior) / run$cpu_seconds,
    logpost_ess = e(tr$log_posterior), mu = e(tr$mu) / run$cpu_seconds,
    slope = e(tr$slope) / run$cpu_seconds, R = e(tr$R) / run$cpu_seconds,
    accuracy = k$accuracy, p_true = k$mean_true_prob)
  acc[[length(rows)]] <- cbind(schedule = sc, hosts = H, outbreak = o, seed = s, run$acceptance)
}
saveRDS(list(runs = do.call(rbind, rows), acceptance = do.call(rbind, acc)),
        "bench/results/move_schedule_runs.rds")
tab <- do.call(rbind, rows)
tab <- tab[order(tab$hosts, tab$outbreak, tab$seed, tab$schedule), ]
options(width = 200)
sink("bench/results/move_schedule.txt")
cat("Schedules of moves of infer_outbreak(), one core per run, interleaved (bench/move_schedule.R)\n")
cat("times, logpost, mu, slope, R: effective samples per CPU second (times: median over hosts);\n")
cat("logpost_ess: effective samples of the log-posterior from the whole chain; proposals: moves per iteration;\n")
cat("accuracy: share of hosts whose most probable infector is the true one; p_true: mean posterior of the true infector\n\n")
print(tab, row.names = FALSE, digits = 3)
cat("\nBy schedule: median (range) over outbreaks and seeds; ratio: the run's figure over the default's on the same outbreak and seed\n")
agg <- function(x) sprintf("%.3g (%.3g-%.3g)", stats::median(x), min(x), max(x))
for (H in sort(unique(tab$hosts))) {
  d <- tab[tab$hosts == H & tab$schedule == "default", ]
  for (sc in unique(tab$schedule)) {
    s <- tab[tab$hosts == H & tab$schedule == sc, ]
    m <- match(paste(s$outbreak, s$seed), paste(d$outbreak, d$seed))
    cat(sprintf("%4d hosts %-12s n=%d  cpu %s\n", H, sc, nrow(s), agg(s$cpu)))
    for (q in c("times", "logpost", "mu", "slope", "R")) {
      r <- s[[q]] / d[[q]][m]
      cat(sprintf("      %-8s %-22s ratio %s\n", q, agg(s[[q]]), if (all(is.na(r))) "-" else agg(r[!is.na(r)])))
    }
    cat(sprintf("      %-8s %-22s accuracy-default %s\n", "accuracy", agg(s$accuracy),
                agg((s$accuracy - d$accuracy[m])[!is.na(m)])))
    cat(sprintf("      %-8s %-22s p_true-default %s\n", "p_true", agg(s$p_true),
                agg((s$p_true - d$p_true[m])[!is.na(m)])))
  }
}
sink()
cat(readLines("bench/results/move_schedule.txt"), sep = "\n")
