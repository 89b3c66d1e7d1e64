# One sampler step as a user's sampler takes it: update_loglik(env, changed
# = k) after node k's time moved, against the routine (likseqenv) given the
# same node sets, on a 200-tip coalescent tree with 1,000 simulated sites.
# Both are timed on the same 50 random nodes, interleaved, over 5 rounds,
# and must give the same log-likelihood. Run from the repository root,
# pinned to one core:
#   taskset -c 1 Rscript bench/sampler_step.R
source("bench/_init.R")
set.seed(3)
n <- 200
tr <- rcoal(n)
tr$edge.length <- tr$edge.length / max(node.depth.edgelength(tr)) * 0.6
dat <- simSeq(tr, l = 1000)
env <- model_env(tr, dat, mu = 1)
ks <- sample(length(env$v$nodeparents) - 1L, 50)
rounds <- 5
ratio <- user <- routine <- numeric(rounds)
for (r in seq_len(rounds)) {
  tu <- tr_ <- numeric(length(ks))
  for (i in seq_along(ks)) {
    k <- ks[i]
    env$v$nodetimes[k] <- env$v$nodetimes[k] * (1 + 1e-4 * (-1)^r)
    nd <- update_nodes(env, changed = k)
    a <- update_loglik(env, changed = k)
    b <- tarnvole:::likseqenv(env, nd$resetnodes, nd$startnodes)
    stopifnot(identical(a, b))
    tu[i] <- time_median(update_loglik(env, changed = k), 50L)
    tr_[i] <- time_median(tarnvole:::likseqenv(env, nd$resetnodes, nd$startnodes), 50L)
  }
  user[r] <- median(tu)
  routine[r] <- median(tr_)
  ratio[r] <- median(tu / tr_)
}
cat(sprintf("one step at %d tips, %d site patterns: update_loglik %.1f us, likseqenv alone %.1f us (medians)\n",
            n, nrow(env$d$tipcodes), 1e6 * median(user), 1e6 * median(routine)))
cat(sprintf("  update_loglik / routine: %.2f (range over rounds %.2f-%.2f)\n",
            median(ratio), min(ratio), max(ratio)))
