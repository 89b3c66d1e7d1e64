# Posterior summaries as a user calls them: mcc_tree() with its annotations
# (heights, median, HPD) on a multiPhylo, against phangorn's maxCladeCred()
# on the same object (which computes no heights), interleaved over rounds;
# and the robustness figures of the routines: sctwh3 on 200,000 equal times.
# Run from the repository root, pinned to one core:
#   taskset -c 1 Rscript bench/summaries.R
source("bench/_init.R")
set.seed(1)
n <- 200
m <- 2000
base <- rcoal(n)
trees <- repeated_trees(base, m)
class(trees) <- "multiPhylo"
trees <- .compressTipLabel(trees)
rounds <- 5
t <- matrix(NA_real_, rounds, 4, dimnames = list(NULL, c("keep", "mean", "median", "maxCladeCred")))
for (r in seq_len(rounds)) {
  for (h in c("keep", "mean", "median")) {
    t[r, h] <- system.time(a <- mcc_tree(trees, heights = h))[["elapsed"]]
  }
  t[r, 4] <- system.time(b <- maxCladeCred(trees))[["elapsed"]]
  stopifnot(isTRUE(all.equal.phylo(b, a, use.edge.length = FALSE)))
}
cat(sprintf("mcc_tree on %d trees x %d tips (same tree as maxCladeCred in every round)\n", m, n))
for (h in colnames(t)) {
  cat(sprintf("  %-13s median %.3f s, range %.3f-%.3f s\n", h, median(t[, h]),
              min(t[, h]), max(t[, h])))
}
for (h in c("keep", "mean", "median")) {
  cat(sprintf("  maxCladeCred / mcc_tree(heights = \"%s\"): %.1f (range over rounds %.1f-%.1f)\n", h,
              median(t[, 4] / t[, h]), min(t[, 4] / t[, h]), max(t[, 4] / t[, h])))
}
# the routine alone, on the matrices that mcc_tree() builds
s <- tarnvole:::phylo_sample(unclass(trees), attr(trees, "TipLabel"), shared = TRUE)
internal <- (n + 1):(2 * n - 1)
cat(sprintf("  conversion of the multiPhylo: %.3f s; CCphylotree alone: %.3f s\n",
            system.time(tarnvole:::phylo_sample(unclass(trees), attr(trees, "TipLabel"),
                                                shared = TRUE))[["elapsed"]],
            system.time(tarnvole:::CCphylotree(s$parents, s$times, c(n, m)))[["elapsed"]]))

# The conversion alone at 9,000 trees: the matrices mcc_tree() builds (the
# routine's inputs and what the annotations read) against the per-tree
# conversion this package used before (commit 408c845: a loop over the trees
# with ape::node.depth.edgelength), which built the routine's inputs only;
# both give the same trees and the same bits of the node times, though the
# package now numbers each tree's internal nodes by their clades, not as
# ape does: the check compares each tree's clades (as tip sets) with their
# times.
per_tree_conversion <- function(trees, labels) {
  n <- length(labels)
  m <- length(trees)
  parents <- matrix(0L, 2L * n - 1L, m)
  times <- matrix(0, n - 1L, m)
  for (j in seq_len(m)) {
    tr <- trees[[j]]
    tip <- match(tr$tip.label, labels)
    map <- c(tip, (n + 1L):(2L * n - 1L))
    parents[map[tr$edge[, 2]], j] <- tr$edge[, 1]
    times[, j] <- ape::node.depth.edgelength(tr)[(n + 1L):(2L * n - 1L)]
  }
  list(parents = parents, times = times)
}
# each internal node's tips (sorted, pasted) and time, sorted by clade, for
# tree j of a sample in the routines' format
clades_of <- function(x, j, n) {
  p <- x$parents[, j]
  tips <- vector("list", 2L * n - 1L)
  for (k in seq_len(n)) {
    v <- p[k]
    while (v > 0L) {
      tips[[v]] <- c(tips[[v]], k)
      v <- p[v]
    }
  }
  key <- vapply(tips[(n + 1L):(2L * n - 1L)], function(t) paste(sort(t), collapse = " "), "")
  o <- order(key)
  list(key = key[o], time = x$times[o, j])
}
m9 <- 9000
big <- repeated_trees(base, m9)
labels <- base$tip.label
conv <- matrix(NA_real_, 3, 3, dimnames = list(NULL, c("now", "per_tree", "routine")))
for (r in 1:3) {
  conv[r, 1] <- system.time(a <- tarnvole:::phylo_sample(big, labels))[["elapsed"]]
  conv[r, 2] <- system.time(b <- per_tree_conversion(big, labels))[["elapsed"]]
  conv[r, 3] <- system.time(tarnvole:::CCphylotree(a$parents, a$times, c(n, m9)))[["elapsed"]]
  for (j in unique(round(seq(1, m9, length.out = 20)))) {
    stopifnot(identical(clades_of(a, j, n), clades_of(b, j, n)))
  }
}
cat(sprintf("conversion of %d trees x %d tips: %.2f s (range %.2f-%.2f); per-tree conversion %.2f s (%.2f-%.2f); %.1f x faster (%.1f-%.1f); CCphylotree alone %.2f s\n",
            m9, n, median(conv[, 1]), min(conv[, 1]), max(conv[, 1]), median(conv[, 2]),
            min(conv[, 2]), max(conv[, 2]), median(conv[, 2] / conv[, 1]),
            min(conv[, 2] / conv[, 1]), max(conv[, 2] / conv[, 1]), median(conv[, 3])))
cat(sprintf("  mcc_tree on the %d trees: %.2f s\n", m9,
            system.time(mcc_tree(big, heights = "median"))[["elapsed"]]))
if (nzchar(Sys.getenv("TARNVOLE_BENCH_SCTWH3"))) {
  x <- rep(5, 2e5)
  set.seed(9)
  cat(sprintf("draw_earlier_times on 200,000 equal times: %.1f s\n",
              system.time(draw_earlier_times(x))[["elapsed"]]))
}
