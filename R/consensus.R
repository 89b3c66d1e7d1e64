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

# A posterior sample in the routines' format, as read_trees() returns it: m
# trees over the same n tips (N = 2n - 1 nodes, tips 1..n in the order of
# `labels`, internal nodes n+1..N), with `parents` (N x m integer, 0 for the
# root), `times` ((n - 1) x m, the depths of the internal nodes below the
# root, as the consensus routine takes them) and `tip_times` (n x m, the
# depths of the tips); `offset` leading samples were dropped before them.
#
# Internal nodes are numbered by their clades alone: by the lowest tip below
# them, and of two nodes with the same lowest tip the larger clade first. So
# trees of one shape have the same column of `parents` (the routine scores
# them alike, and the first of them wins a tie), and every internal node has
# a lower number than its children, so that one pass over the node numbers
# walks all trees of a chunk parents first, or backwards children first.
new_phylo_sample <- function(parents, times, tip_times, labels, offset) {
  structure(list(parents = parents, times = times, tip_times = tip_times,
                 labels = labels, offset = as.integer(offset)), class = "tarnvole_sample")
}

# Trees per chunk of the conversion: about 200,000 nodes, so that each step's
# vectors are long enough to pay for R's overhead and its temporaries stay
# small. The option tarnvole.chunk_trees sets it (the tests use small chunks).
chunk_trees <- function(n) {
  getOption("tarnvole.chunk_trees", max(20L, 200000L %/% (2L * n - 1L)))
}

# Binds the chunks of a sample converted one after another (lists of the
# matrices of sample_chunk()), one matrix at a time, so that no more than
# one matrix is held twice.
bind_chunks <- function(chunks, labels, offset) {
  out <- list()
  for (what in c("parents", "times", "tip_times")) {
    out[[what]] <- do.call(cbind, lapply(chunks, `[[`, what))
    for (i in seq_along(chunks)) chunks[[i]][[what]] <- NULL
  }
  new_phylo_sample(out$parents, out$times, out$tip_times, labels, offset)
}

# Trees in the routines' format, from their parents (N x k, each tree in its
# own numbering of the internal nodes, tips in the order of the labels, 0 for
# the root) and either `len`, each node's branch length (N x k, the root's
# not read), or `depth`, each node's depth (N x k). `shape` (one entry per
# tree, numbering the columns of `parents`) lets trees of one shape share
# one column, worked out once: checks, numbering and walk order; only the
# depths are worked out tree by tree. Tree j is named by `what(j)`.
sample_chunk <- function(parents, n, what, len = NULL, depth = NULL,
                         shape = seq_len(ncol(parents)), child = NULL) {
  N <- 2L * n - 1L
  k <- length(shape)
  s <- shape_numbers(parents, n, function(j) what(match(j, shape)))
  # each tree's values by node moved to its shape's numbering by clades
  offs <- rep((seq_len(k) - 1L) * N, each = N)
  cp <- s$parents[, shape, drop = FALSE]
  if (is.null(depth)) {
    x <- numeric(N * k)
    if (is.null(child)) {
      at <- s$map[, shape, drop = FALSE]
      dim(at) <- NULL  # (plain vectors: a two-column matrix would index by pairs)
      x[at + offs] <- len
    } else {
      # lengths by edge, `child` (E x shapes) the edges' children
      i <- child[, shape, drop = FALSE] + rep((shape - 1L) * N, each = nrow(child))
      dim(i) <- NULL
      x[s$map[i] + rep((seq_len(k) - 1L) * N, each = nrow(child))] <- len
    }
    depth <- numeric(N * k)
    # parents first: the root at 0, then each node its parent's depth plus
    # its branch (added as ape adds them)
    o <- (seq_len(k) - 1L) * N
    for (v in seq_len(n - 2L) + n + 1L) {
      i <- v + o
      depth[i] <- depth[cp[v, ] + o] + x[i]
    }
    tips <- seq_len(n)
    tip <- depth[cp[tips, , drop = FALSE] + rep(o, each = n)] + x[rep(tips, k) + rep(o, each = n)]
  } else {
    at <- s$map[, shape, drop = FALSE]
    dim(at) <- NULL
    x <- numeric(N * k)
    x[at + offs] <- depth
    depth <- x
    tip <- depth[rep(seq_len(n), k) + rep((seq_len(k) - 1L) * N, each = n)]
  }
  dim(depth) <- c(N, k)
  list(parents = cp, times = depth[-seq_len(n), , drop = FALSE],
       tip_times = matrix(tip, n, k))
}

