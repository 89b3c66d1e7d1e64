## The fit that the outbreak benchmarks run and time: infer_outbreak() on an
## outbreak simulated as bench/outbreak_peers.R simulates it, given the true
## interval distributions, with mu, the slope and R estimated, a quarter of
## the iterations as burn-in and seed 1 (`...` goes to infer_outbreak()).
bench_fit <- function(sim, iterations, thin = 1L, burnin = iterations %/% 4L, ...) {
  p <- sim$truth$parameters
  infer_outbreak(sim$data$sequences, sim$data$times,
                 generation = c(shape = p[["generation_shape"]], mean = p[["generation_mean"]]),
                 sampling = c(shape = p[["sampling_shape"]], mean = p[["sampling_mean"]]),
                 estimate = c("mu", "slope", "R"), iterations = iterations, thin = thin,
                 burnin = burnin, seed = 1, ...)
}
