# One measurement of bench/previous_build.sh in this process, with whichever
# build R_LIBS puts first: `make` writes the inputs, `mcc` times mcc_tree()
# (median heights) and maxCladeCred() on 2,000 trees of 200 tips, `routine`
# CCphylotree on 10,000 trees of 1,000 tips, `step` update_loglik(changed =
# k) against likseqenv on the same nodes, 200 tips, `distinct` mcc_tree() on
# 10,000 trees of 50 tips that repeat almost no edge matrix (the samples of
# bench/consensus.R), `distinct200` mcc_tree() (median heights) against
# maxCladeCred() on 2,000 trees of 200 tips that repeat none, `kernels` likseq
# and a full likseqenv rebuild on a 2,000-tip coalescent tree with 1,000 sites
# (whichever kernels the build chooses; bench/previous_build.sh runs it as
# `kernels_sse2` too, with TARNVOLE_NO_AVX2=1). Each prints its figures and a
# checksum of the result, which must agree between the builds.
what <- commandArgs(TRUE)[1]
if (identical(what, "summary")) {
  x <- readLines(commandArgs(TRUE)[2])
  x <- grep("^(prev|now) .*kernels", x, value = TRUE)
  if (!length(x)) quit()
  num <- function(key) as.numeric(sub(paste0(".*", key, " ([0-9.]+) .*"), "\\1", x))
  d <- data.frame(build = sub(" .*", "", x), mode = sub(".*(kernels[_a-z0-9]*):.*", "\\1", x),
                  likseq = num("likseq"), rebuild = num("full rebuild"))
  for (m in unique(d$mode)) for (k in c("likseq", "rebuild")) {
    p <- d[d$mode == m & d$build == "prev", k]
    n <- d[d$mode == m & d$build == "now", k]
    r <- n / p
    cat(sprintf("%s, %s: previous %.3f ms, this build %.3f ms (medians over %d rounds); this / previous %.3f (%.3f-%.3f)\n",
                m, k, median(p), median(n), length(p), median(r), min(r), max(r)))
  }
  quit()
}
dir <- Sys.getenv("TARNVOLE_BENCH_DIR")
source("bench/_init.R")
med <- function(x) sprintf("%.3f (%.3f-%.3f)", median(x), min(x), max(x))
if (what == "make") {
  # the inputs of the modes that run (MODES, as in bench/previous_build.sh)
  modes <- strsplit(Sys.getenv("MODES", "mcc routine step distinct"), " +")[[1]]
  set.seed(1)
  trees <- repeated_trees(rcoal(200), 2000)
  class(trees) <- "multiPhylo"
  saveRDS(.compressTipLabel(trees), file.path(dir, "trees.rds"))
  set.seed(7)
  if ("routine" %in% modes) saveRDS(nni_matrices(1000, 10000), file.path(dir, "big.rds"))
  set.seed(7)
  if ("distinct" %in% modes) saveRDS(posterior_like(50, 10000), file.path(dir, "distinct.rds"))
  set.seed(7)
  if ("distinct200" %in% modes) saveRDS(posterior_like(200, 2000), file.path(dir, "distinct200.rds"))
  set.seed(11)
  tr <- rcoal(2000)
  tr$edge.length <- tr$edge.length / max(node.depth.edgelength(tr)) * 0.6
  saveRDS(list(tree = tr, aln = as.character(simSeq(tr, l = 1000))),
          file.path(dir, "kernels.rds"))
} else if (what %in% c("kernels", "kernels_sse2")) {
  x <- readRDS(file.path(dir, "kernels.rds"))
  env <- model_env(x$tree, x$aln, mu = 1)
  n <- env$d$nsamples
  codes <- matrix(env$likarray, nrow = 4)  # the tips' blocks give their codes back
  tips <- seq_len(n * length(env$likarrayfreq))
  codes <- ifelse(colSums(codes[, tips, drop = FALSE]) == 1,
                  apply(codes[, tips, drop = FALSE], 2, which.max), 0L)
  args <- list(as.integer(codes), env$likarrayfreq, env$v$nodeparents, env$v$nodetimes,
               env$p$mu, n)
  reset <- (n + 1L):(2L * n - 1L)
  start <- seq_len(n)
  t <- matrix(NA_real_, 5, 2)
  for (r in 1:5) {
    t[r, 1] <- time_median(a <<- do.call(tarnvole:::likseq, args), min_iterations = 50L)
    t[r, 2] <- time_median(b <<- tarnvole:::likseqenv(env, reset, start), min_iterations = 50L)
  }
  cat(sprintf("%s: likseq %s ms, full rebuild %s ms, 2,000 tips, %d sites; checksum %.10g %.10g\n",
              what, med(1000 * t[, 1]), med(1000 * t[, 2]), length(env$likarrayfreq), a, b))
} else if (what == "distinct200") {
  trees <- readRDS(file.path(dir, "distinct200.rds"))
  t <- matrix(NA_real_, 5, 2)
  for (r in 1:5) {
    t[r, 1] <- system.time(a <- mcc_tree(trees, heights = "median"))[["elapsed"]]
    t[r, 2] <- system.time(b <- maxCladeCred(trees))[["elapsed"]]
  }
  same <- all.equal.phylo(unroot(b), unroot(a), use.edge.length = FALSE)
  cat(sprintf("all-distinct 2,000 x 200 (%d distinct edge matrices): mcc_tree %s s, maxCladeCred %s s, ratio %s, same tree %s; checksum %.10g\n",
              length(unique(lapply(trees, `[[`, "edge"))), med(t[, 1]), med(t[, 2]),
              med(t[, 2] / t[, 1]), same, sum(unlist(a$annotations[, -1]), na.rm = TRUE)))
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