# The numbering by clades of k trees (parents in an N x k matrix, each in its
# own numbering): checks that each is rooted and binary (naming tree j by
# `refuse(j)`), and gives `parents` (N x k) in the numbering of
# new_phylo_sample() and `map`, each node's number there (N x k).
shape_numbers <- function(p, n, what) {
  N <- 2L * n - 1L
  k <- ncol(p)
  not_binary <- function(j) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(j), n), call. = FALSE)
  }
  tree_of <- function(i) (i - 1L) %/% N + 1L
  offs <- (seq_len(k) - 1L) * N
  if (min(p) < 0L || max(p) > N) not_binary(tree_of(which(p < 0L | p > N)[1L]))
  # two children for every internal node and none for a tip: with 2n - 2
  # parent links, that leaves one node without a parent in each tree
  pg <- p + rep(offs, each = N)  # the parent's place among all nodes
  pg[p == 0L] <- 0L
  kids <- tabulate(pg, N * k)
  two <- rep(c(integer(n), rep(2L, n - 1L)), k)
  if (!identical(kids, two)) not_binary(tree_of(which(kids != two)[1L]))
  # parents first: every internal node below a lower-numbered one, as ape
  # numbers them (the root is then n + 1); other trees are renumbered by
  # levels, where a cycle of parent links is refused
  inner <- (n + 1L):N
  map <- matrix(seq_len(N), N, k)
  late <- which(colSums(p[inner, , drop = FALSE] >= inner) > 0L)
  if (length(late)) {
    map[, late] <- level_numbers(p[, late, drop = FALSE], n, function(j) not_binary(late[j]))
    p <- renumber(p, map)
    pg <- p + rep(offs, each = N)
    pg[p == 0L] <- 0L
  }
  dim(pg) <- c(N, k)
  # the lowest tip below every node and its number of tips, children first
  # (tips written from the highest down, so the lowest is written last)
  tp <- pg[seq_len(n), , drop = FALSE]
  low <- rep(N, N * k)
  low[tp[n:1, ]] <- rep(n:1, k)
  size <- tabulate(tp, N * k)
  if (n > 2L) {
    for (v in N:(n + 2L)) {
      up <- pg[v, ]
      at <- v + offs
      low[up] <- pmin(low[up], low[at])
      size[up] <- size[up] + size[at]
    }
  }
  # internal nodes numbered by their clades, tree by tree: by the lowest tip
  # below them, then the larger clade first
  dim(low) <- dim(size) <- c(N, k)
  key <- low[inner, , drop = FALSE] * (n + 1) - size[inner, , drop = FALSE] +
    rep((seq_len(k) - 1) * (n + 1)^2, each = n - 1L)
  rank <- integer((n - 1L) * k)
  rank[order(key, method = "radix")] <- rep(seq_len(n - 1L), k)
  clade <- matrix(seq_len(N), N, k)
  clade[inner, ] <- n + rank
  i <- map + rep(offs, each = N)
  dim(i) <- NULL
  list(parents = renumber(p, clade), map = matrix(clade[i], N))
}

# Parent vectors (N x k) with each tree's nodes renumbered by `map` (N x k:
# the new number of each node).
renumber <- function(p, map) {
  N <- nrow(p)
  offs <- rep((seq_len(ncol(p)) - 1L) * N, each = N)
  out <- integer(length(p))
  i <- map + offs
  dim(i) <- NULL
  out[i] <- c(0L, map)[(p + offs) * (p > 0L) + 1L]
  dim(out) <- dim(p)
  out
}

