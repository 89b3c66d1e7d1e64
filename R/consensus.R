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
    stop(sprintf("`trees[[%d]]` has %d tips, %d internal nodes and %d edges; the first tree has %d tips",
                 j, length(tr$tip.label), tr$Nnode, nrow(tr$edge), n), call. = FALSE)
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
burnin_count <- function(burnin, m, what = "trees") {
  if (m < 1L) stop(sprintf("`%s` holds no sampled trees", what), call. = FALSE)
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
  heights <- one_of(heights, c("keep", "mean", "median"), "heights")
  trees <- as_tree_states(trees)  # an outbreak fit's phylogenies
  check_sample_values(trees)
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

# The values of a sample that the conversion would take without a word:
# branch lengths that are infinite or not numbers (a factor's level codes),
# and sampler states whose times are missing, infinite or put a node before
# its parent.
check_sample_values <- function(trees) {
  if (inherits(trees, "tarnvole_states")) {
    p <- trees$parents
    tm <- trees$times
    if (!is.matrix(p) || !is.numeric(p) || !is.matrix(tm) || !is.numeric(tm) ||
        !identical(dim(p), dim(tm))) {
      stop("`trees$parents` and `trees$times` must be numeric matrices of one shape: one row per node, one column per state",
           call. = FALSE)
    }
    at <- function(k) sprintf("[%d, %d]", (k - 1L) %% nrow(p) + 1L, (k - 1L) %/% nrow(p) + 1L)
    bad <- which(!is.finite(tm))
    if (length(bad)) {
      stop(sprintf("`trees$times%s` is %s; node times must be finite numbers", at(bad[1L]),
                   format(tm[bad[1L]])), call. = FALSE)
    }
    bad <- which(is.na(p) | p < 0 | p > nrow(p) | p != floor(p))
    if (length(bad)) {
      stop(sprintf("`trees$parents%s` is %s, not a node number in 1..%d (or 0 for the root)",
                   at(bad[1L]), format(p[bad[1L]]), nrow(p)), call. = FALSE)
    }
    has <- which(p > 0)
    up <- p[has] + (has - 1L) %/% nrow(p) * nrow(p)
    bad <- has[tm[has] < tm[up]]
    if (length(bad)) {
      k <- bad[1L]
      stop(sprintf("`trees$times%s` is %s, before the time %s of its parent (node %d): a negative branch",
                   at(k), format(tm[k]), format(tm[p[k] + (k - 1L) %/% nrow(p) * nrow(p)]), p[k]),
           call. = FALSE)
    }
  } else if (is.list(trees)) {
    # plain list access, as below: indexing a multiPhylo object is slow
    trees <- if (inherits(trees, "phylo")) list(trees) else unclass(trees)
    trees <- trees[vapply(trees, is.list, NA)]  # the others are refused below
    # vector steps over the sample, with no method lookup or closure call per
    # tree; the lengths of all trees are looked at in one vector
    lens <- lapply(trees, .subset2, "edge.length")
    ok <- vapply(lens, is.numeric, NA) & !vapply(lens, is.object, NA) &
      lengths(lens) * 2 == lengths(lapply(trees, .subset2, "edge"))
    if (all(ok) && any(is.infinite(unlist(lens, use.names = FALSE)))) {
      ok <- !vapply(lens, function(l) any(is.infinite(l)), NA)
    }
    ok <- ok | vapply(lens, is.null, NA)
    if (!all(ok)) {
      j <- which(!ok)[1L]
      l <- trees[[j]]$edge.length
      E <- NROW(trees[[j]]$edge)
      stop(if (is.numeric(l) && !is.object(l) && length(l) != E) {
        sprintf("`trees[[%d]]` has %d branch lengths for its %d edges", j, length(l), E)
      } else {
        sprintf("`trees[[%d]]$edge.length` must be finite numbers, not %s", j,
                if (is.numeric(l) && !is.object(l)) "Inf" else shown(l))
      }, call. = FALSE)
    }
  }
  invisible(trees)
}

# One of a few choices, matched exactly; the default is the first.
one_of <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    stop(sprintf("`%s` must be one of %s, not %s", arg,
                 paste0('"', choices, '"', collapse = ", "), shown(x)), call. = FALSE)
  }
  x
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
  tree$annotated <- summary_key(tree)
  class(tree) <- c("tarnvole_mcc", "phylo")
  tree
}

