# Maximum-clade-credibility summaries of posterior samples of trees.

# Parent vectors (tips in the order of `labels`, ape's internal numbering)
# and internal node times of a list of rooted binary trees.
phylo_sample <- function(trees, labels) {
  n <- length(labels)
  m <- length(trees)
  parents <- matrix(0L, 2L * n - 1L, m)
  times <- matrix(0, n - 1L, m)
  for (j in seq_len(m)) {
    tr <- trees[[j]]
    # a valid phylo with n - 1 nodes and 2n - 2 edges is rooted and binary
    if (!inherits(tr, "phylo") || is.null(tr$edge.length) ||
        tr$Nnode != n - 1L || nrow(tr$edge) != 2L * n - 2L) {
      check_dated_tree(tr, sprintf("trees[[%d]]", j))
      stop(sprintf("`trees[[%d]]` must have the same tip labels as the first tree", j),
           call. = FALSE)
    }
    tip <- match(tr$tip.label, labels)
    if (length(tr$tip.label) != n || anyNA(tip) || anyDuplicated(tip)) {
      stop(sprintf("`trees[[%d]]` must have the same tip labels as the first tree", j),
           call. = FALSE)
    }
    # renumber tips to the label order, keep ape's internal node numbers
    map <- c(tip, (n + 1L):(2L * n - 1L))
    parents[map[tr$edge[, 2]], j] <- tr$edge[, 1]
    depth <- ape::node.depth.edgelength(tr)
    times[, j] <- depth[(n + 1L):(2L * n - 1L)]
  }
  list(parents = parents, times = times)
}

#' Maximum-clade-credibility tree of a posterior sample
#'
#' Picks the sampled tree whose clades have the highest product of posterior
#' counts (the first one on ties), and annotates each of its internal nodes
#' with the support of its clade and the mean and standard deviation of the
#' clade's node time over the sampled trees that contain it. Node times are
#' distances from the root.
#'
#' @param trees An ape `multiPhylo` (or list of `phylo`) of rooted binary
#'   trees with branch lengths and the same tip labels, matched by label.
#' @return An ape `phylo`: the chosen tree (tips in the order of the first
#'   tree's labels) with extra elements, one entry per internal node in ape's
#'   node order: `support` (number of sampled trees with the clade),
#'   `posterior` (`support / m`), `time_mean`, `time_sd` (`NaN` for a clade seen
#'   once) and `node_time` (its time in the chosen tree); plus `mcc_index`, the
#'   chosen tree's position in `trees`, and `n_trees`. Its class is
#'   `c("tarnvole_mcc", "phylo")`.
#' @seealso [plot.tarnvole_mcc()]
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(8)
#' trees <- c(base, ape::rcoal(8, tip.label = base$tip.label), base)
#' mcc <- mcc_tree(trees)
#' mcc$mcc_index
#' mcc$support
#' @export
mcc_tree <- function(trees) {
  if (inherits(trees, "phylo")) trees <- list(trees)
  # plain list access: indexing a multiPhylo object is slow
  if (inherits(trees, "multiPhylo")) trees <- unclass(ape::.uncompressTipLabel(trees))
  if (!is.list(trees) || !length(trees) || !all(vapply(trees, inherits, TRUE, "phylo"))) {
    stop("`trees` must be a multiPhylo object or a list of phylo trees", call. = FALSE)
  }
  labels <- trees[[1]]$tip.label
  n <- length(labels)
  if (n < 2L) stop("`trees` must have at least two tips", call. = FALSE)
  m <- length(trees)
  s <- phylo_sample(trees, labels)
  res <- CCphylotree(s$parents, s$times, c(n, m))
  N <- 2L * n - 1L
  block <- function(k) res[(k - 1L) * N + seq_len(N)]
  parent <- as.integer(block(1L))
  own <- block(5L)
  b <- as.integer(res[5L * N + 1L])
  # tips carry no time in the consensus: take them from the chosen tree
  chosen <- trees[[b]]
  own[match(chosen$tip.label, labels)] <-
    ape::node.depth.edgelength(chosen)[seq_len(n)]
  child <- which(parent > 0L)
  tree <- list(
    edge = cbind(parent[child], child),
    edge.length = own[child] - own[parent[child]],
    tip.label = labels,
    Nnode = n - 1L
  )
  class(tree) <- "phylo"
  tree <- ape::reorder.phylo(tree, "cladewise")
  internal <- (n + 1L):N
  tree$support <- as.integer(block(2L)[internal])
  tree$posterior <- tree$support / m
  tree$time_mean <- block(3L)[internal]
  tree$time_sd <- block(4L)[internal]
  tree$node_time <- own[internal]
  tree$mcc_index <- b
  tree$n_trees <- m
  class(tree) <- c("tarnvole_mcc", "phylo")
  tree
}