# For trees (parents in an N x k matrix, internal nodes in any order) the
# number of each node once the internal nodes are put in level order: by the
# number of links up to the root (found by pointer jumping), then by their
# own number. A cycle of parent links is refused through `refuse(j)`.
level_numbers <- function(p, n, refuse) {
  N <- nrow(p)
  k <- ncol(p)
  offs <- rep((seq_len(k) - 1L) * N, each = N)
  up <- (p + offs) * (p > 0L)
  # after t rounds `a` is the ancestor 2^t links up (0 past the root) and
  # `lvl` the links to it
  lvl <- as.integer(up > 0L)
  a <- up
  for (t in seq_len(ceiling(log2(N)) + 1L)) {
    has <- which(a > 0L)
    if (!length(has)) break
    lvl[has] <- lvl[has] + lvl[a[has]]
    a[has] <- a[a[has]]
  }
  if (any(a > 0L)) refuse((which(a > 0L)[1L] - 1L) %/% N + 1L)
  inner <- rep((n + 1L):N, k) + rep((seq_len(k) - 1L) * N, each = n - 1L)
  o <- order(rep(seq_len(k), each = n - 1L), lvl[inner], method = "radix")
  map <- rep(seq_len(N), k)
  map[inner[o]] <- rep((n + 1L):N, k)
  map
}

# A list of phylo trees (tips already checked against `labels` where
# `shared`) in the routines' format, `chunk_trees()` trees at a time.
# `offset` numbers the trees in messages.
phylo_sample <- function(trees, labels, offset = 0L, shared = FALSE) {
  n <- length(labels)
  m <- length(trees)
  N <- 2L * n - 1L
  if (as.double(N) * m > .Machine$integer.max) {
    stop(sprintf("%d trees of %d tips are more nodes than R can number", m, n), call. = FALSE)
  }
  parents <- matrix(0L, N, m)
  times <- matrix(0, n - 1L, m)
  tip_times <- matrix(0, n, m)
  size <- chunk_trees(n)
  for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% size)) {
    what <- function(j) sprintf("`trees[[%d]]`", cols[j] + offset)
    x <- phylo_chunk(trees[cols], labels, shared, what)
    s <- sample_chunk(x$parents, n, what, len = x$len, shape = x$shape, child = x$child)
    parents[, cols] <- s$parents
    times[, cols] <- s$times
    tip_times[, cols] <- s$tip_times
  }
  new_phylo_sample(parents, times, tip_times, labels, offset)
}

# A list of k phylo trees: `shape`, one number for each distinct edge
# matrix; for the first tree of each shape `parents` (N x shapes, numbered
# parents first, tips in the order of `labels`) and `child`, the children of
# its edges in that numbering (E x shapes); `len`, each tree's branch
# lengths in its edges' order (E x k). Tree j is named by `what(j)`.
phylo_chunk <- function(trees, labels, shared, what) {
  n <- length(labels)
  k <- length(trees)
  N <- 2L * n - 1L
  E <- N - 1L
  edge <- lapply(trees, `[[`, "edge")
  len <- lapply(trees, `[[`, "edge.length")
  # trees of `labels` in their order (all of them when `shared`) keep their
  # numbering; the others are checked and renumbered
  same <- lengths(edge) == 2L * E & lengths(len) == E &
    vapply(lapply(trees, `[[`, "Nnode"), identical, NA, n - 1L)
  dims <- lapply(edge, dim)
  same <- same & lengths(dims) == 2L
  same[same] <- vapply(dims[same], `[`, 0L, 2L) == 2L  # E x 2, E known from the length
  if (!shared) same <- same & vapply(lapply(trees, `[[`, "tip.label"), identical, NA, labels)
  for (j in which(!same)) {
    tr <- trees[[j]]
    if (shared) tr$tip.label <- labels
    tr <- relabel_tips(tr, labels, what(j))
    edge[[j]] <- tr$edge
    len[[j]] <- tr$edge.length
  }
  l <- as.double(unlist(len, use.names = FALSE))
  if (anyNA(l) || min(l) < 0) {
    j <- (which(is.na(l) | l < 0)[1L] - 1L) %/% E + 1L
    stop(sprintf("%s has missing or negative branch lengths", what(j)), call. = FALSE)
  }
  num <- which(!vapply(edge, is.integer, NA))
  edge[num] <- lapply(edge[num], as_node_numbers, "trees")
  shape <- same_shapes(edge)
  first <- match(seq_len(max(shape)), shape)  # the first tree of each shape
  # (trees of one shape have one edge matrix: checked and numbered once)
  u <- length(first)
  e <- unlist(edge[first], use.names = FALSE)
  dim(e) <- c(2L * E, u)
  not_binary <- function(j) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(j), n), call. = FALSE)
  }
  if (min(e) < 1L || max(e) > N) {
    not_binary(first[(which(e < 1L | e > N)[1L] - 1L) %/% (2L * E) + 1L])
  }
  pa <- e[seq_len(E), , drop = FALSE]
  ch <- e[E + seq_len(E), , drop = FALSE]
  twice <- duplicated(as.vector(ch + rep((seq_len(u) - 1L) * N, each = E)))
  if (any(twice)) not_binary(first[(which(twice)[1L] - 1L) %/% E + 1L])
  # ape numbers a tree's internal nodes parents first, in the order its
  # cladewise edges reach them. A tree whose edges ape keeps in postorder (as
  # after its tree moves) is numbered in the order its edges reach them read
  # from the last, parents first as well; sample_chunk() puts any other tree
  # in level order.
  parents <- integer(N * u)
  parents[ch + rep((seq_len(u) - 1L) * N, each = E)] <- pa
  dim(parents) <- c(N, u)
  number <- matrix(seq_len(N), N, u)
  inner <- (n + 1L):N
  late <- which(colSums(parents[inner, , drop = FALSE] >= inner) > 0L)
  if (length(late)) {
    map <- reach_numbers(pa[E:1, late, drop = FALSE], ch[E:1, late, drop = FALSE], n)
    number[, late] <- map
    parents <- renumber(parents, number)
  }
  # each shape's children in its numbering
  i <- ch + rep((seq_len(u) - 1L) * N, each = E)
  dim(i) <- NULL
  child <- matrix(number[i], E)
  list(parents = parents, child = child, len = matrix(l, E), shape = shape)
}

