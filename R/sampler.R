# A small Metropolis-Hastings sampler over the tree of a model environment,
# to show the incremental likelihood at work. Its target: the likelihood
# times a flat prior on the topology and the internal node times, every node
# after its parent and every internal node after a bound `oldest`, held as
# the time of the pass-through root node above the top. The bound makes the
# prior proper: without it the likelihood tends to a positive constant as
# the root grows older, and the posterior has no finite mass.
#
# Each move returns the proposed tree and the log of its Hastings ratio.

# New time for an internal node, uniform between its parent's and its
# earliest child's: the interval does not depend on the node's own time, so
# the move is its own reverse with the same density (ratio 1). The top's
# parent is the root node at the bound, so the top moves freely above it.
propose_time <- function(v, n) {
  k <- sample((n + 1L):(2L * n - 1L), 1L)
  kids <- which(v$nodeparents == k)
  lo <- v$nodetimes[v$nodeparents[k]]
  hi <- min(v$nodetimes[kids])
  v$nodetimes[k] <- lo + stats::runif(1) * (hi - lo)
  list(v = v, log_hastings = 0)
}

# Prune a node c (any node but the top, 2n - 2 choices) with its parent p,
# joining p's other child to p's parent, and hang p again on a branch of the
# pruned tree that starts before c's time (the branch it left among them),
# at a time uniform on the part of that branch before c. When p was the top,
# its other child becomes the top; hung above the top, p becomes the top.
# The reverse move prunes the same c from the same pruned tree and hangs p
# on the branch it left: the choice of c and of the branch have the same
# probabilities both ways, and the ratio is that of the two time intervals,
# the forward one over the reverse one.
propose_spr <- function(v, n) {
  par <- v$nodeparents
  tm <- v$nodetimes
  L <- 2L * n - 1L
  cand <- which(par > n & par <= L)
  c <- cand[sample.int(length(cand), 1L)]
  p <- par[c]
  sib <- setdiff(which(par == p), c)
  back <- c(tm[par[p]], min(tm[c], tm[sib]))  # where p sits now, for the reverse
  par[sib] <- par[p]
  sub <- c
  repeat {
    more <- setdiff(which(par %in% sub), sub)
    if (!length(more)) break
    sub <- c(sub, more)
  }
  ok <- par > 0L & !(seq_along(par) %in% c(sub, p))
  ok[ok] <- tm[par[ok]] < tm[c]
  targets <- which(ok)  # never empty: p's other child is one
  tgt <- targets[sample.int(length(targets), 1L)]
  lo <- tm[par[tgt]]
  hi <- min(tm[c], tm[tgt])
  par[p] <- par[tgt]
  par[tgt] <- p
  tm[p] <- lo + stats::runif(1) * (hi - lo)
  list(v = list(nodeparents = par, nodetimes = tm),
       log_hastings = log(hi - lo) - log(back[2L] - back[1L]))
}

