# update_loglik(env, old_tree = old) after one internal node's time moved,
# the step that the examples teach, against a full recomputation of the same
# tree (seq_loglik() on the parent vector, and update_loglik(changed = "all")
# on the environment), against update_loglik(changed = k) given the node,
# and against the previous build's path for the same step (both trees read
# whole, as update_nodes() did before): 150 tips, 300 simulated sites, rate
# 2. 50 random nodes each round, the five timed one after another on each,
# 5 rounds; every value is checked against the full recomputation. A subtree
# move (update_loglik(old_tree =) on the general path) is timed too. Run
# from the repository root, pinned to one core:
#   taskset -c 1 Rscript bench/update_old_tree.R
source("bench/_init.R")
set.seed(1)
n <- 150
mu <- 2
truth <- rcoal(n)
subst <- truth
subst$edge.length <- truth$edge.length * 0.75 * mu
pat <- alignment_patterns(as.character(simSeq(subst, l = 300)))
env <- model_env(truth, pat, mu)
nodes <- sample((n + 2L):(2L * n - 1L), 50)  # internal nodes; the top keeps its time
rounds <- 5
cols <- c("old_tree", "previous", "changed", "seq_loglik", "all")
res <- matrix(NA_real_, rounds, 5, dimnames = list(NULL, cols))
# the previous build's update_loglik(old_tree =): both trees read whole
previous <- function(env, old) {
  nd <- tarnvole:::general_nodes(env, old, NULL)
  tarnvole:::likseqenv(env, nd$resetnodes, nd$startnodes)
}
for (r in seq_len(rounds)) {
  per <- matrix(NA_real_, length(nodes), 5)
  for (i in seq_along(nodes)) {
    k <- nodes[i]
    old <- env$v
    # a new time between the parent's and the earliest child's, as the
    # sampler's time move draws it
    kids <- which(old$nodeparents == k)
    lo <- old$nodetimes[old$nodeparents[k]]
    hi <- min(old$nodetimes[kids])
    env$v$nodetimes[k] <- lo + runif(1) * (hi - lo)
    new <- env$v
    full <- seq_loglik(new$nodeparents, pat, mu, times = new$nodetimes)
    stopifnot(identical(update_loglik(env, old_tree = old), full))
    # back and forth: each call rebuilds the same nodes
    per[i, 1] <- time_median({
      env$v <- old; update_loglik(env, old_tree = new)
      env$v <- new; update_loglik(env, old_tree = old)
    }, 50L) / 2
    per[i, 2] <- time_median({
      env$v <- old; previous(env, new)
      env$v <- new; previous(env, old)
    }, 50L) / 2
    stopifnot(identical(env$logLikseq, full))
    per[i, 3] <- time_median({
      env$v <- old; update_loglik(env, changed = k)
      env$v <- new; update_loglik(env, changed = k)
    }, 50L) / 2
    per[i, 4] <- time_median(seq_loglik(env$v$nodeparents, pat, mu, times = env$v$nodetimes), 50L)
    per[i, 5] <- time_median(update_loglik(env, changed = "all"), 50L)
    stopifnot(identical(env$logLikseq, full))
  }
  res[r, ] <- apply(per, 2, median)
}
ratio <- res[, "old_tree"] / res[, "seq_loglik"]
ratio_all <- res[, "old_tree"] / res[, "all"]
cat(sprintf("%d tips, %d site patterns, one node's time moved; medians over %d nodes, %d rounds\n",
            n, nrow(pat$codes), length(nodes), rounds))
for (j in colnames(res)) {
  cat(sprintf("  %-10s %6.1f us (rounds %.1f-%.1f)\n", j, 1e6 * median(res[, j]),
              1e6 * min(res[, j]), 1e6 * max(res[, j])))
}
cat(sprintf("old_tree / seq_loglik: %.2f (rounds %.2f-%.2f)\n", median(ratio), min(ratio), max(ratio)))
rp <- res[, "previous"] / res[, "seq_loglik"]
cat(sprintf("previous build's path / seq_loglik: %.2f (rounds %.2f-%.2f)\n", median(rp), min(rp), max(rp)))
cat(sprintf("old_tree / changed = \"all\": %.2f (rounds %.2f-%.2f)\n", median(ratio_all),
            min(ratio_all), max(ratio_all)))

# a subtree move: the general comparison of the two trees
spr <- numeric(rounds)
for (r in seq_len(rounds)) {
  t <- numeric(20)
  for (i in 1:20) {
    old <- env$v
    new <- tarnvole:::propose_spr(old, n)$v  # (the move also returns its log Hastings ratio)
    env$v <- new
    stopifnot(identical(update_loglik(env, old_tree = old),
                        seq_loglik(new$nodeparents, pat, mu, times = new$nodetimes)))
    t[i] <- time_median({
      env$v <- old; update_loglik(env, old_tree = new)
      env$v <- new; update_loglik(env, old_tree = old)
    }, 50L) / 2
  }
  spr[r] <- median(t) / res[r, "seq_loglik"]
}
cat(sprintf("subtree move, old_tree / seq_loglik: %.2f (rounds %.2f-%.2f)\n", median(spr),
            min(spr), max(spr)))