# For trees whose edges (parents `pa` and children `ch`, E x k) come parents
# first, the number of each node once the internal nodes are numbered in the
# order the edges reach them, the root n + 1 (N x k); a tree for which that
# is not a numbering parents first keeps its own.
reach_numbers <- function(pa, ch, n) {
  N <- 2L * n - 1L
  E <- N - 1L
  k <- ncol(pa)
  is_int <- ch > n
  rank <- matrix(cumsum(is_int), E)
  rank <- rank - rep(c(0L, rank[E, -k]), each = E)
  offs <- rep((seq_len(k) - 1L) * N, each = E)
  map <- matrix(seq_len(N), N, k)
  map[as.vector(ch + offs)[is_int]] <- n + 1L + rank[is_int]
  map[pa[1L, ] + (seq_len(k) - 1L) * N] <- n + 1L  # the first edge leaves the root
  # kept where that is no permutation, or not parents first
  perm <- colSums(matrix(tabulate(as.vector(map) + rep((seq_len(k) - 1L) * N, each = N), N * k), N) == 1L) == N
  first <- colSums(matrix(map[as.vector(pa) + offs] >= map[as.vector(ch) + offs] & is_int, E)) == 0L
  map[, !(perm & first)] <- seq_len(N)
  map
}

# The shape of each of a list of edge matrices (integer, of one length):
# equal matrices get one number, numbered by first occurrence. A key from a
# few entries of each matrix proposes the earlier matrix it may equal, and
# identical() decides; a matrix that equals none it was proposed gets a
# number of its own (so a clash of keys costs only sharing).
same_shapes <- function(edge) {
  len <- length(edge[[1L]])
  at <- unique(as.integer(round(seq(1, len, length.out = min(len, 32L)))))
  picks <- vapply(edge, `[`, integer(length(at)), at)
  key <- colSums(picks * (1 + 1 / (at + 0.5)))
  shape <- match(key, key)
  later <- which(shape != seq_along(shape))
  ok <- mapply(identical, edge[later], edge[shape[later]], USE.NAMES = FALSE)
  shape[later[!ok]] <- later[!ok]
  match(shape, unique(shape))
}

as_node_numbers <- function(e, arg) {
  k <- suppressWarnings(as.integer(e))
  if (anyNA(k) || any(k != e)) {
    stop(sprintf("`%s` must hold rooted binary trees: node numbers must be whole numbers",
                 arg), call. = FALSE)
  }
  k
}

