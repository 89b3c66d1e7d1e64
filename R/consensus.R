# Maximum-clade-credibility summaries of posterior samples of phylogenetic
# trees: the sample in the routines' format, the choice of the tree, the
# annotations of its nodes and their printing and plotting.

# The flat result of the consensus routines, decoded: five blocks of one entry
# per node (parent, support, mean, spread, own value), then the chosen tree's
# 1-based number.
decode_consensus <- function(res, N) {
  block <- function(k) res[(k - 1L) * N + seq_len(N)]
  list(parent = as.integer(block(1L)), support = block(2L), mean = block(3L),
       sd = block(4L), own = block(5L), chosen = as.integer(res[5L * N + 1L]))
}

# A sample of m trees over the same n tips in the routines' format: `parents`,
# a (2n-1) x m integer matrix (tips 1..n in the order of `labels`, internal
# nodes n+1..2n-1, 0 for the root) and `depth`, the distance of every node
# from its tree's root. `offset` numbers the trees in messages.
phylo_sample <- function(trees, labels, offset = 0L) {
  n <- length(labels)
  m <- length(trees)
  N <- 2L * n - 1L
  parents <- matrix(0L, N, m)
  depth <- matrix(0, N, m)
  for (j in seq_len(m)) {
    tr <- trees[[j]]
    # a valid phylo with n - 1 nodes and 2n - 2 edges is rooted and binary
    if (!inherits(tr, "phylo") || is.null(tr$edge.length) ||
        tr$Nnode != n - 1L || nrow(tr$edge) != 2L * n - 2L) {
      check_dated_tree(tr, sprintf("trees[[%d]]", j + offset))
      stop(sprintf("`trees[[%d]]` has %d tips; the first tree has %d",
                   j + offset, length(tr$tip.label), n), call. = FALSE)
    }
    tip <- match(tr$tip.label, labels)
    if (length(tr$tip.label) != n || anyNA(tip) || anyDuplicated(tip)) {
      stop(sprintf("`trees[[%d]]` has other tip labels than the first tree (%s)", j + offset,
                   paste(utils::head(setdiff(union(tr$tip.label, labels),
                                             intersect(tr$tip.label, labels)), 3),
                         collapse = ", ")), call. = FALSE)
    }
    # renumber tips to the label order, keep ape's internal node numbers
    map <- c(tip, (n + 1L):N)
    parents[map[tr$edge[, 2]], j] <- tr$edge[, 1]
    depth[map, j] <- ape::node.depth.edgelength(tr)
  }
  list(parents = parents, depth = depth, labels = labels)
}

# The same from the states a sampler kept (see tree_sampler()): the
# likelihood nodes of each state, pass-through nodes merged into branches.
states_sample <- function(states) {
  top <- apply(states$parents == 0L, 2, which)
  depth <- states$times - states$times[cbind(top, seq_along(top))][col(states$times)]
  list(parents = states$parents, depth = depth, labels = states$labels)
}

# Leading samples to drop: a number of them, or below 1 a share (rounded down).
burnin_count <- function(burnin, m) {
  if (!is.numeric(burnin) || length(burnin) != 1L || is.na(burnin) || burnin < 0) {
    stop("`burnin` must be a number of leading samples, or a share of them below 1",
         call. = FALSE)
  }
  b <- if (burnin < 1) floor(burnin * m) else floor(burnin)
  if (b >= m) {
    stop(sprintf("`burnin` = %s leaves none of the %d samples", format(burnin), m),
         call. = FALSE)
  }
  as.integer(b)
}

# Shortest interval holding round-half-up(0.95 k) of the k sorted values, the
# lowest of equally short ones.
hpd_interval <- function(x, prob = 0.95) {
  x <- sort(x)
  k <- length(x)
  d <- max(1L, as.integer(floor(prob * k + 0.5)))
  i <- seq_len(k - d + 1L)
  j <- which.min(x[i + d - 1L] - x[i])
  c(x[j], x[j + d - 1L])
}

# Mean, median and 95% HPD interval of each row's values where `held`.
height_stats <- function(values, held) {
  t(vapply(seq_len(nrow(values)), function(k) {
    x <- values[k, held[k, ]]
    c(sum(x) / length(x), stats::median(x), hpd_interval(x))
  }, numeric(4)))
}

