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
# from its tree's root, with the `levels` of sample_levels(). The trees are
# handled together, one level of nodes of all of them at a time. `offset`
# numbers the trees in messages.
phylo_sample <- function(trees, labels, offset = 0L, shared = FALSE) {
  n <- length(labels)
  m <- length(trees)
  N <- 2L * n - 1L
  E <- N - 1L
  # trees of `labels` in their order (all of them when `shared`) keep their
  # numbering; the others are checked and renumbered
  same <- vapply(trees, function(tr) {
    !is.null(tr$edge.length) && identical(tr$Nnode, n - 1L) &&
      identical(dim(tr$edge), c(E, 2L)) && (shared || identical(tr$tip.label, labels))
  }, TRUE)
  for (j in which(!same)) {
    if (shared) trees[[j]]$tip.label <- labels
    trees[[j]] <- relabel_tips(trees[[j]], labels, j + offset)
  }
  edges <- array(unlist(lapply(trees, `[[`, "edge"), use.names = FALSE), c(E, 2L, m))
  off <- rep((seq_len(m) - 1L) * N, each = E)
  at <- as.vector(edges[, 2L, ]) + off  # each edge's child in the matrix
  pe <- as.vector(edges[, 1L, ])  # each edge's parent
  parents <- matrix(0L, N, m)
  parents[at] <- pe
  branch <- matrix(0, N, m)
  branch[at] <- as.double(unlist(lapply(trees, `[[`, "edge.length"), use.names = FALSE))
  up <- integer(N * m)
  up[at] <- pe + off
  lv <- sample_levels(up, at, n, N, m, "trees")
  depth <- matrix(0, N, m)
  for (k in seq_along(lv$levels)[-1]) {  # parents before children
    v <- lv$levels[[k]]
    depth[v] <- depth[lv$up[v]] + branch[v]
  }
  list(parents = parents, depth = depth, labels = labels, levels = lv)
}

# One tree whose tips are not in the order of `labels`: checked, and its tips
# renumbered to that order.
relabel_tips <- function(tr, labels, j) {
  n <- length(labels)
  if (!inherits(tr, "phylo") || is.null(tr$edge.length) ||
      tr$Nnode != n - 1L || nrow(tr$edge) != 2L * n - 2L) {
    check_dated_tree(tr, sprintf("trees[[%d]]", j))
    stop(sprintf("`trees[[%d]]` has %d tips; the first tree has %d",
                 j, length(tr$tip.label), n), call. = FALSE)
  }
  tip <- match(tr$tip.label, labels)
  if (length(tr$tip.label) != n || anyNA(tip) || anyDuplicated(tip)) {
    odd <- setdiff(union(tr$tip.label, labels), intersect(tr$tip.label, labels))
    stop(sprintf("`trees[[%d]]` has other tip labels than the first tree (%s)", j,
                 paste(utils::head(odd, 3), collapse = ", ")), call. = FALSE)
  }
  map <- c(tip, (n + 1L):(2L * n - 1L))
  tr$edge[] <- map[tr$edge]
  tr$tip.label <- labels
  tr
}

# The nodes of all m trees of N nodes (tips 1..n) as indices into their
# parent matrix, from `up`, each node's parent's index (0 for a root), and
# `child`, the indices of the nodes that have a parent: `left`
# and `right`, the two children of each internal node; `levels`, the nodes
# of all trees at each distance from their root, the roots first, and
# `inner`, the internal nodes among them.
sample_levels <- function(up, child, n, N, m, arg) {
  kids <- matrix(tabulate(up[child], N * m), N, m)
  if (length(child) != m * (N - 1L) || any(kids[seq_len(n), ] != 0L) ||
      any(kids[-seq_len(n), ] != 2L)) {
    stop(sprintf("`%s` must hold rooted binary trees", arg), call. = FALSE)
  }
  # of a parent's two children the assignment keeps the last: that is the
  # left one, the other the right one
  left <- right <- integer(N * m)
  left[up[child]] <- child
  other <- child[left[up[child]] != child]
  right[up[other]] <- other
  levels <- list(which(up == 0L))
  inner <- list()
  repeat {
    f <- levels[[length(levels)]]
    f <- f[left[f] > 0L]
    if (!length(f)) break
    inner[[length(inner) + 1L]] <- f
    levels[[length(levels) + 1L]] <- c(left[f], right[f])
  }
  list(up = up, left = left, right = right, levels = levels, inner = inner)
}

