# What R's garbage collector takes of mcc_tree() and maxCladeCred() on the
# all-distinct sample (2,000 trees of 200 tips, as bench/previous_build.R's
# `distinct200`), in a process with phangorn loaded as that benchmark has it,
# five alternating rounds: each call's time, the collector's time in it
# (gc.time()) and its collections by level. Then what one collection costs,
# each in a fresh process, with and without the Matrix package loaded
# (phangorn imports it): 40 collections while five 8 MB vectors made since
# the previous ones are live, and 40 with nothing new live. Between the
# two, mcc_tree() on the sample already converted (the summary alone),
# against maxCladeCred() on the multiPhylo, five alternating rounds.
# Last, the same two calls in a fresh process whose heap starts large
# enough (--min-vsize, --min-nsize) that no collection runs at all: what
# the calls cost without the collector, and what gc.time() reports there
# (it reports collector time even with no collection counted).
# Run from the repository root, pinned to one core:
#   taskset -c 1 Rscript bench/collector.R
source("bench/_init.R")
set.seed(7)
trees <- posterior_like(200, 2000)
invisible(gc.time(TRUE))
# one call: seconds, the collector's seconds and its collections by level
timed_gc <- function(expr) {
  f <- tempfile()
  con <- file(f, "w")
  g0 <- gc.time()[1]
  sink(con, type = "message")
  gcinfo(TRUE)
  t <- system.time(expr)[["elapsed"]]
  gcinfo(FALSE)
  sink(type = "message")
  close(con)
  g <- gc.time()[1] - g0
  lv <- sub(".*\\(level ([0-9])\\).*", "\\1", grep("^Garbage", readLines(f), value = TRUE))
  unlink(f)
  c(t, g, tabulate(as.integer(lv) + 1L, 3L))
}
rows <- list()
for (r in 1:5) {
  a <- timed_gc(x <- mcc_tree(trees, heights = "median"))
  b <- timed_gc(y <- maxCladeCred(trees))
  rows[[r]] <- rbind(a, b)
  cat(sprintf("round %d: mcc_tree %.3f s (collector %.3f s; collections at levels 0/1/2: %d/%d/%d), maxCladeCred %.3f s (collector %.3f s; %d/%d/%d)\n",
              r, a[1], a[2], a[3], a[4], a[5], b[1], b[2], b[3], b[4], b[5]))
}
med <- function(x) sprintf("%.3f (%.3f-%.3f)", median(x), min(x), max(x))
tm <- vapply(rows, function(x) x[, 1], c(0, 0))
gcs <- vapply(rows, function(x) x[, 2], c(0, 0))
cat(sprintf(paste0("mcc_tree %s s, of which the collector %s s; maxCladeCred %s s, of which the collector %s s\n",
                   "maxCladeCred / mcc_tree %s; without the collector's time on either side %s\n"),
            med(tm[1, ]), med(gcs[1, ]), med(tm[2, ]), med(gcs[2, ]), med(tm[2, ] / tm[1, ]),
            med((tm[2, ] - gcs[2, ]) / (tm[1, ] - gcs[1, ]))))
# the summary alone: mcc_tree() on the sample already in the routines'
# format (the multiPhylo converted once, before the rounds)
s <- tarnvole:::phylo_sample(unclass(trees), trees[[1]]$tip.label)
t2 <- matrix(NA_real_, 5, 2)
for (r in 1:5) {
  t2[r, 1] <- system.time(x <- mcc_tree(s, heights = "median"))[["elapsed"]]
  t2[r, 2] <- system.time(y <- maxCladeCred(trees))[["elapsed"]]
}
cat(sprintf("mcc_tree on the converted sample %s s, maxCladeCred %s s, maxCladeCred / mcc_tree %s\n",
            med(t2[, 1]), med(t2[, 2]), med(t2[, 2] / t2[, 1])))
rscript <- file.path(R.home("bin"), "Rscript")
job <- paste(
  "pk <- commandArgs(TRUE)[1]; if (pk != 'none') suppressMessages(library(pk, character.only = TRUE))",
  "invisible(gc.time(TRUE)); invisible(gc()); keep <- list()",
  "g0 <- gc.time()[1]; for (i in 1:40) { keep[[i %% 5 + 1]] <- numeric(1e6) + i; gc(full = FALSE) }",
  "g1 <- gc.time()[1]; keep <- list(); invisible(gc())",
  "g2 <- gc.time()[1]; for (i in 1:40) gc(full = FALSE); g3 <- gc.time()[1]",
  "cat(sprintf('%-6s loaded: %5.2f ms a collection with new 8 MB vectors live, %5.2f ms with nothing new\\n', pk, (g1 - g0) / 40 * 1000, (g3 - g2) / 40 * 1000))",
  sep = "; ")
for (r in 1:3) for (pk in c("none", "Matrix")) system2(rscript, c("-e", shQuote(job), pk))
nogc <- paste(
  "suppressPackageStartupMessages({library(tarnvole); library(phangorn)})",
  "set.seed(7); source('bench/_init.R'); trees <- posterior_like(200, 2000)",
  "invisible(gc.time(TRUE)); f <- tempfile(); con <- file(f, 'w'); sink(con, type = 'message'); invisible(gcinfo(TRUE))",
  "t <- sapply(1:5, function(r) c(system.time(mcc_tree(trees, heights = 'median'))[['elapsed']], system.time(maxCladeCred(trees))[['elapsed']]))",
  "invisible(gcinfo(FALSE)); sink(type = 'message'); close(con)",
  "med <- function(x) sprintf('%.3f (%.3f-%.3f)', median(x), min(x), max(x))",
  "cat(sprintf('no collection (%d counted): mcc_tree %s s, maxCladeCred %s s, maxCladeCred / mcc_tree %s; gc.time() %.3f s over the ten calls\\n', length(grep('^Garbage', readLines(f))), med(t[1, ]), med(t[2, ]), med(t[2, ] / t[1, ]), gc.time()[1]))",
  sep = "; ")
system2(rscript, c("--min-vsize=3G", "--min-nsize=20M", "-e", shQuote(nogc)))
