# The job the package is for, on an outbreak made here: simulate an outbreak
# with sampling dates and sequences, infer who infected whom with the
# phylogeny (two chains), check convergence, summarise, draw the figures and
# compare with the truth.
suppressPackageStartupMessages(library(tarnvole))

cat("== An outbreak of 15 hosts, sequenced and dated ==\n")
sim <- simulate_outbreak(15, sites = 3000, mu = 1e-4, slope = 1, R = 1, seed = 2026)
print(sim)
dates <- as.Date("2026-01-05") + round(sim$data$times)
names(dates) <- names(sim$data$times)

cat("\n== Inference: two chains from random starts ==\n")
fit <- infer_outbreak(sim$data$sequences, dates,
                      generation = c(shape = 4, mean = 10), sampling = c(shape = 3, mean = 6),
                      iterations = 600, burnin = 300, chains = 2, seed = 1, progress = TRUE)

cat("\n== Convergence and summary ==\n")
s <- summary(fit)
print(s)

cat("\n== Against the truth ==\n")
truth <- sim$truth
true_infector <- ifelse(truth$infectors == 0, "(index)", truth$hosts[pmax(truth$infectors, 1)])
p <- infector_probabilities(fit)
p_true <- p[cbind(seq_along(truth$hosts), truth$infectors + 1)]
cat(sprintf("most probable infector is the true one for %d of %d hosts\n",
            sum(s$hosts$infector == true_infector), length(true_infector)))
cat(sprintf("mean posterior probability of the true infector: %.2f\n", mean(p_true)))
# the true infection dates on the same calendar (sampling dates were rounded
# to the day)
true_dates <- as.Date("2026-01-05") + truth$infection_times
inside <- s$hosts$time_lower <= true_dates & true_dates <= s$hosts$time_upper
cat(sprintf("true infection date inside its 95%% HPD interval for %d of %d hosts\n",
            sum(inside), length(inside)))

# outside the package: TARNVOLE_DEMO_DIR when set (make demo sets it), else
# this session's temporary directory
out_dir <- Sys.getenv("TARNVOLE_DEMO_DIR", tempdir())
figure <- function(name, w, h, expr) {
  f <- file.path(out_dir, name)
  grDevices::png(f, w, h, res = 150)
  on.exit({ grDevices::dev.off(); cat("written:", f, "\n") })
  expr
}
cat("\n== Figures and files ==\n")
figure("tarnvole-trace.png", 1500, 1100, plot(fit))
figure("tarnvole-transmission.png", 1500, 1300, plot(fit, "transmission"))
figure("tarnvole-phylogeny.png", 1500, 1300, plot(fit, "phylogeny"))
figure("tarnvole-infectors.png", 1300, 1200, plot(fit, "infectors"))
mcc <- mcc_tree(fit, heights = "median")
write_annotated_nexus(mcc, file.path(out_dir, "tarnvole-mcc.tree"))
write_transmission_trees(fit, file.path(out_dir, "tarnvole-transmission-trees.csv"))
cat("written:", file.path(out_dir, "tarnvole-mcc.tree"), "and tarnvole-transmission-trees.csv\n")