# For each internal node of each tree (rows n+1..2n-1 of the matrix), a key
# of the run of positions that its tips fill in `pos`, or NA when they fill
# none. With `pos` an order in which every clade of one tree is a run, a node
# holds that clade exactly when it has the clade's key. A node's k tips have
# distinct positions from their smallest, lo, on; their sum is the least
# possible, k lo + k (k - 1) / 2, exactly when they are lo, ..., lo + k - 1.
clade_runs <- function(parents, lv, pos) {
  n <- length(pos)
  N <- nrow(parents)
  m <- ncol(parents)
  lo <- size <- matrix(0L, N, m)
  total <- matrix(0, N, m)
  lo[seq_len(n), ] <- pos
  total[seq_len(n), ] <- pos
  size[seq_len(n), ] <- 1L
  for (v in rev(lv$inner)) {  # children before parents
    a <- lv$left[v]
    b <- lv$right[v]
    lo[v] <- pmin.int(lo[a], lo[b])
    total[v] <- total[a] + total[b]
    size[v] <- size[a] + size[b]
  }
  inner <- -seq_len(n)
  lo <- lo[inner, , drop = FALSE]
  k <- size[inner, , drop = FALSE]
  key <- lo * (n + 1) + k  # a double: lo * (n + 1) can pass the int range
  key[total[inner, , drop = FALSE] != k * (lo + (k - 1) / 2)] <- NA
  key
}

