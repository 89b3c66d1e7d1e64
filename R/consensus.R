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

# A sample of m trees over the same n tips (N = 2n - 1 nodes, E = N - 1
# edges each, tips 1..n in the order of `labels`, internal nodes n+1..N):
# the routine's inputs, `parents` (N x m, 0 for the root) and `times` (the
# depths of the internal nodes, (n - 1) x m); `shapes`, the distinct edge
# matrices of the sample (see sample_shapes()) with `shape`, each tree's;
# and `chunks`, the trees walked in chunks by walk_depths(), each with its
# trees' numbers (`cols`) and `node_depth`. Posterior samples repeat their
# trees' shapes, so everything but the depths is worked out once a shape.
# `offset` numbers the trees in messages.
phylo_sample <- function(trees, labels, offset = 0L, shared = FALSE) {
  n <- length(labels)
  m <- length(trees)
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
    tr <- relabel_tips(tr, labels, j + offset)
    edge[[j]] <- tr$edge
    len[[j]] <- tr$edge.length
  }
  num <- which(!vapply(edge, is.integer, NA))
  edge[num] <- lapply(edge[num], as_node_numbers, "trees")
  shape <- same_shapes(edge)
  first <- match(seq_len(max(shape)), shape)  # the first tree of each shape
  e <- unlist(edge[first], use.names = FALSE)
  dim(e) <- c(2L * E, length(first))
  shapes <- sample_shapes(e, n, function(i) sprintf("`trees[[%d]]`", first[i] + offset))
  # in chunks of trees, so that the walk's temporaries stay small (large
  # vectors cost fresh pages and garbage collections)
  chunks <- split(seq_len(m), (seq_len(m) - 1L) %/% chunk_trees(n) + 1L)
  times <- matrix(0, n - 1L, m)
  walks <- vector("list", length(chunks))
  for (i in seq_along(chunks)) {
    cols <- chunks[[i]]
    l <- as.double(unlist(len[cols], use.names = FALSE))
    if (anyNA(l) || min(l) < 0) {
      j <- cols[(which(is.na(l) | l < 0)[1L] - 1L) %/% E + 1L]
      stop(sprintf("`trees[[%d]]` has missing or negative branch lengths", j + offset),
           call. = FALSE)
    }
    dim(l) <- c(E, length(cols))
    d <- walk_depths(shapes, shape[cols], l, n)
    times[, cols] <- d$times
    walks[[i]] <- list(cols = cols, node_depth = d$node_depth)
  }
  list(parents = shapes$parents[, shape, drop = FALSE], times = times, shapes = shapes,
       shape = shape, chunks = walks)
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
  # numbered by first occurrence
  match(shape, unique(shape))
}