# One tree whose tips are not in the order of `labels`: checked, and its tips
# renumbered to that order. `what` names it in messages.
relabel_tips <- function(tr, labels, what) {
  n <- length(labels)
  if (!inherits(tr, "phylo") || is.null(tr$edge.length) ||
      tr$Nnode != n - 1L || nrow(tr$edge) != 2L * n - 2L) {
    check_dated_tree(tr, gsub("`", "", what, fixed = TRUE))
    stop(sprintf("%s has %d tips; the first tree has %d",
                 what, length(tr$tip.label), n), call. = FALSE)
  }
  tip <- match(tr$tip.label, labels)
  if (length(tr$tip.label) != n || anyNA(tip) || anyDuplicated(tip)) {
    odd <- setdiff(union(tr$tip.label, labels), intersect(tr$tip.label, labels))
    stop(sprintf("%s has other tip labels than the first tree (%s)", what,
                 paste(utils::head(odd, 3), collapse = ", ")), call. = FALSE)
  }
  map <- c(tip, (n + 1L):(2L * n - 1L))
  tr$edge[] <- map[tr$edge]
  tr$tip.label <- labels
  tr
}

# The same from the states a sampler kept (see tree_sampler()): the
# likelihood nodes of each state, pass-through nodes merged into branches.
states_sample <- function(states, offset) {
  p <- states$parents
  n <- length(states$labels)
  N <- 2L * n - 1L
  m <- ncol(p)
  if (!is.matrix(p) || nrow(p) != N || !identical(dim(states$times), dim(p))) {
    stop(sprintf("`trees$parents` and `trees$times` must be %d x m matrices", N), call. = FALSE)
  }
  if (!is.integer(p)) p <- as_node_numbers(p, "trees$parents")
  root <- which(p == 0L)
  # depths from each state's root (the first root of a column that has two
  # is refused below)
  top <- root[!duplicated((root - 1L) %/% N)]
  t0 <- numeric(m)
  t0[(top - 1L) %/% N + 1L] <- states$times[top]
  s <- sample_chunk(p, n, function(j) sprintf("`trees$parents[, %d]`", j),
                    depth = states$times - rep(t0, each = N))
  new_phylo_sample(s$parents, s$times, s$tip_times, states$labels, offset)
}

check_burnin <- function(burnin) {
  if (!is.numeric(burnin) || length(burnin) != 1L || is.na(burnin) || burnin < 0) {
    stop("`burnin` must be a number of leading samples, or a share of them below 1",
         call. = FALSE)
  }
}