#' Maximum-clade-credibility tree of a posterior sample
#'
#' Picks the sampled tree whose clades have the highest product of posterior
#' counts and annotates its nodes, as the field's tree summaries do, with the
#' posterior of each clade and the mean, median and 95% HPD interval of its
#' height over the kept samples that hold the clade.
#'
#' A node's height in a sample is its time before the youngest tip of that
#' sample. The 95% HPD interval of `k` heights is the shortest interval that
#' holds `floor(0.95 k + 0.5)` of them, the lowest of equally short ones.
#'
#' **Ties.** A tree's score is the sum of the log counts of its clades, added
#' in that tree's own node order. Trees of one shape therefore hold the same
#' clades but their scores can differ in the last bits, so the first of them
#' in the sample is not always the one chosen (seen on a real posterior: kept
#' tree 155 over tree 36, 2.8e-14 apart). With `heights = "mean"` or
#' `"median"` the result has the same clades and annotations whichever sample
#' of that shape was chosen; with `"keep"` its heights are that sample's own.
#'
#' @param trees A posterior sample: an ape `multiPhylo` (or list of `phylo`)
#'   of rooted binary trees with branch lengths and the same tip labels,
#'   matched by label; or the `states` of a [tree_sampler()] run.
#' @param burnin Leading samples to drop: a number of them or, below 1, that
#'   share of them (rounded down).
#' @param heights Node heights of the returned tree: `"keep"` those of the
#'   chosen sample, `"mean"` or `"median"` those of the annotations.
#' @return An ape `phylo` of class `c("tarnvole_mcc", "phylo")`: the chosen
#'   tree (tips in the order of the first tree's labels) with
#'   * `node.label`, the clade posteriors;
#'   * `annotations`, a data frame with one row per node, tips included, keyed
#'     by ape node number: `node`, `posterior`, `height` (the mean),
#'     `height_median`, `height_hpd_lower`, `height_hpd_upper`, and the
#'     routine's `time_mean` and `time_sd` (node times measured from the root,
#'     0 for tips);
#'   * one entry per internal node in ape's node order: `support` (number of
#'     kept samples with the clade), `posterior` (`support / n_trees`),
#'     `time_mean`, `time_sd` (`NaN` for a clade seen once) and `node_time`
#'     (its time from the root in the chosen tree);
#'   * `mcc_index`, the chosen tree's position in `trees` (burn-in included),
#'     and `n_trees`, the number of kept samples.
#' @seealso [plot.tarnvole_mcc()], [write_annotated_nexus()]
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(8)
#' trees <- c(base, ape::rcoal(8, tip.label = base$tip.label), base)
#' mcc <- mcc_tree(trees, heights = "median")
#' mcc
#' mcc$annotations
#' @export
mcc_tree <- function(trees, burnin = 0, heights = c("keep", "mean", "median")) {
  heights <- match.arg(heights)
  if (inherits(trees, "tarnvole_states")) {
    offset <- burnin_count(burnin, ncol(trees$parents))
    s <- states_sample(trees)
    keep <- seq_len(ncol(s$parents)) > offset
    s$parents <- s$parents[, keep, drop = FALSE]
    s$depth <- s$depth[, keep, drop = FALSE]
  } else {
    if (inherits(trees, "phylo")) trees <- list(trees)
    # plain list access: indexing a multiPhylo object is slow
    if (inherits(trees, "multiPhylo")) trees <- unclass(ape::.uncompressTipLabel(trees))
    if (!is.list(trees) || !length(trees) || !all(vapply(trees, inherits, TRUE, "phylo"))) {
      stop("`trees` must be a multiPhylo object, a list of phylo trees or the states of tree_sampler()",
           call. = FALSE)
    }
    if (length(trees[[1]]$tip.label) < 2L) {
      stop("`trees` must have at least two tips", call. = FALSE)
    }
    offset <- burnin_count(burnin, length(trees))
    s <- phylo_sample(trees[seq_along(trees) > offset], trees[[1]]$tip.label, offset)
  }
  summarise_phylo_sample(s, heights, offset)
}