format_posterior <- function(p) formatC(p, digits = 4, format = "fg")

sorted_edges <- function(tree) {
  e <- tree$edge
  e[order(e[, 2]), , drop = FALSE]
}

# What the annotations of a summary describe, kept with it so that an edit
# made afterwards can be told: the edges and branch lengths (by child node),
# the tip labels, the node heights and the annotation rows (by their `node`
# key).
summary_key <- function(tree) {
  o <- order(tree$edge[, 2])
  list(edges = tree$edge[o, , drop = FALSE], edge.length = tree$edge.length[o],
       tip.label = tree$tip.label, node_height = tree$node_height,
       annotations = tree$annotations)
}

# The annotation rows of a summary in node order (they are matched by their
# `node` key, so rows in another order are the same annotations), or NULL
# when the keys are not the nodes 1..N once each.
annotations_by_node <- function(a, N) {
  if (!is.data.frame(a) || !is.numeric(a$node) || nrow(a) != N) return(NULL)
  o <- order(a$node)
  if (!identical(as.numeric(a$node[o]), as.numeric(seq_len(N)))) return(NULL)
  a <- a[o, , drop = FALSE]
  rownames(a) <- NULL
  a
}

# Refuses a summary whose annotations no longer describe it, saying what
# changed since mcc_tree() made it: its shape (as after ape::drop.tip()), its
# branch lengths, tip labels, node heights or annotation values.
check_annotations <- function(x, what) {
  n <- length(x$tip.label)
  N <- n + x$Nnode
  key <- x$annotated
  first <- function(now, was, name) {
    k <- which(!(now == was) | is.na(now) != is.na(was))[1L]
    sprintf("%s %d is now %s, was %s", name, k, format(now[k], digits = 7),
            format(was[k], digits = 7))
  }
  why <- NULL
  if (is.null(x$annotations) || !is.list(key)) {
    why <- "it carries no annotations"
  } else if (!is.data.frame(x$annotations) || nrow(x$annotations) != N) {
    why <- sprintf("its annotations describe %d nodes but it has %d (%d tips)",
                   NROW(x$annotations), N, n)
  } else if (!identical(sorted_edges(x), key$edges)) {
    why <- "its edges are no longer those that the annotations describe"
  } else if (!identical(x$tip.label, key$tip.label)) {
    why <- if (length(x$tip.label) == length(key$tip.label)) {
      k <- which(x$tip.label != key$tip.label | is.na(x$tip.label))[1L]
      sprintf("its tip labels changed (tip %d is now %s, was %s)", k,
              encodeString(x$tip.label[k], quote = '"'), encodeString(key$tip.label[k], quote = '"'))
    } else "its tip labels changed"
  } else if (!identical(x$edge.length[order(x$edge[, 2])], key$edge.length)) {
    now <- x$edge.length[order(x$edge[, 2])]
    why <- if (is.numeric(now) && length(now) == length(key$edge.length)) {
      k <- which(!(now == key$edge.length) | is.na(now))[1L]
      sprintf("its branch lengths changed (the branch above node %d is now %s, was %s)",
              key$edges[k, 2L], format(now[k], digits = 7), format(key$edge.length[k], digits = 7))
    } else "its branch lengths changed"
  } else if (!identical(x$node_height, key$node_height)) {
    why <- if (is.numeric(x$node_height) && length(x$node_height) == N) {
      sprintf("its node heights changed ($node_height: %s)", first(x$node_height, key$node_height, "node"))
    } else "its node heights ($node_height) changed"
  } else {
    a <- annotations_by_node(x$annotations, N)
    if (is.null(a)) {
      why <- "its annotations no longer have one row for each node (see the `node` column)"
    } else if (!identical(names(a), names(key$annotations))) {
      why <- sprintf("its annotation columns changed (now %s)", paste(names(a), collapse = ", "))
    } else {
      for (col in names(a)) {
        if (!identical(a[[col]], key$annotations[[col]])) {
          why <- sprintf("its annotations changed (`%s` of %s)", col,
                         if (is.numeric(a[[col]]) && length(a[[col]]) == N)
                           first(a[[col]], key$annotations[[col]], "node") else "some node")
          break
        }
      }
    }
  }
  if (!is.null(why)) {
    stop(sprintf("cannot %s this maximum-clade-credibility tree: %s since mcc_tree() made it (summarise the trees again, or drop the class to use it as a plain phylo)",
                 what, why), call. = FALSE)
  }
  invisible(x)
}

