# TreeAnnotator against an Rscript process doing the same job, each timed as
# a whole process: read a NEXUS file of posterior trees, choose the
# maximum-clade-credibility tree with median heights and 95% HPD intervals,
# write it as an annotated NEXUS tree. Interleaved over rounds; both must
# choose the same clades and give the same median heights. Needs
# TreeAnnotator (Debian's beast-mcmc). Run from the repository root, pinned:
#   taskset -c 1 Rscript bench/treeannotator.R
source("bench/_init.R")
ta <- Sys.which("treeannotator")
if (!nzchar(ta)) stop("this benchmark needs TreeAnnotator (Debian's beast-mcmc)")
rscript <- file.path(R.home("bin"), "Rscript")
whole <- function(cmd, args) {
  t0 <- proc.time()[["elapsed"]]
  status <- system2(cmd, args, stdout = FALSE, stderr = FALSE)
  if (status != 0) stop(cmd, " failed")
  proc.time()[["elapsed"]] - t0
}
# posterior-like samples: 0-4 nearest-neighbour moves around one coalescent
# tree, branch lengths jittered
posterior <- function(n, m) {
  set.seed(n + m)
  base <- rcoal(n)
  trees <- lapply(seq_len(m), function(i) {
    k <- sample(0:4, 1)
    tr <- if (k) rNNI(base, k) else base
    tr$edge.length <- tr$edge.length * runif(1, 0.8, 1.2)
    tr
  })
  class(trees) <- "multiPhylo"
  trees
}
# the clade of every node (tips, then internal nodes in ape's order)
clade_keys <- function(tr) {
  p <- prop.part(tr)
  c(tr$tip.label, vapply(p, function(x) paste(sort(attr(p, "labels")[x]), collapse = " "), ""))
}
rounds <- 3
rows <- list()
for (size in list(c(50, 2000), c(200, 2000), c(200, 10000))) {
  n <- size[1]
  m <- size[2]
  f <- tempfile(fileext = ".trees")
  write.nexus(posterior(n, m), file = f)
  out_ta <- tempfile(fileext = ".tree")
  out_r <- tempfile(fileext = ".tree")
  job <- sprintf(paste0("suppressMessages(library(tarnvole)); x <- ape::read.nexus('%s'); ",
                        "write_annotated_nexus(mcc_tree(x, heights = 'median'), '%s')"), f, out_r)
  t <- matrix(NA_real_, rounds, 2)
  for (r in seq_len(rounds)) {
    t[r, 1] <- whole(ta, c("-heights", "median", "-burnin", "0", f, out_ta))
    t[r, 2] <- whole(rscript, c("-e", shQuote(job)))
  }
  # the same clades, and the same median height in each (to 1e-9 relative)
  a <- read_annotated_nexus(out_ta)
  b <- read_annotated_nexus(out_r)
  at <- match(clade_keys(b), clade_keys(a))
  same <- !anyNA(at) && isTRUE(all.equal(a$annotations$height_median[at],
                                         b$annotations$height_median, tolerance = 1e-9))
  rows[[length(rows) + 1]] <- data.frame(
    n = n, m = m, TreeAnnotator_s = sprintf("%.2f (%.2f-%.2f)", median(t[, 1]), min(t[, 1]), max(t[, 1])),
    Rscript_s = sprintf("%.2f (%.2f-%.2f)", median(t[, 2]), min(t[, 2]), max(t[, 2])),
    ratio = sprintf("%.1f (%.1f-%.1f)", median(t[, 1] / t[, 2]), min(t[, 1] / t[, 2]),
                    max(t[, 1] / t[, 2])),
    same_summary = same)
  unlink(c(f, out_ta, out_r))
}
cat("\n## Whole processes: read, summarise (median heights, HPD), write; seconds, median (range) over",
    rounds, "interleaved rounds\n\n")
print(do.call(rbind, rows), row.names = FALSE)