# Leading samples to drop: a number of them, or below 1 a share (rounded down).
burnin_count <- function(burnin, m) {
  check_burnin(burnin)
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
  x <- x[order(rows, x, method = "radix")]
  k <- tabulate(rows, R)
  stopifnot(all(k > 0L))
  start <- cumsum(k) - k  # before each group's first value
  group <- structure(rep.int(seq_len(R), k), levels = as.character(seq_len(R)), class = "factor")
  mean <- as.vector(rowsum(x, group, reorder = FALSE)) / k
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
#' **Ties.** Among the samples of the best shape (the same clades) the first
#' in the sample is the maximum-clade-credibility tree, for every choice of
#' `heights`: its heights are the ones `"keep"` returns and `mcc_index` is
#' its number. Samples of one shape are scored alike (their clades are summed
#' in one order), so no rounding of the sum can prefer a later one. Between
#' shapes of equal score the first to occur wins as well.
#'
#' @param trees A posterior sample: the path of a trees file (NEXUS, with or
#'   without a translate block, or Newick, one tree after another; gzip,
#'   bzip2 or xz compressed or not), read as [read_trees()] reads it; an ape
#'   `multiPhylo` (or list of `phylo`) of rooted binary trees with branch
#'   lengths and the same tip labels, matched by label; a sample from
#'   [read_trees()]; or the `states` of a [tree_sampler()] run.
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
#'   * `mcc_index`, the chosen tree's position in `trees` or in the file
#'     (burn-in included), the first sample of the chosen shape, and
#'     `n_trees`, the number of kept samples.
#' @seealso [read_trees()], [plot.tarnvole_mcc()], [write_annotated_nexus()]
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
  if (is.character(trees)) {
    s <- read_trees(trees, burnin)
  } else if (inherits(trees, "tarnvole_sample")) {
    s <- drop_leading(trees, burnin)
  } else if (inherits(trees, "tarnvole_states")) {
    offset <- burnin_count(burnin, ncol(trees$parents))
    keep <- seq_len(ncol(trees$parents)) > offset
    trees$parents <- trees$parents[, keep, drop = FALSE]
    trees$times <- trees$times[, keep, drop = FALSE]
    s <- states_sample(trees, offset)
  } else {
    if (inherits(trees, "phylo")) trees <- list(trees)
    # a compressed multiPhylo keeps one set of tip labels for all its trees
    shared <- attr(trees, "TipLabel")
    # plain list access: indexing a multiPhylo object is slow
    if (inherits(trees, "multiPhylo")) trees <- unclass(trees)
    if (!is.list(trees) || !length(trees) || !all(vapply(trees, inherits, TRUE, "phylo"))) {
      stop("`trees` must be a trees file, a multiPhylo object, a list of phylo trees, a sample from read_trees() or the states of tree_sampler()",
           call. = FALSE)
    }
    labels <- if (is.null(shared)) trees[[1]]$tip.label else shared
    if (length(labels) < 2L) {
      stop("`trees` must have at least two tips", call. = FALSE)
    }
    offset <- burnin_count(burnin, length(trees))
    s <- phylo_sample(trees[seq_along(trees) > offset], labels, offset, !is.null(shared))
  }
  summarise_phylo_sample(s, heights)
}

# A sample from read_trees() without its `burnin` leading samples.
drop_leading <- function(s, burnin) {
  b <- burnin_count(burnin, ncol(s$parents))
  if (b == 0L) return(s)
  keep <- seq_len(ncol(s$parents)) > b
  new_phylo_sample(s$parents[, keep, drop = FALSE], s$times[, keep, drop = FALSE],
                   s$tip_times[, keep, drop = FALSE], s$labels, s$offset + b)
}

# Which of the chosen tree's clades each internal node of each tree holds.
# In a tip order of the chosen tree (`pos`, each tip's place) every one of
# its clades is a run of places, so a node holds one of them exactly when its
# tips' places span as many places as it has tips, and that run is the
# clade's. `parents`: N x k, in the routines' numbering (children after
# parents). Returns, for the internal nodes (n + 1..N of each tree in turn),
# the run each holds as a key, first place times (n + 1) plus the count, or
# NA for a node whose tips are not a run.
run_keys <- function(parents, pos, n) {
  N <- 2L * n - 1L
  k <- ncol(parents)
  offs <- (seq_len(k) - 1L) * N
  pg <- parents + rep(offs, each = N)
  lo <- rep(c(pos, rep(n + 1L, n - 1L)), k)
  hi <- rep(c(pos, integer(n - 1L)), k)
  count <- rep(c(rep(1L, n), integer(n - 1L)), k)
  # the tips, children first: a node has at most two tip children
  tp <- pg[seq_len(n), , drop = FALSE]
  tpos <- pos[row(tp)]
  first <- !duplicated(as.vector(tp))
  lo[tp[first]] <- tpos[first]
  hi[tp[first]] <- tpos[first]
  up <- tp[!first]
  lo[up] <- pmin(lo[up], tpos[!first])
  hi[up] <- pmax(hi[up], tpos[!first])
  count <- count + tabulate(tp, N * k)
  if (n > 2L) {
    for (v in N:(n + 2L)) {
      up <- pg[v, ]
      lo[up] <- pmin(lo[up], lo[v + offs])
      hi[up] <- pmax(hi[up], hi[v + offs])
      count[up] <- count[up] + count[v + offs]
    }
  }
  inner <- rep((n + 1L):N, k) + rep(offs, each = n - 1L)
  key <- lo[inner] * (n + 1) + count[inner]
  key[hi[inner] - lo[inner] + 1L != count[inner]] <- NA
  key
}

