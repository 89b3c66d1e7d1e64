# A small Metropolis sampler over the tree of a model environment, to show
# the incremental likelihood at work.

# New internal node time between the parent's and the earliest child's.
propose_time <- function(v, n) {
  k <- sample((n + 1L):(2L * n - 1L), 1L)
  kids <- which(v$nodeparents == k)
  lo <- v$nodetimes[v$nodeparents[k]]
  hi <- min(v$nodetimes[kids])
  v$nodetimes[k] <- lo + stats::runif(1) * (hi - lo)
  v
}

# Prune a node with its parent and regraft the parent on a branch outside the
# pruned subtree that starts before the node's time.
propose_spr <- function(v, n) {
  par <- v$nodeparents
  tm <- v$nodetimes
  L <- 2L * n - 1L
  top <- which(par == which(par == 0L))
  cand <- which(par > n & par <= L & par != top)
  if (!length(cand)) return(v)
  c <- cand[sample.int(length(cand), 1L)]
  p <- par[c]
  sib <- setdiff(which(par == p), c)
  par[sib] <- par[p]
  sub <- c
  repeat {
    more <- setdiff(which(par %in% sub), sub)
    if (!length(more)) break
    sub <- c(sub, more)
  }
  ok <- par > 0L & !(seq_along(par) %in% c(sub, p))
  ok[ok] <- tm[par[ok]] < tm[c]
  if (!any(ok)) return(v)
  targets <- which(ok)
  tgt <- targets[sample.int(length(targets), 1L)]
  par[p] <- par[tgt]
  par[tgt] <- p
  tm[p] <- tm[par[p]] + stats::runif(1) * (min(tm[c], tm[tgt]) - tm[par[p]])
  list(nodeparents = par, nodetimes = tm)
}

#' A small Metropolis sampler over a dated tree
#'
#' Samples node times and topologies of the tree in a model environment
#' under a flat prior with the sequence likelihood, using two moves: a new
#' time for an internal node between its parent's and its earliest child's,
#' and a subtree pruned and regrafted onto another branch. Every proposal and
#' every undo of a rejected one is an incremental update of the environment.
#' It is a demonstration of the routines, not a complete inference method.
#' A chain that starts where the likelihood is zero (`-Inf`) takes the first
#' proposal of positive likelihood and refuses the impossible ones.
#'
#' @param env A model environment from [model_env()]; it ends in the last
#'   state of the chain.
#' @param steps Number of proposals.
#' @param thin Keep every `thin`-th state.
#' @param progress Print a progress line about every two seconds.
#' @return A list: `trees` (the kept states as `phylo` trees, a `multiPhylo`),
#'   `states` (the same states in the routines' own format, which
#'   [mcc_tree()] takes without conversion: `parents`, a (2n-1) x k matrix of
#'   likelihood parents with 0 for the root, `times`, the node times, and
#'   `labels`, the tip labels),
#'   `loglik` (the log-likelihood at each kept state), `acceptance` (the
#'   proportion of accepted proposals), `evaluations` (likelihood updates made)
#'   and `seconds`.
#' @examples
#' set.seed(1)
#' tree <- ape::rcoal(10)
#' aln <- rbind(matrix(sample(c("a", "c", "g", "t"), 10 * 50, TRUE), 10))
#' rownames(aln) <- tree$tip.label
#' env <- model_env(tree, aln, mu = 1)
#' run <- tree_sampler(env, 100)
#' run$acceptance
#' @export
tree_sampler <- function(env, steps, thin = 10L, progress = interactive()) {
  if (!is.environment(env) || is.null(env$v) || !is.numeric(env$d$nsamples) ||
      length(env$d$nsamples) != 1L || is.na(env$d$nsamples)) {
    stop("`env` must be a model environment from model_env()", call. = FALSE)
  }
  whole <- function(x, lo) is.numeric(x) && length(x) == 1L && !is.na(x) && x >= lo && x == round(x)
  if (!whole(steps, 0)) stop("`steps` must be a whole number of 0 or more", call. = FALSE)
  if (!whole(thin, 1)) stop("`thin` must be a whole number of 1 or more", call. = FALSE)
  n <- as.integer(env$d$nsamples)
  if (n < 3L) stop("`env` must hold a tree of at least 3 tips", call. = FALSE)
  labels <- env$d$labels
  current <- env$logLikseq
  if (!is.numeric(current) || length(current) != 1L || is.na(current) ||
      identical(current, Inf)) {
    stop("`env$logLikseq` must hold the log-likelihood of the tree in `env` (see update_loglik())",
         call. = FALSE)
  }
  accepted <- 0L
  evaluations <- 0L
  kept <- list()
  nkeep <- steps %/% thin
  L <- 2L * n - 1L
  state_parents <- matrix(0L, L, nkeep)
  state_times <- matrix(0, L, nkeep)
  trace <- numeric(0)
  start <- last <- proc.time()[["elapsed"]]
  for (i in seq_len(steps)) {
    old <- env$v
    env$v <- if (stats::runif(1) < 0.5) propose_time(old, n) else propose_spr(old, n)
    proposed <- update_loglik(env, old_tree = old)
    evaluations <- evaluations + 1L
    # from a state of likelihood 0 (-Inf) every possible proposal is taken;
    # an impossible one (-Inf again, a difference of NaN) is refused
    gain <- proposed - current
    if (log(stats::runif(1)) < gain && !is.nan(gain)) {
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
       evaluations = evaluations, seconds = proc.time()[["elapsed"]] - start)
}
