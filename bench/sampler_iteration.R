## CPU time per iteration of infer_outbreak(), one build against another, on
## the outbreaks of bench/outbreak_peers.R (10,000 sites, 2.5 substitutions
## per genome per generation, generation Gamma(shape 4, mean 10), sampling
## Gamma(shape 3, mean 6), replicate 1 of 50 and of 150 hosts), called as
## bench/outbreak_job.R calls it (mu, slope and R estimated, a quarter of the
## iterations as burn-in, seed 1). Each run is a fresh process pinned to one
## core; the two builds alternate on that core, in an order that swaps from
## round to round, and each size has its own core. The fits of the two builds
## must be identical (every element but the timings, `seconds`).
## Usage (from the package root):
##   Rscript bench/sampler_iteration.R OLD_LIB NEW_LIB [rounds] [cores] [old label,new label]
## e.g. Rscript bench/sampler_iteration.R /tmp/lib-old /tmp/lib-new 5 1,2 1634ca2,HEAD
## (the labels, such as the commits the builds come from, go into the output)
## Writes bench/results/sampler_iteration.txt.
args <- commandArgs(TRUE)
if (length(args) >= 1L && args[1L] == "--job") {
  # one run: --job SIM.rds OUT.rds ITERATIONS (the library comes from R_LIBS)
  suppressPackageStartupMessages(library(tarnvole))
  sim <- readRDS(args[2L])
  iterations <- as.integer(args[4L])
  burnin <- iterations %/% 4L
  source("bench/outbreak_fit.R")
  cpu0 <- proc.time()
  fit <- bench_fit(sim, iterations, burnin = burnin)
  cpu <- proc.time() - cpu0
  saveRDS(list(fit = fit, cpu = cpu[["user.self"]] + cpu[["sys.self"]],
               per_iteration = (cpu[["user.self"]] + cpu[["sys.self"]]) / (iterations + burnin),
               version = as.character(utils::packageVersion("tarnvole")),
               lib = find.package("tarnvole")), args[3L])
  quit(save = "no")
}
if (length(args) < 2L) stop("usage: Rscript bench/sampler_iteration.R OLD_LIB NEW_LIB [rounds] [cores] [labels]")
libs <- c(old = args[1L], new = args[2L])
rounds <- if (length(args) >= 3L) as.integer(args[3L]) else 5L
cores <- if (length(args) >= 4L) as.integer(strsplit(args[4L], ",")[[1L]]) else c(1L, 2L)
labels <- if (length(args) >= 5L) strsplit(args[5L], ",")[[1L]] else c("", "")
sizes <- c(50L, 150L)
# iterations (a quarter more as burn-in) chosen so that each run takes
# some 15 to 20 seconds
iterations <- c(`50` = 400L, `150` = 120L)
sites <- 10000
mu <- 2.5 / (0.75 * 10 * sites)
dir <- tempfile("sampler_iteration")
dir.create(dir)
suppressPackageStartupMessages(library(tarnvole, lib.loc = libs[["new"]]))
for (H in sizes) {
  sim <- simulate_outbreak(H, sites = sites, mu = mu, generation = c(shape = 4, mean = 10),
                           sampling = c(shape = 3, mean = 6), seed = 1000L * H + 1L)
  saveRDS(sim, file.path(dir, sprintf("sim_%d.rds", H)))
}
# one size per core, its rounds one after the other
pipeline <- function(k) {
  H <- sizes[k]
  core <- cores[(k - 1L) %% length(cores) + 1L]
  for (r in seq_len(rounds)) {
    order_ <- if (r %% 2L == 1L) c("old", "new") else c("new", "old")
    for (b in order_) {
      out <- file.path(dir, sprintf("%s_%d_%d.rds", b, H, r))
      status <- system2("taskset", c("-c", core, "Rscript", "bench/sampler_iteration.R", "--job",
                                     file.path(dir, sprintf("sim_%d.rds", H)), out, iterations[[as.character(H)]]),
                        env = sprintf("R_LIBS=%s", libs[[b]]))
      if (status != 0L) stop(sprintf("the %s build's run at %d hosts failed", b, H))
    }
  }
  H
}
invisible(parallel::mclapply(seq_along(sizes), pipeline, mc.cores = length(sizes)))

strip <- function(fit) {
  fit$seconds <- NULL
  fit
}
lines <- c(sprintf("infer_outbreak(): CPU seconds per iteration (burn-in included), %d rounds, builds alternating on one core per size", rounds),
           sprintf("old: %s %s", libs[["old"]], labels[1L]), sprintf("new: %s %s", libs[["new"]], labels[2L]), "")
for (H in sizes) {
  runs <- lapply(c(old = "old", new = "new"), function(b) lapply(seq_len(rounds), function(r)
    readRDS(file.path(dir, sprintf("%s_%d_%d.rds", b, H, r)))))
  same <- vapply(seq_len(rounds), function(r) identical(strip(runs$old[[r]]$fit), strip(runs$new[[r]]$fit)), TRUE)
  if (!all(same)) stop(sprintf("at %d hosts the two builds' fits differ (rounds %s)", H,
                               paste(which(!same), collapse = ", ")))
  per <- vapply(runs, function(x) vapply(x, `[[`, 0, "per_iteration"), numeric(rounds))
  per <- matrix(per, rounds)
  ratio <- per[, 1L] / per[, 2L]
  n <- iterations[[as.character(H)]]
  lines <- c(lines,
             sprintf("%d hosts (%d iterations + %d burn-in), fits identical in all %d rounds:", H, n, n %/% 4L, rounds),
             sprintf("  old  %.4f s (median; range %.4f-%.4f)", stats::median(per[, 1L]), min(per[, 1L]), max(per[, 1L])),
             sprintf("  new  %.4f s (median; range %.4f-%.4f)", stats::median(per[, 2L]), min(per[, 2L]), max(per[, 2L])),
             sprintf("  old / new, round by round: median %.2f (range %.2f-%.2f)", stats::median(ratio), min(ratio), max(ratio)),
             sprintf("  rounds (old, new): %s", paste(sprintf("%.4f/%.4f", per[, 1L], per[, 2L]), collapse = "  ")),
             "")
}
dir.create("bench/results", showWarnings = FALSE)
writeLines(lines, "bench/results/sampler_iteration.txt")
cat(lines, sep = "\n")