# Trees per chunk of the walk: at least 500, so that each step's vectors are
# long enough to pay for R's overhead, and about 200,000 nodes. The option
# tarnvole.chunk_trees sets it (the tests use small chunks).
chunk_trees <- function(n) {
  getOption("tarnvole.chunk_trees", max(500L, 200000L %/% (2L * n - 1L)))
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

# Checks that every tree of `e` (a 2E x k matrix of ape edge matrices:
# parents in rows 1..E, children in rows E+1..2E) is rooted and binary, and
# puts each tree's edges in an order with parents first: ape's cladewise
# order is taken as it is, ape's postorder is walked backwards, any other
# order is put in level order. A node that is the child of two edges, an
# internal node without exactly two children or a tip with children is
# refused, naming the tree by `what(j)`. Returns `edges` (k x 2E: row j the
# reordered edges of tree j, parents then children), `moved` (1 for a tree
# walked backwards, 2 for one put in level order, 0 for the others) with
# `order` (E x k: for a tree put in level order, its edge at each place of
# `edges`), both NULL when no tree was reordered, `parents` (N x k) and
# `ends`: one vector per edge
# end over the k trees, entry (v - 1) k + j of node v of tree j, so that the
# i-th edges of all trees touch nearby entries (`ends[[i]]` the parents of
# the i-th edges, `ends[[E + i]]` their children; a list, so that the walks
# take them without copying).
sample_shapes <- function(e, n, what) {
  N <- 2L * n - 1L
  E <- N - 1L
  m <- ncol(e)
  if (as.double(N) * m > .Machine$integer.max) {
    stop(sprintf("%d trees of %d tips are more nodes than R can number", m, n), call. = FALSE)
  }
  not_binary <- function(j) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(j), n), call. = FALSE)
  }
  tree_of <- function(k, per) (k - 1L) %/% per + 1L
  if (min(e) < 1L || max(e) > N) not_binary(tree_of(which(e < 1L | e > N)[1L], 2L * E))
  pe <- e[seq_len(E), , drop = FALSE]
  if (min(pe) <= n) not_binary(tree_of(which(pe <= n)[1L], E))
  offs <- rep((seq_len(m) - 1L) * N, each = E)
  cg <- e[E + seq_len(E), , drop = FALSE] + offs
  parents <- integer(N * m)
  parents[cg] <- pe
  # a child of two edges leaves two nodes without a parent
  if (sum(parents > 0L) != E * m) {
    dup <- cg[duplicated(as.vector(cg))][1L]
    not_binary(tree_of(dup, N))
  }
  pg <- pe + offs
  kids <- tabulate(pg, N * m)
  if (max(kids) > 2L) not_binary(tree_of(which.max(kids), N))
  # the edge of each node (0 for the root) comes before the edges below it
  inc <- integer(N * m)
  inc[cg] <- seq_len(E)
  up <- inc[pg]
  late <- up >= seq_len(E)
  order <- NULL
  if (any(late)) {
    late <- which(colSums(matrix(late, E)) > 0)
    order <- matrix(seq_len(E), E, m)
    moved <- integer(m)  # 1: walked backwards, 2: level order
    # backwards: the edge of each node after the edges below it
    back <- matrix(up, E)[, late, drop = FALSE]
    back <- colSums(back > 0L & back <= seq_len(E)) == 0
    flip <- late[back]
    if (length(flip)) {
      e[, flip] <- e[c(E:1, (2L * E):(E + 1L)), flip, drop = FALSE]
      moved[flip] <- 1L
    }
    other <- late[!back]
    if (length(other)) {
      lv <- parents_first(e[, other, drop = FALSE], n, function(j) not_binary(other[j]))
      e[, other] <- lv$edges
      order[, other] <- (lv$order - 1L) %% E + 1L
      moved[other] <- 2L
    }
  }
  dim(parents) <- c(N, m)
  te <- t(e)
  tree <- seq_len(m) - m
  list(edges = te, order = order, moved = if (!is.null(order)) moved, parents = parents,
       ends = lapply(seq_len(2L * E), function(i) te[, i] * m + tree))
}

# Node depths of the trees of one chunk, of shapes `shape` (in `shapes`,
# from sample_shapes()) with branch lengths `len` (E x mc, in each tree's
# own edge order): walked edge by edge, the i-th edge of every tree in one
# step, parents first, so that a node's depth is its parent's plus its
# branch, added as ape adds them. Returns the depths node by node (entry
# (v - 1) mc + j of node v of tree j) and as with_depth() gives them.
walk_depths <- function(shapes, shape, len, n) {
  E <- 2L * n - 2L
  mc <- length(shape)
  if (!is.null(shapes$order)) {
    # the trees' lengths in the order their shape's edges were put in
    how <- shapes$moved[shape]
    back <- which(how == 1L)
    if (length(back)) len[, back] <- len[E:1, back, drop = FALSE]
    re <- which(how == 2L)
    if (length(re)) {
      # c(): a two-column index matrix would be read as (row, column) pairs
      len[, re] <- len[c(shapes$order[, shape[re], drop = FALSE]) + rep((re - 1L) * E, each = E)]
    }
  }
  len <- t(len)
  # entry (v - 1) mc + j of each edge end of each tree j, one row per tree
  at <- shapes$edges[shape, , drop = FALSE] * mc + (seq_len(mc) - mc)
  d <- numeric((2L * n - 1L) * mc)
  for (i in seq_len(E)) d[at[, E + i]] <- d[at[, i]] + len[, i]
  with_depth(d, n, mc)
}

