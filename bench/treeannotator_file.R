# From a trees file to an annotated maximum-clade-credibility tree, as whole
# processes: TreeAnnotator (BEAST 1.10.4, Debian's beast-mcmc) against an
# Rscript process that calls mcc_tree() on the file and writes the result
# with write_annotated_nexus(). The files are written as BEAST writes them:
# a translate block, `tree STATE_k [&lnP=...,posterior=...] = [&R]` and a
# comment [&rate=...] on every node, branch lengths to 17 digits.
# TreeAnnotator runs with the smallest Java heap, in steps of 1 GB, at which
# it finishes (found first, each try stopped after `limit` seconds); then
# both run interleaved over the rounds, timed and with their peak resident
# memory (GNU time). Both must give the same clades and median heights.
#   taskset -c 1 Rscript bench/treeannotator_file.R [sizes] [rounds]
# sizes: "small" (2,000 trees x 200 tips), "large" (10,000 x 1,000) or
# "both". The files are kept in $TARNVOLE_BENCH_DIR (default a directory
# under tempdir()) for reruns.
source("bench/_init.R")
args <- commandArgs(TRUE)
which_sizes <- if (length(args) >= 1) args[1] else "both"
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L
limit <- as.numeric(Sys.getenv("TARNVOLE_TA_LIMIT", "1800"))
dir <- Sys.getenv("TARNVOLE_BENCH_DIR", file.path(tempdir(), "ta"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
beast_lib <- "/usr/share/beast-mcmc"
if (!file.exists(file.path(beast_lib, "beast.jar"))) {
  stop("this benchmark needs TreeAnnotator (Debian's beast-mcmc)")
}
classpath <- paste(file.path(beast_lib, "beast.jar"), "/usr/share/java/jebl.jar",
                   "/usr/share/java/jam.jar", "/usr/share/java/treeview.jar", sep = ":")
rscript <- file.path(R.home("bin"), "Rscript")

# A posterior-like sample written as BEAST writes it: 0-4 nearest-neighbour
# moves around one coalescent tree, branch lengths scaled by 0.8-1.2.
write_beast_trees <- function(file, n, m) {
  set.seed(n + m)
  base <- rcoal(n, tip.label = sprintf("taxon%04d", seq_len(n)))
  con <- file(file, "w")
  on.exit(close(con))
  writeLines(c("#NEXUS", "", "Begin taxa;", sprintf("\tDimensions ntax=%d;", n), "\tTaxlabels",
               paste0("\t\t", base$tip.label), "\t\t;", "End;", "", "Begin trees;", "\tTranslate",
               paste0("\t\t", seq_len(n), " ", base$tip.label, c(rep(",", n - 1), "")), "\t\t;"),
             con)
  for (start in seq(1, m, by = 500)) {
    js <- start:min(m, start + 499)
    text <- vapply(js, function(j) {
      k <- sample(0:4, 1)
      tr <- if (k) rNNI(base, k) else base
      tr$edge.length <- tr$edge.length * runif(1, 0.8, 1.2)
      tr$tip.label <- as.character(match(tr$tip.label, base$tip.label))
      x <- write.tree(tr, digits = 17)
      # a rate comment before every branch length, as a relaxed clock logs it
      colons <- gregexpr(":", x, fixed = TRUE)
      regmatches(x, colons) <- list(sprintf("[&rate=%.17g]:", rgamma(lengths(colons), 10, 10)))
      sprintf("tree STATE_%d [&lnP=%.4f,posterior=%.4f] = [&R] %s", (j - 1) * 1000,
              -1e4 - runif(1), -1e4 - runif(1), x)
    }, "")
    writeLines(text, con)
  }
  writeLines("End;", con)
}

# Runs a command under GNU time; returns the elapsed seconds and the peak
# resident memory in MB, or NA where it failed or ran out of time.
timed <- function(cmd, args) {
  log <- tempfile()
  status <- system2("/usr/bin/time", c("-v", "timeout", limit, cmd, args), stdout = FALSE,
                    stderr = log)
  out <- readLines(log)
  unlink(log)
  field <- function(pat) sub(".*: ", "", grep(pat, out, value = TRUE, fixed = TRUE)[1])
  el <- strsplit(field("Elapsed (wall clock)"), ":")[[1]]
  secs <- sum(as.numeric(el) * 60^(rev(seq_along(el)) - 1))
  rss <- as.numeric(field("Maximum resident set size")) / 1024
  if (status != 0) secs <- rss <- NA
  c(seconds = secs, rss_mb = rss)
}
treeannotator <- function(heap, input, output) {
  timed("java", c("-Xms64m", sprintf("-Xmx%dg", heap), paste0("-Djava.library.path=", beast_lib),
                  "-classpath", classpath, "dr.app.tools.TreeAnnotator",
                  "-heights", "median", "-burninTrees", "0", input, output))
}
ours <- function(input, output) {
  job <- sprintf(paste0("suppressMessages(library(tarnvole)); ",
                        "write_annotated_nexus(mcc_tree('%s', heights = 'median'), '%s')"),
                 input, output)
  timed(rscript, c("-e", shQuote(job)))
}
clade_keys <- function(tr) {
  p <- prop.part(tr)
  c(tr$tip.label, vapply(p, function(x) paste(sort(attr(p, "labels")[x]), collapse = " "), ""))
}

sizes <- list(small = c(200, 2000), large = c(1000, 10000))
if (which_sizes != "both") sizes <- sizes[which_sizes]
for (nm in names(sizes)) {
  n <- sizes[[nm]][1]
  m <- sizes[[nm]][2]
  input <- file.path(dir, sprintf("beast_%d_%d.trees", n, m))
  if (!file.exists(input)) write_beast_trees(input, n, m)
  out_ta <- file.path(dir, sprintf("ta_%d_%d.tree", n, m))
  out_r <- file.path(dir, sprintf("r_%d_%d.tree", n, m))
  cat(sprintf("\n## %d trees x %d tips, %s (%.0f MB), machine shared with other jobs\n", m, n,
              basename(input), file.size(input) / 2^20))
  # the smallest heap at which TreeAnnotator finishes (TARNVOLE_TA_HEAP
  # gives the one a previous run found, in GB)
  heap <- as.integer(Sys.getenv("TARNVOLE_TA_HEAP", NA))
  for (h in if (is.na(heap)) 1:16 else integer()) {
    r <- treeannotator(h, input, out_ta)
    cat(sprintf("TreeAnnotator -Xmx%dg: %s\n", h,
                if (is.na(r[1])) sprintf("did not finish (failed or stopped after %.0f s)", limit)
                else sprintf("%.1f s, peak RSS %.0f MB", r[1], r[2])))
    if (!is.na(r[1])) { heap <- h; break }
  }
  if (is.na(heap)) next
  t <- matrix(NA_real_, rounds, 4, dimnames = list(NULL, c("ta_s", "ta_mb", "r_s", "r_mb")))
  for (i in seq_len(rounds)) {
    t[i, 1:2] <- treeannotator(heap, input, out_ta)
    t[i, 3:4] <- ours(input, out_r)
    cat(sprintf("round %d: TreeAnnotator %.1f s (%.0f MB), Rscript %.1f s (%.0f MB)\n", i,
                t[i, 1], t[i, 2], t[i, 3], t[i, 4]))
  }
  a <- read_annotated_nexus(out_ta)
  b <- read_annotated_nexus(out_r)
  at <- match(clade_keys(b), clade_keys(a))
  same <- !anyNA(at) && isTRUE(all.equal(a$annotations$height_median[at],
                                         b$annotations$height_median, tolerance = 1e-9))
  med <- function(x) sprintf("%.2f (%.2f-%.2f)", median(x), min(x), max(x))
  cat(sprintf(paste0("TreeAnnotator (-Xmx%dg) %s s, peak RSS %s MB\nRscript %s s, peak RSS %s MB\n",
                     "TreeAnnotator / Rscript time: %s; same clades and median heights: %s\n"),
              heap, med(t[, 1]), med(t[, 2]), med(t[, 3]), med(t[, 4]),
              med(t[, 1] / t[, 3]), same))
}