# The same from the states a sampler kept (see tree_sampler()): the
# likelihood nodes of each state, pass-through nodes merged into branches.
states_sample <- function(states) {
  n <- length(states$labels)
  top <- apply(states$parents == 0L, 2, which)
  depth <- states$times - states$times[cbind(top, seq_along(top))][col(states$times)]
  p <- states$parents
  up <- p + rep((seq_len(ncol(p)) - 1L) * nrow(p), each = nrow(p))
  up[p <= 0L] <- 0L
  list(parents = p, depth = depth, labels = states$labels,
       levels = sample_levels(up, which(up > 0L), n, nrow(p), ncol(p), "trees$parents"))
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

# The tips of a tree (parent vector, 0 for the root) in depth-first order,
# in which the tips of every clade come one after another.
dfs_tips <- function(parent, n) {
  kids <- split(seq_along(parent), factor(parent, levels = seq_along(parent)))
  out <- integer(n)
  k <- 0L
  stack <- which(parent == 0L)
  while (length(stack)) {
    v <- stack[length(stack)]
    stack <- stack[-length(stack)]
    if (v <= n) {
      k <- k + 1L
      out[k] <- v
    } else {
      stack <- c(stack, kids[[v]])
    }
  }
  out
}

# Mean, median and 95% HPD interval of the values of each of `R` groups
# (`rows` gives each value's group), all groups at once: one sort by group
# and value, then index arithmetic.
height_stats <- function(rows, x, R, prob = 0.95) {
  o <- order(rows, x, method = "radix")
  rows <- rows[o]
  x <- x[o]
  k <- tabulate(rows, R)
  stopifnot(all(k > 0L))
  start <- cumsum(k) - k  # before each group's first value
  mean <- vapply(seq_along(k), function(g) sum(x[start[g] + seq_len(k[g])]), 0) / k
  h <- (k + 1L) %/% 2L
  median <- ifelse(k %% 2L == 1L, x[start + h], (x[start + h] + x[start + h + 1L]) / 2)
  # the 95% HPD interval: the shortest window of round-half-up(0.95 k) of
  # the k sorted values, the lowest of equally short ones; every start
  # within each group is tried
  d <- pmax(1L, as.integer(floor(prob * k + 0.5)))
  nw <- k - d + 1L
  wrow <- rep(seq_along(k), nw)
  wi <- sequence(nw) + start[wrow]  # index of each window's first value
  width <- x[wi + d[wrow] - 1L] - x[wi]
  ow <- order(wrow, width, wi, method = "radix")
  best <- wi[ow[!duplicated(wrow[ow])]]
  cbind(mean, median, x[best], x[best + d - 1L])
}

#' Maximum-clade-credibility tree of a posterior sample
#'
#' Picks the sampled tree whose clades have the highest product of posterior
#' counts and annotates its nodes, as the field's tree summaries do, with the
#' posterior of each clade and the mean, median and 95\% HPD interval of its
#' height over the kept samples that hold the clade.
#'
#' A node's height in a sample is its time before the youngest tip of that
#' sample. The 95\% HPD interval of `k` heights is the shortest interval that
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
    keep <- seq_len(ncol(trees$parents)) > offset
    trees$parents <- trees$parents[, keep, drop = FALSE]
    trees$times <- trees$times[, keep, drop = FALSE]
    s <- states_sample(trees)
  } else {
    if (inherits(trees, "phylo")) trees <- list(trees)
    # a compressed multiPhylo keeps one set of tip labels for all its trees
    shared <- attr(trees, "TipLabel")
    # plain list access: indexing a multiPhylo object is slow
    if (inherits(trees, "multiPhylo")) trees <- unclass(trees)
    if (!is.list(trees) || !length(trees) || !all(vapply(trees, inherits, TRUE, "phylo"))) {
      stop("`trees` must be a multiPhylo object, a list of phylo trees or the states of tree_sampler()",
           call. = FALSE)
    }
    labels <- if (is.null(shared)) trees[[1]]$tip.label else shared
    if (length(labels) < 2L) {
      stop("`trees` must have at least two tips", call. = FALSE)
    }
    offset <- burnin_count(burnin, length(trees))
    s <- phylo_sample(trees[seq_along(trees) > offset], labels, offset, !is.null(shared))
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
  tips <- s$depth[seq_len(n), , drop = FALSE]
  youngest <- tips[cbind(max.col(t(tips), "first"), seq_len(m))]
  H <- rep(youngest, each = N) - s$depth
  # which of the chosen tree's clades each sample holds: in a tip order of
  # the chosen tree each of its clades is a run of positions, and a node holds
  # it exactly when its tips have the run's ends and its length
  pos <- integer(n)
  pos[dfs_tips(res$parent, n)] <- seq_len(n)
  key <- clade_runs(s$parents, s$levels, pos)
  # each held clade: the chosen tree's node (row) and the height there
  hit <- match(key, key[, b])
  found <- which(!is.na(hit))
  inner_heights <- H[internal, , drop = FALSE]
  # tips whose height never varies (all of them on ultrametric trees) need
  # no sort
  tip_h <- H[seq_len(n), , drop = FALSE]
  varies <- which(rowSums(tip_h != tip_h[, 1L]) > 0L)
  rows <- c(rep(seq_along(varies), m), hit[found] + length(varies))
  vals <- c(tip_h[varies, , drop = FALSE], inner_heights[found])
  stats <- matrix(NA_real_, N, 4L)
  stats[seq_len(n), ] <- tip_h[, 1L]
  stats[c(varies, internal), ] <- height_stats(rows, vals, length(varies) + n - 1L)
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
#' the youngest tip, with a bar over the 95\% HPD interval of each clade's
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
    # rounded down, so that a clade below 1 never reads as 1
    shown <- floor(a$posterior[internal][show] * 10^digits) / 10^digits
    graphics::text(last$xx[internal][show], ys[show],
                   formatC(shown, digits = digits, format = "f"),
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
