# Figures of outbreak fits, looked at as figures for a paper: a 150-host
# outbreak with dates (two chains), written as PNGs to
# bench/results/figures/. Run from the package directory with the package
# installed: Rscript bench/outbreak_figures.R [fit.rds]
suppressPackageStartupMessages(library(tarnvole))
args <- commandArgs(TRUE)
out <- "bench/results/figures"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
rds <- if (length(args)) args[1] else file.path(tempdir(), "fit150.rds")
if (!file.exists(rds)) {
  sim <- simulate_outbreak(150, sites = 10000, mu = 2.5 / (0.75 * 10000 * 10), slope = 1, R = 1,
                           seed = 150)
  d <- sim$data
  dates <- as.Date("2025-01-06") + round(d$times)
  names(dates) <- names(d$times)
  fit <- infer_outbreak(d$sequences, dates, generation = c(shape = 4, mean = 10),
                        sampling = c(shape = 3, mean = 6), iterations = 400, burnin = 400,
                        thin = 2, seed = 1, chains = 2, cores = 2, progress = FALSE)
  saveRDS(list(sim = sim, fit = fit), rds)
}
x <- readRDS(rds)
fit <- x$fit
print(summary(fit, min_ess = 0))
png_ <- function(name, w, h, expr) {
  grDevices::png(file.path(out, name), w, h, res = 150)
  on.exit(grDevices::dev.off())
  expr
}
png_("outbreak150_trace.png", 1500, 1200, plot(fit, main = "150 hosts, 2 chains"))
png_("outbreak150_transmission.png", 1500, 2600, plot(fit, "transmission"))
png_("outbreak150_phylogeny.png", 1500, 2600, plot(fit, "phylogeny"))
truth <- x$sim$truth$infectors
best <- apply(fit$infectors, 1, function(r) as.integer(names(which.max(table(r)))))
cat(sprintf("most probable infector is the true one for %d of %d hosts\n", sum(best == truth), length(truth)))
