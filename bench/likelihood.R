# Sequence likelihood: likseq against phangorn's JC69 evaluation on the same
# tree and site patterns, and likseqenv after one tip's time changes.
# Run from the repository root: Rscript bench/likelihood.R
source("bench/_init.R")
set.seed(20261220)
mu <- 1

sim_data <- function(n, patterns = 1000) {
  # all distinct columns of an alignment with about `patterns` of them
  tr <- rcoal(n)
  tr$tip.label <- paste0("s", seq_len(n))
  tr$edge.length <- tr$edge.length / max(node.depth.edgelength(tr)) * 0.6
  subst <- tr
  subst$edge.length <- tr$edge.length * 0.75 * mu
  # simulate until the alignment has the wanted number of distinct patterns
  len <- patterns
  repeat {
    dat <- simSeq(subst, l = len)
    if (attr(dat, "nr") >= patterns) break
    len <- ceiling(len * 1.3)
  }
  pat <- alignment_patterns(as.character(dat))
  list(tree = tr, subst = subst, pat = pat, dat = dat)
}

rows <- list()
for (n in c(100, 500, 2000)) {
  d <- sim_data(n)
  nodes <- tree_nodes(d$tree)
  codes <- d$pat$codes[, match(d$tree$tip.label, d$pat$labels)]
  w <- d$pat$weights
  # phangorn, on its own patterns of the same alignment, as its optimisers
  # call it: pml.fit with the invariant-site inputs (INV, ll.0) and the rates
  # (g, w) of the fit, on the buffers that pml.init allocates
  fit <- pml(d$subst, d$dat)
  phangorn:::pml.init(fit$data, k = 1L)
  ph_fit <- function() {
    phangorn:::pml.fit(fit$tree, fit$data, bf = fit$bf, Q = fit$Q, k = 1, eig = fit$eig,
                       g = fit$g, w = fit$w, INV = fit$INV, ll.0 = fit$ll.0)
  }
  # and its kernel alone: the PML0 call inside pml.fit, same arguments
  pml0 <- getNativeSymbolInfo("PML0", "phangorn")
  tr <- fit$tree
  ph_kernel <- function() {
    .Call(pml0, fit$data, as.double(tr$edge.length), as.double(fit$g),
          as.integer(attr(fit$data, "nr")), as.integer(attr(fit$data, "nc")), 1L, fit$eig,
          as.double(fit$bf), as.integer(tr$edge[, 1] - n - 1L), as.integer(tr$edge[, 2] - 1L),
          as.integer(n), as.integer(nrow(attr(fit$data, "contrast"))),
          attr(fit$data, "contrast"), as.integer(nrow(tr$edge)))
  }
  # interleaved rounds: likseq, pml.fit, PML0
  rr <- matrix(NA_real_, 5, 3)
  for (r in 1:5) {
    rr[r, 1] <- time_median(tarnvole:::likseq(codes, w, nodes$nodeparents, nodes$nodetimes,
                                              mu, n))
    rr[r, 2] <- time_median(ph_fit())
    rr[r, 3] <- time_median(ph_kernel())
  }
  ll_ph <- ph_fit()
  # PML0 gives per-site log-likelihoods (scaled); its weighted sum is the fit's
  ll_k <- sum(attr(fit$data, "weight") * ph_kernel())
  phangorn:::pml.free()
  t_lik <- median(rr[, 1])
  t_ph <- median(rr[, 2])
  t_k <- median(rr[, 3])
  ll_us <- tarnvole:::likseq(codes, w, nodes$nodeparents, nodes$nodetimes, mu, n)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, sites = nrow(codes), likseq = fmt_ms(t_lik), pml.fit = fmt_ms(t_ph),
    ratio_fit = sprintf("%.1f (%.1f-%.1f)", t_ph / t_lik, min(rr[, 2] / rr[, 1]),
                        max(rr[, 2] / rr[, 1])),
    PML0 = fmt_ms(t_k),
    ratio_kernel = sprintf("%.1f (%.1f-%.1f)", t_k / t_lik, min(rr[, 3] / rr[, 1]),
                           max(rr[, 3] / rr[, 1])),
    same_loglik = isTRUE(all.equal(ll_us, ll_ph, tolerance = 1e-9)) &&
      isTRUE(all.equal(ll_us, ll_k, tolerance = 1e-9)),
    per_step_site_ns = sprintf("%.2f", 1e9 * t_lik / ((2 * n - 2) * nrow(codes))))
}
cat("\n## likseq against phangorn (median per evaluation; ratios: median and range over 5 interleaved rounds)\n\n")
print(do.call(rbind, rows), row.names = FALSE)

# likseqenv after one tip's time changes, 1000-tip coalescent tree
n <- 1000
d <- sim_data(n)
env <- model_env(d$tree, d$pat, mu)
nodes <- env$v
codes <- env$d$tipcodes
w <- env$likarrayfreq
t_full <- time_median(tarnvole:::likseq(codes, w, nodes$nodeparents,
                                        nodes$nodetimes, mu, n))
t_rebuild <- time_median(tarnvole:::likseqenv(env, (n + 1):(2 * n - 1), 1:n))
t_setup <- time_median(tarnvole:::likseqenv(env, integer(), integer()),
                       min_iterations = 200L)
tips <- sample.int(n, 100)
per_tip <- numeric(length(tips))
steps <- numeric(length(tips))
for (i in seq_along(tips)) {
  k <- tips[i]
  env$v$nodetimes[k] <- env$v$nodetimes[k] * 1.0001
  nd <- update_nodes(env, changed = k)
  steps[i] <- 2 * length(nd$resetnodes)
  per_tip[i] <- time_median(tarnvole:::likseqenv(env, nd$resetnodes, nd$startnodes),
                            min_iterations = 50L)
}
t_env <- stats::median(per_tip)
step_cost <- t_rebuild / (2 * n - 2)
cat("\n## likseqenv on a 1000-tip coalescent tree (1000 site patterns)\n\n")
cat(sprintf("likseq (whole tree):             %s\n", fmt_ms(t_full)))
cat(sprintf("likseqenv, full rebuild:         %s (%.2f x likseq)\n",
            fmt_ms(t_rebuild), t_rebuild / t_full))
cat(sprintf("likseqenv, one tip's time moved: %s median over 100 tips; %.0f x faster than likseq\n",
            fmt_ms(t_env), t_full / t_env))
budget <- stats::median(steps) * step_cost + t_setup
cat(sprintf("  median propagation steps: %.0f at the full rebuild's %.1f us a step\n",
            stats::median(steps), 1e6 * step_cost))
cat(sprintf("  set-up (both vectors empty): %s; steps + set-up: %s; measured / that: %.2f\n",
            fmt_ms(t_setup), fmt_ms(budget), t_env / budget))
