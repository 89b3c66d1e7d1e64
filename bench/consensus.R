# Maximum-clade-credibility summaries: CCphylotree (the routine alone, on the
# matrices mcc_tree() builds) and mcc_tree (from the multiPhylo) against
# phangorn's maxCladeCred on the same posterior-like samples, plus time
# against m and peak memory of a large case. TreeAnnotator, a whole process,
# is compared with a whole Rscript process in treeannotator.R.
# Run from the repository root: Rscript bench/consensus.R
# TARNVOLE_BENCH_FULL=1 also times maxCladeCred at m = 10,000, n = 200 (minutes).
source("bench/_init.R")
set.seed(7)
full <- nzchar(Sys.getenv("TARNVOLE_BENCH_FULL"))

# Transmission trees: one random tree, each sample with one or two hosts
# moved to a new infector outside their own subtree.
trans_like <- function(n, m) {
  ord <- sample.int(n)
  base <- integer(n)
  for (k in 2:n) base[ord[k]] <- ord[sample.int(k - 1, 1)]
  out <- matrix(base, n, m)
  for (j in seq_len(m)) {
    p <- base
    for (k in seq_len(sample(1:2, 1))) {
      h <- sample(which(p > 0), 1)
      sub <- h
      repeat {
        more <- setdiff(which(p %in% sub), sub)
        if (!length(more)) break
        sub <- c(sub, more)
      }
      ok <- setdiff(seq_len(n), sub)
      p[h] <- ok[sample.int(length(ok), 1)]
    }
    out[, j] <- p
  }
  out
}

elapsed <- function(expr) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

rows <- list()
for (n in c(50, 200)) {
  for (m in c(1000, 10000)) {
    trees <- posterior_like(n, m)
    s <- tarnvole:::phylo_sample(trees, trees[[1]]$tip.label)
    res <- tarnvole:::CCphylotree(s$parents, s$times, c(n, m))
    t_cc <- time_median(tarnvole:::CCphylotree(s$parents, s$times, c(n, m)),
                        min_iterations = 5L)
    t_r <- elapsed(mcc <- mcc_tree(trees))
    run_ph <- full || !(n == 200 && m == 10000)
    t_ph <- if (run_ph) elapsed(ref <- maxCladeCred(trees, rooted = TRUE)) else NA
    same <- if (run_ph) isTRUE(all.equal(unroot(ref), unroot(mcc), use.edge.length = FALSE)) else NA
    rows[[length(rows) + 1]] <- data.frame(
      n = n, m = m, clades = length(unique(c(res))), CCphylotree_s = round(t_cc, 3),
      mcc_tree_s = round(t_r, 3), maxCladeCred_s = round(t_ph, 2),
      ratio_ph = round(t_ph / t_cc, 1), same_tree = same,
      mcc_tree_ratio_ph = round(t_ph / t_r, 1))
    cat(sprintf("n = %d, m = %d done\n", n, m))
  }
}
cat("\n## Consensus of posterior-like samples (seconds)\n\n")
tab <- do.call(rbind, rows)
tab$clades <- NULL
print(tab, row.names = FALSE)

# Time against m, for the plot and the linearity check; and the transmission twin.
ms <- c(1000, 2000, 5000, 10000)
lin <- expand.grid(m = ms, n = c(50, 200))
lin$phylo_s <- NA
lin$trans_s <- NA
for (i in seq_len(nrow(lin))) {
  n <- lin$n[i]; m <- lin$m[i]
  trees <- posterior_like(n, m)
  s <- tarnvole:::phylo_sample(trees, trees[[1]]$tip.label)
  lin$phylo_s[i] <- time_median(tarnvole:::CCphylotree(s$parents, s$times, c(n, m)),
                                min_iterations = 5L)
  tpar <- trans_like(n, m)
  ttm <- matrix(runif(n * m), n, m)
  lin$trans_s[i] <- time_median(tarnvole:::CCtranstree(tpar, ttm, c(n, m)),
                                min_iterations = 5L)
}
cat("\n## Time against m (seconds)\n\n")
print(lin, row.names = FALSE)
for (n in c(50, 200)) {
  r <- lin[lin$n == n, ]
  cat(sprintf("n = %d: 10x the trees (1,000 -> 10,000) takes %.1fx the time (phylo), %.1fx (trans)\n",
              n, r$phylo_s[r$m == 10000] / r$phylo_s[r$m == 1000],
              r$trans_s[r$m == 10000] / r$trans_s[r$m == 1000]))
}
# What the call frame's copy of the inputs into std::vector costs alone: a
# routine with CCphylotree's parameter kinds that does nothing else.
Rcpp::cppFunction("double frame_copy(const std::vector<int>& p, const std::vector<double>& t,
                                     std::vector<int> d) { return p.size() + t.size(); }")