summarise_phylo_sample <- function(s, heights, offset) {
  labels <- s$labels
  n <- length(labels)
  N <- 2L * n - 1L
  m <- ncol(s$parents)
  internal <- (n + 1L):N
  res <- decode_consensus(CCphylotree(s$parents, s$depth[internal, , drop = FALSE],
                                      c(n, m)), N)
  b <- res$chosen
  # heights: time before the youngest tip of each sample
  H <- matrix(apply(s$depth[seq_len(n), , drop = FALSE], 2, max), N, m, byrow = TRUE) - s$depth
  # which of the chosen tree's clades each sample holds, and its height
  # there: the consensus of the chosen tree (values 0) and one sample gives
  # support 2 and mean h / 2 exactly at the clades they share
  held <- matrix(TRUE, N, m)
  values <- H
  zeros <- numeric(n - 1L)
  for (j in seq_len(m)) {
    pair <- decode_consensus(CCphylotree(c(s$parents[, b], s$parents[, j]),
                                         c(zeros, H[internal, j]), c(n, 2L)), N)
    shared <- pair$support[internal] == 2
    held[internal, j] <- shared
    values[internal, j] <- ifelse(shared, 2 * pair$mean[internal], NA_real_)
  }
  stats <- height_stats(values, held)
  carried <- switch(heights, keep = H[, b], mean = stats[, 1], median = stats[, 2])
  # ape numbers the root n + 1, the other internal nodes after it
  top <- which(res$parent == 0L)
  ape_of <- integer(N)
  ape_of[seq_len(n)] <- seq_len(n)
  ape_of[top] <- n + 1L
  ape_of[setdiff(internal, top)] <- n + 1L + seq_len(n - 2L)
  child <- which(res$parent > 0L)
  tree <- list(edge = cbind(ape_of[res$parent[child]], ape_of[child]),
               edge.length = carried[res$parent[child]] - carried[child],
               tip.label = labels, Nnode = n - 1L)
  class(tree) <- "phylo"
  tree <- ape::reorder.phylo(tree, "cladewise")
  node <- order(ape_of)  # the sample's node at each ape node number
  posterior <- res$support / m
  tree$node.label <- format_posterior(posterior[node[internal]])
  tree$annotations <- data.frame(
    node = seq_len(N), posterior = posterior[node], height = stats[node, 1],
    height_median = stats[node, 2], height_hpd_lower = stats[node, 3],
    height_hpd_upper = stats[node, 4], time_mean = res$mean[node],
    time_sd = res$sd[node])
  tree$support <- as.integer(res$support[node[internal]])
  tree$posterior <- posterior[node[internal]]
  tree$time_mean <- res$mean[node[internal]]
  tree$time_sd <- res$sd[node[internal]]
  tree$node_time <- s$depth[node[internal], b]
  tree$node_height <- carried[node]
  tree$mcc_index <- b + offset
  tree$n_trees <- m
  tree$heights <- heights
  tree$annotated_edges <- sorted_edges(tree)
  class(tree) <- c("tarnvole_mcc", "phylo")
  tree
}

format_posterior <- function(p) formatC(p, digits = 4, format = "fg")

sorted_edges <- function(tree) {
  e <- tree$edge
  e[order(e[, 2]), , drop = FALSE]
}

# Refuses a summary whose annotations no longer describe its nodes, as after
# ape::drop.tip() or an edit of the edges.
check_annotations <- function(x, what) {
  n <- length(x$tip.label)
  why <- NULL
  if (is.null(x$annotations) || is.null(x$annotated_edges)) {
    why <- "it carries no annotations"
  } else if (nrow(x$annotations) != n + x$Nnode) {
    why <- sprintf("its annotations describe %d nodes but it has %d (%d tips)",
                   nrow(x$annotations), n + x$Nnode, n)
  } else if (!identical(sorted_edges(x), x$annotated_edges)) {
    why <- "its edges are no longer those that the annotations describe"
  }
  if (!is.null(why)) {
    stop(sprintf("cannot %s this maximum-clade-credibility tree: %s (was it changed after mcc_tree()? summarise the trees again, or drop the class to use it as a plain phylo)",
                 what, why), call. = FALSE)
  }
  invisible(x)
}