#' A small Metropolis-Hastings sampler over a dated tree
#'
#' Samples the topology and the internal node times of the tree in a model
#' environment from their posterior under the sequence likelihood and a flat
#' prior, using two moves: a new time for an internal node between its
#' parent's and its earliest child's, and a subtree pruned and regrafted onto
#' another branch (with its Hastings ratio). Every proposal and every undo of
#' a rejected one is an incremental update of the environment. The tip times
#' stay fixed. It is a demonstration of the routines, not an inference
#' method of its own: [infer_outbreak()] is the package's sampler.
#'
#' The prior is flat on the topologies and node times of trees whose
#' internal nodes all lie after `oldest` (and each node after its parent).
#' The bound is part of the model: without one the posterior would be
#' improper, since the Jukes-Cantor likelihood tends to a positive constant as
#' the branches above the top grow, so a flat prior on the root's age gives
#' the posterior no finite mass. Within the bound the top (the tips' most
#' recent common ancestor) moves freely, older or younger. The bound is held
#' as the time of the environment's pass-through root node.
#'
#' A chain that starts where the likelihood is zero (`-Inf`) takes the first
#' proposal of positive likelihood and refuses the impossible ones.
#'
#' @param env A model environment from [model_env()] of a tree whose only
#'   pass-through node is the root above its top (as [model_env()] makes from
#'   an ape tree); it ends in the last state of the chain, with its root
#'   node's time set to `oldest`.
#' @param steps Number of proposals.
#' @param thin Keep every `thin`-th state.
#' @param progress Print a progress line about every two seconds.
#' @param oldest The earliest time any internal node may take, on the time
#'   scale of `env$v$nodetimes`; earlier than the top's time in `env`.
#'   `NULL` (the default): the top's time less the tree's height (the time
#'   from the top to the latest tip), so that the root may become up to
#'   twice as old.
#' @return A list: `trees` (the kept states as `phylo` trees, a `multiPhylo`),
#'   `states` (the same states in the routines' own format, which
#'   [mcc_tree()] takes without conversion: `parents`, a (2n-1) x k matrix of
#'   likelihood parents with 0 for the root, `times`, the node times, and
#'   `labels`, the tip labels),
#'   `loglik` (the log-likelihood at each kept state), `acceptance` (the
#'   proportion of accepted proposals), `evaluations` (likelihood updates made),
#'   `oldest` and `seconds`.
#' @examples
#' set.seed(1)
#' tree <- ape::rcoal(10)
#' aln <- rbind(matrix(sample(c("a", "c", "g", "t"), 10 * 50, TRUE), 10))
#' rownames(aln) <- tree$tip.label
#' env <- model_env(tree, aln, mu = 1)
#' run <- tree_sampler(env, 100)
#' run$acceptance
#' @export
tree_sampler <- function(env, steps, thin = 10L, progress = interactive(), oldest = NULL) {
  if (!is.environment(env) || is.null(env$v) || !is.numeric(env$d$nsamples) ||
      length(env$d$nsamples) != 1L || is.na(env$d$nsamples)) {
    stop("`env` must be a model environment from model_env()", call. = FALSE)
  }
  whole <- function(x, lo) is.numeric(x) && length(x) == 1L && !is.na(x) && x >= lo && x == round(x)
  if (!whole(steps, 0)) stop("`steps` must be a whole number of 0 or more", call. = FALSE)
  if (!whole(thin, 1)) stop("`thin` must be a whole number of 1 or more", call. = FALSE)
  n <- as.integer(env$d$nsamples)
  if (n < 3L) stop("`env` must hold a tree of at least 3 tips", call. = FALSE)
  L <- 2L * n - 1L
  par <- env$v$nodeparents
  tm <- env$v$nodetimes
  root <- L + 1L
  if (length(par) != root || length(tm) != root || !isTRUE(par[root] == 0) ||
      sum(par == root) != 1L || any(par[-root] < 1 | par[-root] > root)) {
    stop("`env` must hold a tree whose only pass-through node is the root above its top, as model_env() makes from an ape tree",
         call. = FALSE)
  }
  top <- which(par == root)
  if (is.null(oldest)) oldest <- tm[top] - (max(tm[seq_len(n)]) - tm[top])
  if (!is.numeric(oldest) || length(oldest) != 1L || !is.finite(oldest) || oldest >= tm[top]) {
    stop(sprintf("`oldest` must be one number before the time of the tree's top in `env` (%s), not %s",
                 format(tm[top]), shown(oldest)), call. = FALSE)
  }
  labels <- env$d$labels
  current <- env$logLikseq
  if (!is.numeric(current) || length(current) != 1L || is.na(current) ||
      identical(current, Inf)) {
    stop("`env$logLikseq` must hold the log-likelihood of the tree in `env` (see update_loglik())",
         call. = FALSE)
  }
  # the bound as the root node's time (the likelihood does not read it)
  env$v$nodetimes[root] <- oldest
  accepted <- 0L
  evaluations <- 0L
  kept <- list()
  nkeep <- steps %/% thin
  state_parents <- matrix(0L, L, nkeep)
  state_times <- matrix(0, L, nkeep)
  trace <- numeric(0)
  start <- last <- proc.time()[["elapsed"]]
  for (i in seq_len(steps)) {
    old <- env$v
    move <- if (stats::runif(1) < 0.5) propose_time(old, n) else propose_spr(old, n)
    env$v <- move$v
    proposed <- update_loglik(env, old_tree = old)
    evaluations <- evaluations + 1L
    # from a state of likelihood 0 (-Inf) every possible proposal is taken;
    # an impossible one (-Inf again, a difference of NaN) is refused
    gain <- proposed - current + move$log_hastings
    if (!is.nan(gain) && log(stats::runif(1)) < gain) {
      current <- proposed
      accepted <- accepted + 1L
    } else {
      new <- env$v
      env$v <- old
      update_loglik(env, old_tree = new)
      evaluations <- evaluations + 1L
    }
    if (i %% thin == 0L) {
      k <- i %/% thin
      kept[[k]] <- nodes_to_phylo(env$v$nodeparents, env$v$nodetimes, labels)
      state_parents[, k] <- lik_structure(env$v$nodeparents, env$v$nodetimes, n)$lparent
      state_times[, k] <- env$v$nodetimes[seq_len(L)]
      trace <- c(trace, current)
    }
    now <- proc.time()[["elapsed"]]
    if (progress && now - last > 2) {
      message(sprintf("step %d of %d, acceptance %.3f, log-likelihood %.2f",
                      i, steps, accepted / i, current))
      last <- now
    }
  }
  class(kept) <- "multiPhylo"
  states <- structure(list(parents = state_parents, times = state_times, labels = labels),
                      class = "tarnvole_states")
  list(trees = kept, states = states, loglik = trace, acceptance = accepted / steps,
       evaluations = evaluations, oldest = oldest, seconds = proc.time()[["elapsed"]] - start)
}