#' @export
print.tarnvole_mcc <- function(x, ...) {
  cat(sprintf("Maximum-clade-credibility tree: sampled tree %d of %d, %d tips\n",
              x$mcc_index, x$n_trees, length(x$tip.label)))
  cat(sprintf("clade posterior: median %.3f, min %.3f\n",
              stats::median(x$posterior), min(x$posterior)))
  invisible(x)
}

#' Plot a maximum-clade-credibility tree
#'
#' Draws the tree with its node times, the posterior support of each clade at
#' its node and a bar of plus and minus one standard deviation of the clade's
#' node time around the node.
#'
#' @param x A tree from [mcc_tree()].
#' @param digits Digits of the supports shown.
#' @param supports Which supports to write at the nodes: `"all"`, or
#'   `"uncertain"` for those below 1 (the default on trees of more than 50
#'   tips).
#' @param ... Passed to [ape::plot.phylo()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(8)
#' trees <- c(base, ape::rcoal(8, tip.label = base$tip.label), base)
#' plot(mcc_tree(trees))
#' @export
plot.tarnvole_mcc <- function(x, digits = 2,
                              supports = if (length(x$tip.label) > 50) "uncertain" else "all",
                              ...) {
  supports <- match.arg(supports, c("all", "uncertain"))
  tr <- x
  class(tr) <- "phylo"
  n <- length(tr$tip.label)
  ape::plot.phylo(tr, ...)
  last <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
  nodes <- (n + 1L):(2L * n - 1L)
  sd <- ifelse(is.finite(x$time_sd), x$time_sd, 0)
  # bars around the node, in the plot's time axis (distance from the root)
  xs <- last$xx[nodes]
  ys <- last$yy[nodes]
  offset <- xs - x$node_time
  graphics::segments(x$time_mean - sd + offset, ys, x$time_mean + sd + offset, ys,
                     col = grDevices::adjustcolor("steelblue", 0.6), lwd = 5)
  show <- if (supports == "all") rep(TRUE, n - 1L) else x$posterior < 1
  if (any(show)) {
    ape::nodelabels(formatC(x$posterior[show], digits = digits, format = "f"),
                    node = nodes[show], frame = "none", adj = c(1.2, -0.4), cex = 0.7)
  }
  graphics::legend("bottomleft", bty = "n", cex = 0.8,
                   legend = c("clade posterior at the node",
                              "bar: mean +/- sd of the clade's node time"),
                   lwd = c(NA, 5), pch = c("0", NA),
                   col = c("black", grDevices::adjustcolor("steelblue", 0.6)))
  invisible(x)
}

#' Maximum-clade-credibility summary of sampled transmission trees
#'
#' A transmission clade is a host together with every host it infected,
#' directly or not. Picks the sampled tree whose host clades have the highest
#' product of counts (the first on ties) and reports, for every host, its
#' infector in that tree, the support of its clade and the mean and standard
#' deviation of the time of the host at the top of that clade over the trees
#' that contain it.
#'
#' @param parents An integer matrix with one row per host and one column per
#'   sampled tree: entry `[h, j]` is the infector of host `h` in tree `j`,
#'   0 for the index case.
#' @param times A numeric matrix of the same shape: the host times (for
#'   example the infection times) in each tree.
#' @return A data frame with one row per host: `host`, `parent`, `support`,
#'   `posterior`, `time_mean`, `time_sd` and `time` (in the chosen tree), with
#'   the attribute `mcc_index`, the chosen tree's column.
#' @examples
#' parents <- cbind(c(0, 1, 1), c(0, 1, 2), c(0, 1, 1))
#' times <- cbind(c(0, 1, 2), c(0, 1.5, 2.5), c(0, 1.2, 1.8))
#' mcc_transmission(parents, times)
#' @export
mcc_transmission <- function(parents, times) {
  if (!is.matrix(parents) || !is.numeric(parents)) {
    stop("`parents` must be a numeric matrix, one column per sampled tree", call. = FALSE)
  }
  if (!is.matrix(times) || !is.numeric(times) || !identical(dim(times), dim(parents))) {
    stop("`times` must be a numeric matrix of the same shape as `parents`", call. = FALSE)
  }
  n <- nrow(parents)
  m <- ncol(parents)
  res <- CCtranstree(parents, times, c(n, m))
  block <- function(k) res[(k - 1L) * n + seq_len(n)]
  out <- data.frame(host = seq_len(n), parent = as.integer(block(1L)),
                    support = as.integer(block(2L)), posterior = block(2L) / m,
                    time_mean = block(3L), time_sd = block(4L), time = block(5L))
  if (!is.null(rownames(parents))) out$host <- rownames(parents)
  attr(out, "mcc_index") <- as.integer(res[5L * n + 1L])
  out
}