#' @export
print.tarnvole_mcc <- function(x, ...) {
  check_annotations(x, "print")
  cat(sprintf("Maximum-clade-credibility tree: sampled tree %d, %d kept samples, %d tips\n",
              x$mcc_index, x$n_trees, length(x$tip.label)))
  cat(sprintf("node heights: %s; root height %.4g (95%% HPD %.4g to %.4g)\n",
              x$heights, x$node_height[length(x$tip.label) + 1L],
              x$annotations$height_hpd_lower[length(x$tip.label) + 1L],
              x$annotations$height_hpd_upper[length(x$tip.label) + 1L]))
  cat(sprintf("clade posterior: median %.3f, min %.3f; %d of %d clades below 1\n",
              stats::median(x$posterior), min(x$posterior), sum(x$posterior < 1),
              length(x$posterior)))
  invisible(x)
}

#' Plot a maximum-clade-credibility tree
#'
#' Draws the tree at the node heights it carries, on an axis of time before
#' the youngest tip, with a bar over the 95% HPD interval of each clade's
#' height and the clade posteriors written at the nodes.
#'
#' @param x A tree from [mcc_tree()].
#' @param digits Digits of the posteriors shown.
#' @param supports Which posteriors to write: `"uncertain"` (below 1, the
#'   default) or `"all"`.
#' @param bars Whether to draw the HPD bars.
#' @param ... Passed to [ape::plot.phylo()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(8)
#' trees <- c(base, ape::rcoal(8, tip.label = base$tip.label), base)
#' plot(mcc_tree(trees, heights = "median"))
#' @export
plot.tarnvole_mcc <- function(x, digits = 2, supports = c("uncertain", "all"),
                              bars = TRUE, ...) {
  check_annotations(x, "plot")
  supports <- match.arg(supports)
  tr <- x
  class(tr) <- "phylo"
  tr$node.label <- NULL
  n <- length(tr$tip.label)
  N <- n + tr$Nnode
  a <- x$annotations
  root_height <- x$node_height[n + 1L]
  # room on the left for the bar of the root
  lo <- min(root_height - a$height_hpd_upper, 0, na.rm = TRUE)
  hi <- max(root_height - a$height_hpd_lower, na.rm = TRUE)
  args <- list(...)
  if (is.null(args$x.lim)) {
    span <- hi - lo
    args$x.lim <- c(lo, hi + if (isFALSE(args$show.tip.label)) 0.02 * span else 0.25 * span)
  }
  do.call(ape::plot.phylo, c(list(tr), args))
  last <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
  internal <- (n + 1L):N
  ys <- last$yy[internal]
  if (bars) {
    graphics::segments(root_height - a$height_hpd_upper[internal], ys,
                       root_height - a$height_hpd_lower[internal], ys,
                       col = grDevices::adjustcolor("steelblue", 0.45), lwd = 4,
                       lend = 1)
    graphics::points(last$xx[internal], ys, pch = 19, cex = 0.4)
  }
  show <- if (supports == "all") rep(TRUE, n - 1L) else a$posterior[internal] < 1
  if (any(show)) {
    graphics::text(last$xx[internal][show], ys[show],
                   formatC(a$posterior[internal][show], digits = digits, format = "f"),
                   adj = c(1.15, -0.45), cex = 0.7)
  }
  # axis of time before the youngest tip, in the tree's own units
  at <- pretty(c(0, root_height - lo))
  at <- at[at <= root_height - lo]
  graphics::axis(1, at = root_height - at, labels = at)
  graphics::mtext("height (time before the youngest tip)", side = 1, line = 2.5, cex = 0.8)
  graphics::legend("topleft", bty = "n", cex = 0.75,
                   legend = c(if (bars) "95% HPD interval of the node height",
                              if (any(show)) sprintf("numbers: clade posterior%s",
                                                     if (supports == "all") "" else " (below 1)")),
                   lwd = c(if (bars) 4, if (any(show)) NA),
                   col = c(if (bars) grDevices::adjustcolor("steelblue", 0.45),
                           if (any(show)) NA))
  invisible(x)
}
