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
  t_lik <- time_median(tarnvole:::likseq(codes, w, nodes$nodeparents,
                                         nodes$nodetimes, mu, n))
  # phangorn, on its own patterns of the same alignment: the cheapest
  # re-evaluation of an existing fit
  fit <- pml(d$subst, d$dat)
  # pml.fit works on buffers that pml.init allocates and pml.free releases
  phangorn:::pml.init(fit$data, k = 1L)
  t_ph <- time_median(phangorn:::pml.fit(fit$tree, fit$data, bf = fit$bf,
                                         Q = fit$Q, k = 1, eig = fit$eig))
  ll_ph <- phangorn:::pml.fit(fit$tree, fit$data, bf = fit$bf, Q = fit$Q,
                              k = 1, eig = fit$eig)
  phangorn:::pml.free()
  ll_us <- tarnvole:::likseq(codes, w, nodes$nodeparents, nodes$nodetimes, mu, n)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, sites = nrow(codes), likseq = fmt_ms(t_lik), phangorn = fmt_ms(t_ph),
    ratio = sprintf("%.1f", t_ph / t_lik),
    same_loglik = isTRUE(all.equal(ll_us, ll_ph, tolerance = 1e-9)),
    per_step_site_ns = sprintf("%.2f", 1e9 * t_lik / ((2 * n - 2) * nrow(codes))))
}
cat("\n## likseq against phangorn (median per evaluation)\n\n")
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
