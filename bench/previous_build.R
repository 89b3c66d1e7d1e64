# One measurement of bench/previous_build.sh in this process, with whichever
# build R_LIBS puts first: `make` writes the inputs, `mcc` times mcc_tree()
# (median heights) and maxCladeCred() on 2,000 trees of 200 tips, `routine`
# CCphylotree on 10,000 trees of 1,000 tips, `step` update_loglik(changed =
# k) against likseqenv on the same nodes, 200 tips, `distinct` mcc_tree() on
# 10,000 trees of 50 tips that repeat almost no edge matrix (the samples of
# bench/consensus.R). Each prints its figures
# and a checksum of the result, which must agree between the builds.
what <- commandArgs(TRUE)[1]
dir <- Sys.getenv("TARNVOLE_BENCH_DIR")
suppressPackageStartupMessages({
  library(tarnvole)
  library(ape)
  library(phangorn)
})
med <- function(x) sprintf("%.3f (%.3f-%.3f)", median(x), min(x), max(x))
if (what == "make") {
  set.seed(1)
  base <- rcoal(200)
  trees <- lapply(seq_len(2000), function(i) {
    tr <- if (runif(1) < 0.7) base else rNNI(base, 3)
    tr$edge.length <- tr$edge.length * runif(1, 0.8, 1.2)
    tr
  })
  class(trees) <- "multiPhylo"
  saveRDS(.compressTipLabel(trees), file.path(dir, "trees.rds"))
  # 4 nearest-neighbour moves per tree from one base tree, as bench/consensus.R
  set.seed(7)
  n <- 1000; m <- 10000
  b <- tree_nodes(rcoal(n))
  bpar <- b$nodeparents[seq_len(2 * n - 1)]
  bpar[bpar == 2 * n] <- 0L
  btm <- b$nodetimes[(n + 1):(2 * n - 1)]
  par <- matrix(0L, 2 * n - 1, m)
  tm <- matrix(0, n - 1, m)
  internal <- which(bpar > n)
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
  saveRDS(list(par = par, tm = tm), file.path(dir, "big.rds"))
  set.seed(7)
  base <- rcoal(50)
  trees <- rNNI(base, moves = sample(1:4, 10000, TRUE), n = 10000)
  trees <- lapply(trees, function(tr) {
    tr$edge.length <- tr$edge.length * runif(1, 0.9, 1.1)
    tr
  })
  class(trees) <- "multiPhylo"
  saveRDS(trees, file.path(dir, "distinct.rds"))
} else if (what == "distinct") {
  trees <- readRDS(file.path(dir, "distinct.rds"))
  t <- vapply(1:5, function(r) system.time(a <<- mcc_tree(trees))[["elapsed"]], 0)
  cat(sprintf("mcc_tree, 10,000 trees of 50 tips, %d distinct edge matrices: %s s; checksum %.10g\n",
              length(unique(lapply(trees, `[[`, "edge"))), med(t),
              sum(unlist(a$annotations[, -1]), na.rm = TRUE)))
} else if (what == "mcc") {
  trees <- readRDS(file.path(dir, "trees.rds"))
  t <- matrix(NA_real_, 5, 2)
  for (r in 1:5) {
    t[r, 1] <- system.time(a <- mcc_tree(trees, heights = "median"))[["elapsed"]]
    t[r, 2] <- system.time(maxCladeCred(trees))[["elapsed"]]
  }
  cat(sprintf("mcc_tree %s s, maxCladeCred %s s, ratio %s; checksum %.10g\n", med(t[, 1]),
              med(t[, 2]), med(t[, 2] / t[, 1]), sum(unlist(a$annotations[, -1]), na.rm = TRUE)))
} else if (what == "routine") {
  x <- readRDS(file.path(dir, "big.rds"))
  invisible(gc())
  t <- system.time(res <- .Call(tarnvole:::`_tarnvole_CCphylotree`, x$par, x$tm,
                                c(1000L, 10000L)))[["elapsed"]]
  cat(sprintf("CCphylotree, 10,000 trees of 1,000 tips: %.2f s; checksum %.10g\n", t,
              sum(res * seq_along(res))))
} else if (what == "step") {
  set.seed(3)
  n <- 200
  tr <- rcoal(n)
  tr$edge.length <- tr$edge.length / max(node.depth.edgelength(tr)) * 0.6
  env <- model_env(tr, simSeq(tr, l = 1000), mu = 1)
  ks <- sample(length(env$v$nodeparents) - 1L, 50)
  ratio <- numeric(length(ks))
  for (i in seq_along(ks)) {
    k <- ks[i]
    nd <- update_nodes(env, changed = k)
    x <- bench::mark(update_loglik(env, changed = k),
                     tarnvole:::likseqenv(env, nd$resetnodes, nd$startnodes),
                     min_iterations = 50, min_time = 0.2, check = FALSE, filter_gc = FALSE)
    ratio[i] <- as.numeric(x$median[1]) / as.numeric(x$median[2])
  }
  cat(sprintf("sampler step / routine over 50 nodes: median %.2f (quartiles %.2f-%.2f); checksum %.10g\n",
              median(ratio), quantile(ratio, 0.25), quantile(ratio, 0.75), env$logLikseq))
}