set.seed(7)
base <- rcoal(200)
trees <- rNNI(base, moves = sample(1:4, 10000, TRUE), n = 10000)
s <- tarnvole:::phylo_sample(unclass(.uncompressTipLabel(trees)), base$tip.label)
copy <- data.frame(m = ms, routine_s = NA, frame_copy_s = NA)
for (i in seq_along(ms)) {
  m <- ms[i]
  p <- s$parents[, seq_len(m)]
  tt <- s$times[, seq_len(m)]
  copy$routine_s[i] <- time_median(tarnvole:::CCphylotree(p, tt, c(200L, m)), 10L)
  copy$frame_copy_s[i] <- time_median(frame_copy(p, tt, c(200L, m)), 10L)
}
copy$without_copy_s <- copy$routine_s - copy$frame_copy_s
cat("\n## n = 200, one sample of 10,000 trees, its first m columns (seconds)\n\n")
print(copy, row.names = FALSE)
cat(sprintf("10x the trees: %.1fx the time, %.1fx without the frame's copy\n",
            copy$routine_s[4] / copy$routine_s[1],
            copy$without_copy_s[4] / copy$without_copy_s[1]))

png("bench/consensus_time.png", 700, 450)
plot(NA, xlim = range(ms), ylim = c(0, max(lin$phylo_s) * 1.1), xlab = "sampled trees m",
     ylab = "seconds", main = "CCphylotree: time against the number of trees")
for (n in c(50, 200)) {
  r <- lin[lin$n == n, ]
  lines(r$m, r$phylo_s, type = "b", pch = 19, col = if (n == 50) "steelblue" else "firebrick")
}
legend("topleft", c("n = 50", "n = 200"), col = c("steelblue", "firebrick"), pch = 19, bty = "n")
invisible(dev.off())

# Peak working memory on 10,000 trees of 1,000 tips (4 nearest-neighbour moves
# each from one base tree), read as matrices from a file, in a child process.
n <- 1000; m <- 10000
x <- nni_matrices(n, m)
par <- x$par
tm <- x$tm
file <- tempfile(fileext = ".rds")
saveRDS(list(par = par, tm = tm), file)
child <- tempfile(fileext = ".R")
writeLines(c(
  "x <- readRDS(commandArgs(TRUE)[1]); gc()",
  "status <- function(k) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(k, readLines('/proc/self/status'), value = TRUE)))",
  "before <- status('VmRSS')",
  "t <- system.time(res <- .Call(tarnvole:::`_tarnvole_CCphylotree`, x$par, x$tm, c(1000L, 10000L)))[['elapsed']]",
  "peak <- status('VmHWM')",
  "cat(sprintf('%.0f %.0f %.2f\\n', before, peak, t))"), child)
out <- system2(file.path(R.home("bin"), "Rscript"), c(child, file), stdout = TRUE)
v <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
cat(sprintf("\n## Memory, m = 10,000 trees of n = 1,000 tips\n\nRSS with the inputs loaded: %.0f MB; peak during CCphylotree: %.0f MB; working memory above the inputs (including the frame's std::vector copies of them, %.0f MB): %.0f MB; time %.1f s\n",
            v[1] / 1024, v[2] / 1024, (length(par) * 4 + length(tm) * 8) / 2^20,
            (v[2] - v[1]) / 1024, v[3]))
