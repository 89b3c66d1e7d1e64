## CPU time and acceptance of each move of infer_outbreak()'s schedule, on the
## outbreaks of bench/outbreak_peers.R (replicate 1 of 50 and of 150 hosts),
## called as bench/outbreak_job.R calls it (mu, slope and R estimated, a
## quarter of the iterations as burn-in, seed 1).
## Each step of an iteration (a proposal of a move through mh_step(), the
## steps of mu and the slope, the Gibbs updates, the recording of a sample)
## is wrapped by a timer in the package's namespace; the timers' own cost is
## a few microseconds a call. Also counted: the proposals that passed the
## prior stage of the delayed acceptance and so paid for a likelihood update.
## Usage (from the package root, the package installed; one core):
##   taskset -c 9 Rscript bench/move_schedule_cost.R [hosts] [iterations] [tag]
## Writes bench/results/move_schedule_cost_<hosts><tag>.txt
args <- commandArgs(TRUE)
H <- if (length(args) >= 1L) as.integer(args[1L]) else 150L
iterations <- if (length(args) >= 2L) as.integer(args[2L]) else 200L
tag <- if (length(args) >= 3L) args[3L] else ""
options(width = 200)
suppressPackageStartupMessages(library(tarnvole))
ns <- asNamespace("tarnvole")
sim <- readRDS(sprintf("bench/results/outbreak_peers/sim_%d_1.rds", H))
clock <- function() as.numeric(Sys.time())  # microseconds (proc.time() rounds to milliseconds)
acc <- new.env()
acc$time <- numeric(0); acc$calls <- numeric(0); acc$lik <- numeric(0)
current <- "other"
add <- function(name, dt) {
  if (is.na(acc$time[name])) { acc$time[name] <- 0; acc$calls[name] <- 0; acc$lik[name] <- 0 }
  acc$time[name] <- acc$time[name] + dt
  acc$calls[name] <- acc$calls[name] + 1
}
wrap <- function(fname, label = NULL) {
  orig <- get(fname, envir = ns)
  f <- function(...) {
    name <- if (is.null(label)) list(...)[[2L]] else label
    old <- current
    current <<- name
    t0 <- clock()
    on.exit({ add(name, clock() - t0); current <<- old })
    orig(...)
  }
  utils::assignInNamespace(fname, f, ns)
}
wrap("mh_step")
wrap("mu_step", "mu")
wrap("slope_step", "slope")
wrap("slope_times_step", "slope_times")
wrap("gibbs_steps", "gibbs (slope and R, per iteration)")
wrap("slope_gibbs", "slope_gibbs")
wrap("log_prior", "log_prior")
wrap("catch_up", "catch_up")
st_orig <- get("set_tree", envir = ns)
utils::assignInNamespace("set_tree", function(st, v, ...) {
  if (!is.na(acc$lik[current])) acc$lik[current] <- acc$lik[current] + 1
  st_orig(st, v, ...)
}, ns)
source("bench/outbreak_fit.R")
t0 <- proc.time()
fit <- bench_fit(sim, iterations)
total <- (proc.time() - t0)[["elapsed"]]
its <- iterations + iterations %/% 4L
a <- fit$acceptance
rownames(a) <- a$move
nm <- names(acc$time)
tab <- data.frame(step = nm, per_iteration = acc$calls / its, ms_per_call = 1000 * acc$time / acc$calls,
                  ms_per_iteration = 1000 * acc$time / its, share = acc$time / total,
                  lik_share = ifelse(acc$calls > 0, acc$lik / acc$calls, NA),
                  acceptance = a[nm, "rate"])
# slope_gibbs runs inside the move loop (every 50 proposals) and inside
# gibbs_steps; log_prior and catch_up when a sample is recorded (and
# log_prior inside some moves): nested timers, so the shares overlap there
tab <- tab[order(-tab$share), ]
out <- sprintf("bench/results/move_schedule_cost_%d%s.txt", H, tag)
sink(out)
cat(sprintf("tarnvole %s (%s)\n", utils::packageVersion("tarnvole"), tag))
cat(sprintf("%d hosts, %d samples, %d + %d iterations, %.1f s elapsed on one core (%.1f ms an iteration)\n",
            H, length(sim$data$times), iterations, iterations %/% 4L, total, 1000 * total / its))
cat("per_iteration: calls per iteration; lik_share: share of the calls that paid for a likelihood update\n")
cat("(through set_tree(): the moves' proposals that passed the prior stage of the delayed acceptance, and the slope steps;\n")
cat("the steps of mu recompute the likelihood by another path and show 0); acceptance from fit$acceptance\n\n")
print(tab, row.names = FALSE, digits = 3)
cat(sprintf("\nsum of the shares of the moves and steps (without the nested slope_gibbs, log_prior, catch_up): %.3f\n",
            sum(tab$share[!tab$step %in% c("slope_gibbs", "log_prior", "catch_up")])))
sink()
cat(readLines(out), sep = "\n")