# The edges of k trees (a 2E x k matrix as in phylo_sample()) in level order:
# each tree's edges sorted by the number of edges between their child and the
# root, found by pointer jumping; `order` permutes the E x k edge values the
# same way. A cycle of parent links is refused through `refuse(j)`.
parents_first <- function(e, n, refuse) {
  N <- 2L * n - 1L
  E <- N - 1L
  k <- ncol(e)
  offs <- rep((seq_len(k) - 1L) * N, each = E)
  pa <- e[seq_len(E), , drop = FALSE]
  ch <- e[E + seq_len(E), , drop = FALSE]
  cg <- ch + offs
  up <- integer(N * k)
  up[cg] <- pa + offs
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
  o <- order(rep(seq_len(k), each = E), lvl[cg], method = "radix")
  e[seq_len(E), ] <- pa[o]
  e[E + seq_len(E), ] <- ch[o]
  list(edges = e, order = o)
}

# For every node of every tree, what identifies its set of tips among the
# clades of one tree whose tips fill runs of `pos` (positions 1..n): a
# complex number, the sum of positions times (n + 1) plus their count, and
# the sum of their squares. Of all sets of k distinct positions with one sum,
# the run lo..lo+k-1 alone has the least sum of squares, so a node holds the
# clade of such a run exactly when its key equals the run's. The sums are
# whole numbers below 2^53 for any n up to 200,000, so exact in any order;
# the edges are walked last to first, children before parents. Entries are
# node by node, as in sample_shapes().
clade_runs <- function(ends, pos, m) {
  n <- length(pos)
  E <- 2L * n - 2L
  if (n > 200000L) stop("clade summaries take trees of at most 200,000 tips", call. = FALSE)
  key <- complex((2L * n - 1L) * m)
  key[seq_len(n * m)] <- rep(complex(real = pos * (n + 1) + 1, imaginary = as.double(pos)^2),
                             each = m)
  for (i in E:1) {
    p <- ends[[i]]
    key[p] <- key[p] + key[ends[[E + i]]]
  }
  key
}

# The same from the states a sampler kept (see tree_sampler()): the
# likelihood nodes of each state, pass-through nodes merged into branches.
states_sample <- function(states) {
  p <- states$parents
  n <- length(states$labels)
  N <- 2L * n - 1L
  E <- N - 1L
  m <- ncol(p)
  what <- function(j) sprintf("`trees$parents[, %d]`", j)
  if (!is.matrix(p) || nrow(p) != N || !identical(dim(states$times), dim(p))) {
    stop(sprintf("`trees$parents` and `trees$times` must be %d x m matrices", N), call. = FALSE)
  }
  if (!is.integer(p)) p <- as_node_numbers(p, "trees$parents")
  nz <- which(p > 0L)
  count <- tabulate((nz - 1L) %/% N + 1L, m)
  if (any(count != E)) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(which(count != E)[1L]), n),
         call. = FALSE)
  }
  e <- matrix(0L, 2L * E, m)
  e[seq_len(E), ] <- p[nz]
  e[E + seq_len(E), ] <- (nz - 1L) %% N + 1L
  e <- parents_first(e, n, function(j) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(j), n), call. = FALSE)
  })$edges
  # each state a shape of its own
  shapes <- sample_shapes(e, n, what)
  top <- shapes$edges[, 1L] + (seq_len(m) - 1L) * N  # each tree's root
  d <- with_depth(as.vector(t(states$times - states$times[top][col(states$times)])), n, m)
  list(parents = shapes$parents, times = d$times, shapes = shapes, shape = seq_len(m),
       chunks = list(list(cols = seq_len(m), node_depth = d$node_depth)))
}