#' @export
print.tarnvole_mcc <- function(x, ...) {
  check_annotations(x, "print")
  cat(sprintf("Maximum-clade-credibility tree: sampled tree %d, %d kept samples, %d tips\n",
              x$mcc_index, x$n_trees, length(x$tip.label)))
  r <- length(x$tip.label) + 1L
  a <- annotations_by_node(x$annotations, r - 1L + x$Nnode)
  cat(sprintf("node heights: %s; root height %.4g (95%% HPD %.4g to %.4g)\n",
              x$heights, x$node_height[r], a$height_hpd_lower[r], a$height_hpd_upper[r]))
  cat(sprintf("clade posterior: median %.3f, min %.3f; %d of %d clades below 1\n",
              stats::median(x$posterior), min(x$posterior), sum(x$posterior < 1),
              length(x$posterior)))
  invisible(x)
}

#' Plot a maximum-clade-credibility tree
#'
#' Draws the tree at the node heights it carries, on an axis of time before
#' the youngest tip (or of calendar time, given `youngest`) that reaches past
#' the root and its interval, with a bar over the 95% HPD interval of each
#' clade's height and the clade posteriors written at the nodes.
#'
#' Posteriors are rounded to `digits`, except that one below 1 never shows as
#' 1 (0.996 shows as 0.99). Where there is no room for a posterior (it would
#' overlap another one or a tip label) it is left out, and the legend says how
#' many were; a larger device, a smaller `cex` or `supports = "uncertain"`
#' makes room. Node dots are drawn on trees of up to 60 tips.
#'
#' @param x A tree from [mcc_tree()].
#' @param digits Digits of the posteriors shown, a whole number from 0 to 6.
#' @param supports Which posteriors to write: `"uncertain"` (below 1, the
#'   default) or `"all"`.
#' @param bars Whether to draw the HPD bars.
#' @param youngest The calendar time of the youngest tip, in the units of the
#'   tree (for example `2021.37` for decimal years): the axis then reads in
#'   calendar time. `NULL` (the default) labels it with heights.
#' @param ... Passed to [ape::plot.phylo()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(8)
#' trees <- c(base, ape::rcoal(8, tip.label = base$tip.label), base)
#' mcc <- mcc_tree(trees, heights = "median")
#' plot(mcc)
#' plot(mcc, supports = "all", youngest = 2021.5)
#' @export
plot.tarnvole_mcc <- function(x, digits = 2, supports = c("uncertain", "all"),
                              bars = TRUE, youngest = NULL, ...) {
  check_annotations(x, "plot")
  supports <- one_of(supports, c("uncertain", "all"), "supports")
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) || digits < 0 ||
      digits > 6 || digits != floor(digits)) {
    stop(sprintf("`digits` must be a whole number from 0 to 6, not %s", shown(digits)),
         call. = FALSE)
  }
  if (!isTRUE(bars) && !isFALSE(bars)) {
    stop(sprintf("`bars` must be TRUE or FALSE, not %s", shown(bars)), call. = FALSE)
  }
  if (!is.null(youngest) && (!is.numeric(youngest) || length(youngest) != 1L ||
                             !is.finite(youngest))) {
    stop(sprintf("`youngest` must be NULL or one finite number (the time of the youngest tip), not %s",
                 shown(youngest)), call. = FALSE)
  }
  tr <- x
  class(tr) <- "phylo"
  tr$node.label <- NULL
  n <- length(tr$tip.label)
  N <- n + tr$Nnode
  a <- annotations_by_node(x$annotations, N)
  root_height <- x$node_height[n + 1L]
  # the axis runs from the youngest tip to a round height at or beyond the
  # root and the upper end of every interval, and the plot holds all of it
  top <- max(root_height, if (bars) a$height_hpd_upper, na.rm = TRUE)
  at <- pretty(c(0, top))
  at <- at[seq_len(match(TRUE, at >= top))]
  lo <- root_height - max(at)
  hi <- root_height - min(0, if (bars) a$height_hpd_lower, na.rm = TRUE)
  args <- list(...)
  if (is.null(args$x.lim)) {
    span <- hi - lo
    tips_shown <- !isFALSE(args$show.tip.label)
    room <- if (tips_shown) {
      cex <- if (is.null(args$cex)) graphics::par("cex") else args$cex
      # the longest label, as a share of the plot's width in inches
      w <- max(graphics::strwidth(tr$tip.label, "inches", cex = cex)) + 0.1
      pw <- graphics::par("pin")[1L]
      span * min(w / max(pw - w, 0.5 * pw), 1)
    } else 0.02 * span
    args$x.lim <- c(lo, hi + room)
  }
  do.call(ape::plot.phylo, c(list(tr), args))
  last <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
  internal <- (n + 1L):N
  xs <- last$xx[internal]
  ys <- last$yy[internal]
  if (bars) {
    graphics::segments(root_height - a$height_hpd_upper[internal], ys,
                       root_height - a$height_hpd_lower[internal], ys,
                       col = grDevices::adjustcolor("steelblue", 0.45), lwd = 4,
                       lend = 1)
    if (n <= 60L) graphics::points(xs, ys, pch = 19, cex = 0.4)
  }
  post <- a$posterior[internal]
  want <- which(if (supports == "all") rep(TRUE, n - 1L) else post < 1)
  hidden <- 0L
  if (length(want)) {
    label <- format_shown_posterior(post, digits)
    cex <- 0.7
    # each label sits above its node's branch, ending just left of the node;
    # the least supported are placed first, and a label that would overlap a
    # placed one or a tip label is left out
    w <- graphics::strwidth(label, cex = cex)
    h <- graphics::strheight("0.99", cex = cex)
    pad <- 0.3 * graphics::strwidth("0", cex = cex)
    box <- cbind(xs - w - pad, ys + 0.25 * h, xs - pad, ys + 1.35 * h)
    placed <- matrix(numeric(0), 0, 4)
    if (!isFALSE(args$show.tip.label)) {
      tcex <- if (is.null(args$cex)) graphics::par("cex") else args$cex
      tw <- graphics::strwidth(tr$tip.label, cex = tcex)
      th <- graphics::strheight("A", cex = tcex)
      tx <- last$xx[seq_len(n)]
      placed <- cbind(tx, last$yy[seq_len(n)] - 0.6 * th, tx + tw + pad, last$yy[seq_len(n)] + 0.6 * th)
    }
    keep <- logical(length(post))
    for (k in want[order(post[want])]) {
      b <- box[k, ]
      clash <- placed[, 1] < b[3] & placed[, 3] > b[1] & placed[, 2] < b[4] & placed[, 4] > b[2]
      if (any(clash)) next
      keep[k] <- TRUE
      placed <- rbind(placed, b)
    }
    hidden <- length(want) - sum(keep)
    if (any(keep)) {
      graphics::rect(box[keep, 1], box[keep, 2], box[keep, 3], box[keep, 4],
                     col = grDevices::adjustcolor("white", 0.8), border = NA)
      graphics::text(box[keep, 3], (box[keep, 2] + box[keep, 4]) / 2, label[keep],
                     adj = c(1, 0.5), cex = cex)
    }
  }
  graphics::axis(1, at = root_height - at,
                 labels = if (is.null(youngest)) at else format(youngest - at))
  graphics::mtext(if (is.null(youngest)) "height (time before the youngest tip)" else "time",
                  side = 1, line = 2.5, cex = 0.8)
  graphics::legend("topleft", bty = "n", cex = 0.75,
                   legend = c(if (bars) "95% HPD interval of the node height",
                              if (length(want)) sprintf("numbers: clade posterior%s%s",
                                                        if (supports == "all") "" else " (below 1)",
                                                        if (hidden) sprintf("; %d not shown for lack of room", hidden) else "")),
                   lwd = c(if (bars) 4, if (length(want)) NA),
                   col = c(if (bars) grDevices::adjustcolor("steelblue", 0.45),
                           if (length(want)) NA))
  invisible(x)
}

# Posteriors rounded to `digits`, except that one below 1 is rounded down
# where rounding would show it as 1.
format_shown_posterior <- function(p, digits) {
  r <- round(p, digits)
  low <- r >= 1 & p < 1
  r[low] <- floor(p[low] * 10^digits) / 10^digits
  formatC(r, digits = digits, format = "f")
}