# The shape of each column of parents (N x m): equal columns get one number,
# numbered by first occurrence. A weighted sum of each column proposes the
# earlier column it may equal, and identical() decides.
column_shapes <- function(p) {
  m <- ncol(p)
  w <- 1 + 1 / (seq_len(nrow(p)) + 0.5)
  key <- numeric(m)
  for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% chunk_trees((nrow(p) + 1L) %/% 2L))) {
    key[cols] <- colSums(p[, cols, drop = FALSE] * w)
  }
  shape <- match(key, key)
  later <- which(shape != seq_len(m))
  same <- vapply(later, function(j) identical(p[, j], p[, shape[j]]), NA)
  shape[later[!same]] <- later[!same]
  match(shape, unique(shape))
}

# Mean, median and HPD interval of the heights of the tips, a block of tips
# at a time; tips whose height never varies (all of them on trees of one
# date) need no sort.
tip_height_stats <- function(tip_times, youngest) {
  n <- nrow(tip_times)
  m <- ncol(tip_times)
  stats <- matrix(NA_real_, n, 4L)
  per <- max(1L, 200000L %/% m)
  for (tips in split(seq_len(n), (seq_len(n) - 1L) %/% per)) {
    h <- rep(youngest, each = length(tips)) - tip_times[tips, , drop = FALSE]
    varies <- rowSums(h != h[, 1L]) > 0
    stats[tips[!varies], ] <- h[!varies, 1L]
    if (any(varies)) {
      stats[tips[varies], ] <- height_stats(rep(seq_len(sum(varies)), m),
                                            h[varies, , drop = FALSE], sum(varies))
    }
  }
  stats
}

summarise_phylo_sample <- function(s, heights) {
  labels <- s$labels
  n <- length(labels)
  N <- 2L * n - 1L
  m <- ncol(s$parents)
  internal <- (n + 1L):N
  # the temporaries of the conversion are collected before the routine
  # copies the sample (on large samples, where a collection costs little
  # beside the summary)
  if (as.double(N) * m > 1e7) invisible(gc(verbose = FALSE))
  res <- decode_consensus(CCphylotree(s$parents, s$times, c(n, m)), N)
  b <- res$chosen
  # heights: time before the youngest tip of each sample
  youngest <- vapply(seq_len(m), function(j) max(s$tip_times[, j]), 0)
  stats <- matrix(NA_real_, N, 4L)
  stats[seq_len(n), ] <- tip_height_stats(s$tip_times, youngest)
  # held[i, j]: the row of `times` whose node holds the clade of the chosen
  # tree's node n + i in sample j, 0 where it holds none
  pos <- integer(n)
  pos[dfs_tips(res$parent, n)] <- seq_len(n)
  key <- run_keys(matrix(res$parent), pos, n)
  # (samples of one shape have one column of parents: looked up once)
  shape <- column_shapes(s$parents)
  first <- which(!duplicated(shape))
  held <- matrix(0L, n - 1L, length(first))
  for (cols in split(seq_along(first), (seq_along(first) - 1L) %/% chunk_trees(n))) {
    row <- match(run_keys(s$parents[, first[cols], drop = FALSE], pos, n), key)
    at <- which(!is.na(row))
    held[cbind(row[at], cols[(at - 1L) %/% (n - 1L) + 1L])] <- (at - 1L) %% (n - 1L) + 1L
  }
  held <- held[, shape, drop = FALSE]
  # the heights of each clade where it is held, a block of clades at a time
  per <- max(1L, 200000L %/% m)
  for (rows in split(seq_len(n - 1L), (seq_len(n - 1L) - 1L) %/% per)) {
    h <- held[rows, , drop = FALSE]
    at <- which(h > 0L)
    j <- (at - 1L) %/% length(rows) + 1L
    vals <- youngest[j] - s$times[(j - 1L) * (n - 1L) + h[at]]
    stats[n + rows, ] <- height_stats((at - 1L) %% length(rows) + 1L, vals, length(rows))
  }
  db <- c(s$tip_times[, b], s$times[, b])  # the chosen tree's depths
  carried <- switch(heights, keep = youngest[b] - db, mean = stats[, 1],
                    median = stats[, 2])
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
  tree$node_time <- db[node[internal]]
  tree$node_height <- carried[node]
  tree$mcc_index <- b + s$offset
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