# The depths node by node (`node_depth`) and those of the internal nodes tree
# by tree, as the consensus routine takes them (`times`).
with_depth <- function(d, n, m) {
  list(node_depth = d, times = t(matrix(d[(n * m + 1L):((2L * n - 1L) * m)], m)))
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
  x <- x[order(rows, x, method = "radix")]
  k <- tabulate(rows, R)
  stopifnot(all(k > 0L))
  start <- cumsum(k) - k  # before each group's first value
  group <- structure(rep.int(seq_len(R), k), levels = as.character(seq_len(R)), class = "factor")
  mean <- vapply(split(x, group), sum, 0, USE.NAMES = FALSE) / k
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
#'   matched by label; the `states` of a [tree_sampler()] run; or a fit of
#'   [infer_outbreak()] (or its `states`), whose infection nodes are merged
#'   into the branches they sit on.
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
  trees <- as_tree_states(trees)  # an outbreak fit's phylogenies
  if (inherits(trees, "tarnvole_states")) {
    offset <- burnin_count(burnin, ncol(trees$parents))
    keep <- seq_len(ncol(trees$parents)) > offset
    trees$parents <- trees$parents[, keep, drop = FALSE]
    trees$times <- trees$times[, keep, drop = FALSE]
    s <- states_sample(trees)
    labels <- trees$labels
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
  summarise_phylo_sample(s, labels, heights, offset)
}

summarise_phylo_sample <- function(s, labels, heights, offset) {
  n <- length(labels)
  N <- 2L * n - 1L
  m <- ncol(s$parents)
  internal <- (n + 1L):N
  res <- decode_consensus(CCphylotree(s$parents, s$times, c(n, m)), N)
  b <- res$chosen
  # Chunk by chunk, node by node: entry (v - 1) mc + j of a chunk of mc trees
  # is node v of its tree j. Heights: time before the youngest tip of each
  # sample.
  youngest <- numeric(m)
  tip_h <- matrix(0, m, n)
  for (w in s$chunks) {
    mc <- length(w$cols)
    tips <- matrix(w$node_depth[seq_len(n * mc)], mc)
    y <- tips[cbind(seq_len(mc), max.col(tips, "first"))]
    youngest[w$cols] <- y
    tip_h[w$cols, ] <- y - tips
  }
  # tips whose height never varies (all of them on ultrametric trees) need
  # no sort
  stats <- matrix(NA_real_, N, 4L)
  varies <- which(colSums(tip_h != rep(tip_h[1L, ], each = m)) > 0)
  still <- setdiff(seq_len(n), varies)
  stats[still, ] <- tip_h[1L, still]
  # which of the chosen tree's clades each shape holds: in a tip order of
  # the chosen tree each of its clades is a run of positions
  pos <- integer(n)
  pos[dfs_tips(res$parent, n)] <- seq_len(n)
  sh <- s$shapes
  k <- nrow(sh$edges)
  keys <- clade_runs(sh$ends, pos, k)
  key <- keys[(internal - 1L) * k + s$shape[b]]  # the chosen tree's internal nodes
  inner <- (n * k + 1L):(N * k)
  hit <- match(keys[inner], key)
  found <- which(!is.na(hit))
  # the hits of each shape, shape by shape: the chosen tree's node (row) and
  # the shape's node
  in_shape <- (found - 1L) %% k + 1L
  o <- order(in_shape, method = "radix")
  hit_row <- hit[found][o]
  hit_node <- n + (found[o] - 1L) %/% k + 1L
  per_shape <- tabulate(in_shape, k)
  before <- cumsum(per_shape) - per_shape
  # each held clade in each sample: the row and the height there, after the
  # heights of the tips that vary
  nv <- length(varies)
  count <- per_shape[s$shape]
  rows <- integer(nv * m + sum(count))
  vals <- numeric(length(rows))
  rows[seq_len(nv * m)] <- rep(seq_len(nv), each = m)
  vals[seq_len(nv * m)] <- tip_h[, varies]
  filled <- nv * m
  db <- NULL
  for (w in s$chunks) {
    mc <- length(w$cols)
    if (b %in% w$cols) db <- w$node_depth[(seq_len(N) - 1L) * mc + match(b, w$cols)]  # its depths
    cc <- count[w$cols]
    h <- sequence(cc, before[s$shape[w$cols]] + 1L)
    j <- rep.int(seq_len(mc), cc)
    to <- filled + seq_along(h)
    rows[to] <- hit_row[h] + nv
    vals[to] <- youngest[w$cols][j] - w$node_depth[(hit_node[h] - 1L) * mc + j]
    filled <- filled + length(h)
  }
  stats[c(varies, internal), ] <- height_stats(rows, vals, nv + n - 1L)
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
