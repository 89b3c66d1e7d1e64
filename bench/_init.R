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

# Posterior-like samples shared by the benchmarks.
# `m` trees around `base`: 70 % of them `base` itself, the others three
# nearest-neighbour moves away, each with its branch lengths scaled by one
# factor (0.8-1.2): the repeated shapes of a posterior.
repeated_trees <- function(base, m) {
  force(base)  # drawn before the trees, whatever the caller passes
  lapply(seq_len(m), function(i) {
    tr <- if (runif(1) < 0.7) base else rNNI(base, 3)
    tr$edge.length <- tr$edge.length * runif(1, 0.8, 1.2)
    tr
  })
}

# `m` trees of `n` tips, 1-4 nearest-neighbour moves each from one rcoal()
# tree, branch lengths scaled by 0.9-1.1: almost no two alike.
posterior_like <- function(n, m) {
  base <- rcoal(n)
  trees <- rNNI(base, moves = sample(1:4, m, TRUE), n = m)
  trees <- lapply(trees, function(tr) {
    tr$edge.length <- tr$edge.length * runif(1, 0.9, 1.1)
    tr
  })
  class(trees) <- "multiPhylo"
  trees
}

# The routine's inputs for `m` trees of `n` tips, each four tries at a
# nearest-neighbour move from one rcoal() tree, node times scaled by
# 0.9-1.1: `par` ((2n - 1) x m) and `tm` ((n - 1) x m).
nni_matrices <- function(n, m) {
  b <- tree_nodes(rcoal(n))
  bpar <- b$nodeparents[seq_len(2 * n - 1)]
  bpar[bpar == 2 * n] <- 0L
  btm <- b$nodetimes[(n + 1):(2 * n - 1)]
  par <- matrix(0L, 2 * n - 1, m)
  tm <- matrix(0, n - 1, m)
  internal <- which(bpar > n)  # internal nodes below an internal parent
  for (j in seq_len(m)) {
    p <- bpar
    for (k in 1:4) {
      v <- internal[sample.int(length(internal), 1)]
      if (p[v] <= n) next
      up <- p[v]
      ch <- which(p == v)
      sib <- setdiff(which(p == up), v)
      if (!length(ch) || !length(sib)) next
      c1 <- ch[sample.int(length(ch), 1)]
      p[c1] <- up
      p[sib[1]] <- v
    }
    par[, j] <- p
    tm[, j] <- btm * runif(1, 0.9, 1.1)
  }
  list(par = par, tm = tm)
}
