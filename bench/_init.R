# Shared helpers of the benchmarks: one timing helper that records medians.
suppressPackageStartupMessages({
  library(tarnvole)
  library(ape)
  library(phangorn)
})

# Median seconds per call of `expr` (bench::mark, at least `min_iterations`
# calls and half a second, results not compared).
time_median <- function(expr, min_iterations = 20L, env = parent.frame()) {
  f <- eval(call("function", NULL, substitute(expr)), env)
  res <- bench::mark(f(), min_iterations = min_iterations, min_time = 0.5,
                     check = FALSE, filter_gc = FALSE)
  as.numeric(res$median)
}

fmt_ms <- function(s) sprintf("%.3f ms", 1000 * s)
