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
# them, and of two nodes with the same lowest tip the larger clade first.
#
# So trees of one topology (the same clades) have the same column of
# `parents`: the routine sums their scores in one order and scores them
# alike, and the first of them wins a tie.
#
# And every internal node has a lower number than its children, so one pass
# over the node numbers walks all trees of a chunk parents first, or
# backwards children first.
new_phylo_sample <- function(parents, times, tip_times, labels, offset) {
  structure(list(parents = parents, times = times, tip_times = tip_times,
                 labels = labels, offset = as.integer(offset)), class = "tarnvole_sample")
}

# Trees per chunk of the conversion: about 200,000 nodes (or `nodes`), so
# that each step's vectors are long enough to pay for R's overhead and its
# temporaries stay small. The option tarnvole.chunk_trees sets it (the tests
# use small chunks).
chunk_trees <- function(n, nodes = 200000L) {
  getOption("tarnvole.chunk_trees", max(20L, nodes %/% (2L * n - 1L)))
}

# Each entry of `x` repeated `times` times, as rep(x, each = times) gives it
# (rep.int() with a count per entry is several times faster on long results).
rep_each <- function(x, times) rep.int(x, rep.int(times, length(x)))

# The offsets of u blocks of `size` entries laid one after another (the
# places before each block's first entry, from `from` on), each repeated
# `each` times: rep(from + (seq_len(u) - 1L) * size, each = each).
block_offsets <- function(u, size, each, from = 0L) {
  rep_each(from + (seq_len(u) - 1L) * size, each)
}

# Refuses branch lengths `len` of trees laid one after another, `per`
# entries each, when one is missing, negative or infinite, naming the first
# such tree by `what(j)` (an infinite one by `infinite(j)`, the message
# whole, where given).
check_lengths <- function(len, per, what, infinite = NULL) {
  if (anyNA(len) || min(len) < 0) {
    j <- (which(is.na(len) | len < 0)[1L] - 1L) %/% per + 1L
    stop(sprintf("%s has missing or negative branch lengths", what(j)), call. = FALSE)
  }
  if (max(len) == Inf) {  # (none is missing or below 0 here)
    j <- (which(is.infinite(len))[1L] - 1L) %/% per + 1L
    stop(if (is.null(infinite)) sprintf("%s has infinite branch lengths", what(j)) else infinite(j),
         call. = FALSE)
  }
}

# Refuses a tree (named `what`) that is not rooted and binary over n tips.
not_binary <- function(what, n) {
  stop(sprintf("%s is not a rooted binary tree of %d tips", what, n), call. = FALSE)
}

# Trees in the routines' format, from their parents (N x u, each column in
# its own numbering of the internal nodes, tips in the order of the labels,
# 0 for the root) and either `len`, each node's branch length (N x k, the
# root's not read), or `depth`, each node's depth (N x k). Tree j is named by
# `what(j)`.
#
# `edge_class` gives each of the k trees the column of `parents` that holds
# its edge matrix, so trees with equal edge matrices share a column: its
# checks and numbering are worked out once, and only the depths tree by
# tree. `walks` may propose orders of the internal nodes with children first
# (see clade_numbers()). With `want_map`, the result also holds `map`, each
# node's number in the new numbering (N x k). (With `child`, the child of
# each edge (E x u), `len` is given by edge, E x k.)
sample_chunk <- function(parents, n, what, len = NULL, depth = NULL,
                         edge_class = seq_len(ncol(parents)), child = NULL,
                         walks = list(), want_map = FALSE) {
  N <- 2L * n - 1L
  k <- length(edge_class)
  if (!is.null(child)) {
    by_node <- numeric(N * k)
    by_node[rep_each((seq_len(k) - 1L) * N, nrow(child)) + child[, edge_class]] <- len
    len <- by_node
  }
  s <- clade_numbers(parents, n, function(j) what(match(j, edge_class)), walks)
  # each tree's class's columns (the classes themselves when every tree is
  # one: edge_class numbers them by first occurrence)
  if (ncol(parents) < k) {
    s$map <- s$map[, edge_class, drop = FALSE]
    s$parents <- s$parents[, edge_class, drop = FALSE]
    s$at <- rep_each((seq_len(k) - 1L) * N, N) + s$map
  }
  # each tree's values moved to the numbering by clades (`at`, each node's
  # place there among the chunk's nodes)
  x <- numeric(N * k)
  x[s$at] <- if (is.null(depth)) len else depth
  dim(x) <- c(N, k)
  cp <- s$parents
  tips <- seq_len(n)
  if (is.null(depth)) {
    # parents first: the root at 0, then each node its parent's depth plus
    # its branch (added as ape adds them); node v of tree j at v + o[j]
    # among the depths of the internal nodes
    times <- numeric((n - 1L) * k)
    o <- (seq_len(k) - 1L) * (n - 1L) - n
    for (v in seq_len(n - 2L) + n + 1L) times[v + o] <- times[cp[v, ] + o] + x[v, ]
    tip <- times[block_offsets(k, n - 1L, n, -n) + cp[tips, , drop = FALSE]] + x[tips, , drop = FALSE]
    dim(times) <- c(n - 1L, k)
  } else {
    times <- x[-tips, , drop = FALSE]
    tip <- x[tips, , drop = FALSE]
  }
  dim(tip) <- c(n, k)
  list(parents = cp, times = times, tip_times = tip, map = if (want_map) s$map)
}

# The numbering by clades of u trees (parents in an N x u matrix, each in
# its own numbering): checks that each is rooted and binary (naming tree j by
# `what(j)`), and gives `parents` (N x u) in the numbering of
# new_phylo_sample(), `map`, each node's number there (N x u), and `at`, the
# same as places among all nodes of the u trees. The first of `walks`, where
# given, proposes for each tree an order of its internal nodes other than the
# root with children first (u x (n - 2), one tree per row); else the trees'
# own numbering backwards is proposed (children first where parents have
# lower numbers and n + 1 is the root).
clade_numbers <- function(p, n, what, walks = list()) {
  N <- 2L * n - 1L
  u <- ncol(p)
  refuse <- function(j) not_binary(what(j), n)
  tree_of <- function(i) (i - 1L) %/% N + 1L
  if (min(p) < 0L || max(p) > N) refuse(tree_of(which(p < 0L | p > N)[1L]))
  offs <- block_offsets(u, N, N)  # before each tree's first node
  # each node's parent's place among all nodes, the roots' a place after
  # them all
  pg <- p + offs
  pg[p == 0L] <- N * u + 1L
  dim(pg) <- NULL  # (indexed by a two-column matrix, a matrix reads it by pairs)
  # two children for every internal node and none for a tip: no tip is a
  # parent, and with at most two children for each of the n - 1 internal
  # nodes, 2 n - 2 parent links in each tree give each two, and leave one
  # node without a parent
  kids <- tabulate(pg, N * u)
  if (any(tabulate(p, n) > 0L) || max(kids) != 2L || sum(kids) != 2 * (n - 1) * u) {
    two <- rep(c(integer(n), rep(2L, n - 1L)), u)
    refuse(tree_of(which(kids != two)[1L]))
  }
  # Internal nodes are numbered by the lowest tip below them, then the
  # larger clade first. The nodes with one lowest tip lie on one path up
  # from that tip, larger clades above, so a node's rank is the number of
  # nodes with a lower lowest tip, plus its place on that path from the
  # top. One walk, children first, carries both the lowest tip `low` and
  # `d`, the nodes on the path from the node down to that tip, in one
  # value: z = (low + 1) M - d is the least of the children's z, less 1 (a
  # tip's z is its number plus 1 times M, and tips are written to their
  # parents from the highest down, so that the lowest is written last).
  M <- if (n < 40000L) n else as.double(n)  # (z an integer where it fits one)
  inner <- (n + 1L):N
  # (the walk with one tree per row, so that each step reads a column)
  walk <- if (length(walks)) walks[[1L]] else matrix(rev(inner)[seq_len(n - 2L)], u, n - 2L, byrow = TRUE)
  late <- if (length(walks)) integer() else which(p[n + 1L, ] != 0L)  # (n + 1 not the root)
  levelled <- logical(u)
  repeat {
    if (length(late)) {
      stopifnot(!any(levelled[late]))  # (a level order is always children first)
      levelled[late] <- TRUE
      lv <- level_order(p[, late, drop = FALSE], n, function(j) refuse(late[j]))
      walk[late, ] <- t(lv[rev(seq_len(n - 2L)) + 1L, , drop = FALSE])
    }
    wg <- walk + (seq_len(u) - 1L) * N  # (places among all nodes, tree by row)
    up <- pg[wg]
    dim(up) <- dim(wg)
    z <- rep(M * (n + 2L), N * u)
    dim(pg) <- c(N, u)
    z[pg[n:1, ]] <- M * (n:1 + 1L) - 1L  # (the same for every tree)
    dim(pg) <- NULL
    for (t in seq_len(n - 2L)) {
      a <- up[, t]
      z[a] <- pmin.int(z[a], z[wg[, t]] - 1L)
    }
    # The walk reached every node's children before the node in the trees
    # where each internal node's z is below its children's: z only falls
    # during the walk, so a node's z is then the least of its children's
    # final z (less 1), as a children-first walk gives it. The other trees
    # (a walk out of order, or a cycle of parent links) go in level order.
    dim(pg) <- dim(z) <- c(N, u)
    above <- pg[inner, , drop = FALSE]
    dim(pg) <- dim(above) <- NULL
    zp <- z[above]  # (NA above the roots)
    z <- z[inner, , drop = FALSE]
    late <- unique((which(zp >= z) - 1L) %/% (n - 1L) + 1L)
    if (!length(late)) break
  }
  low <- z %/% M + block_offsets(u, n, n - 1L)  # (tree by tree)
  before <- cumsum(tabulate(low, n * u))  # nodes with this lowest tip or a lower one
  # (a node's number, n + its rank: n + before - d + 1 less the nodes of the
  # trees before, with z %% M = M - d and M = n)
  clade <- matrix(seq_len(N), N, u)
  clade[inner, ] <- before[low] + z %% M - block_offsets(u, n - 1L, n - 1L, -1L)
  at <- clade + offs
  dim(at) <- NULL
  # each node's new parent is its parent's new number (the root, n + 1, has
  # none: its parent's place is past the end)
  parents <- integer(N * u)
  parents[at] <- clade[pg]
  dim(parents) <- c(N, u)
  parents[n + 1L, ] <- 0L
  list(parents = parents, map = clade, at = at)
}

# For trees (parents in an N x k matrix, internal nodes in any order) the
# internal nodes in level order ((n - 1) x k): by the number of links up to
# the root (found by pointer jumping), then by their own number. A cycle of
# parent links is refused through `refuse(j)`.
level_order <- function(p, n, refuse) {
  N <- nrow(p)
  k <- ncol(p)
  offs <- rep_each((seq_len(k) - 1L) * N, N)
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
  inner <- rep((n + 1L):N, k) + rep_each((seq_len(k) - 1L) * N, n - 1L)
  o <- order(rep_each(seq_len(k), n - 1L), lvl[inner], method = "radix")
  matrix(rep((n + 1L):N, k)[o], n - 1L)
}

# A collection of the objects made since the last one, while working
# through a sample of `entries` values in chunks. R collects garbage once
# its heap has grown by a share of what it holds, so with a large sample
# held, each chunk's temporaries would pile up to about the sample's size
# before they went; a minor collection per chunk costs little beside a
# large sample's chunk, and is skipped on small samples, where it would
# not.
collect_young <- function(entries) {
  if (entries > 5e6) invisible(gc(verbose = FALSE, full = FALSE))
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
    x <- phylo_chunk(trees[cols], labels, shared, what, infinite = function(j) {
      sprintf("`trees[[%d]]$edge.length` must be finite numbers, not Inf", cols[j] + offset)
    })
    s <- sample_chunk(x$parents, n, what, len = x$len, edge_class = x$edge_class, walks = x$walks)
    parents[, cols] <- s$parents
    times[, cols] <- s$times
    tip_times[, cols] <- s$tip_times
    rm(x, s)
    collect_young(as.double(N) * m)
  }
  new_phylo_sample(parents, times, tip_times, labels, offset)
}

# A list of k phylo trees: `edge_class`, one number for each distinct edge
# matrix; for the first tree of each class `parents` (N x classes, in the
# tree's own numbering, tips in the order of `labels`) and `walks`, orders of
# its internal nodes that may put children first (see sample_chunk()); `len`,
# each tree's branch length by node (N x k). Tree j is named by `what(j)`, and by
# `infinite(j)` where given in the message for an infinite length.
phylo_chunk <- function(trees, labels, shared, what, infinite = NULL) {
  n <- length(labels)
  k <- length(trees)
  N <- 2L * n - 1L
  E <- N - 1L
  # (plain list access, without a method lookup per tree)
  edge <- lapply(trees, .subset2, "edge")
  len <- lapply(trees, .subset2, "edge.length")
  # trees of `labels` in their order (all of them when `shared`), with
  # integer edge matrices, keep their numbering; the others are checked and
  # renumbered
  nodes <- lapply(trees, .subset2, "Nnode")
  same <- lengths(edge) == 2L * E & lengths(len) == E & lengths(nodes) == 1L &
    vapply(nodes, is.integer, NA) & vapply(edge, is.integer, NA)
  same[same] <- unlist(nodes[same]) %in% (n - 1L)
  dims <- lapply(edge, dim)
  same <- same & lengths(dims) == 2L
  same[same] <- vapply(dims[same], `[`, 0L, 2L) == 2L  # E x 2, E known from the length
  if (!shared) same <- same & vapply(lapply(trees, .subset2, "tip.label"), identical, NA, labels)
  for (j in which(!same)) {
    tr <- trees[[j]]
    if (shared) tr$tip.label <- labels
    tr <- relabel_tips(tr, labels, what(j))
    edge[[j]] <- tr$edge
    len[[j]] <- tr$edge.length
  }
  l <- as.double(unlist(len, use.names = FALSE))
  check_lengths(l, E, what, infinite)
  # trees with one edge matrix are checked and numbered once, where that
  # saves more than spreading the classes' results out to the trees costs
  # (when most trees have an edge matrix of their own, it does not)
  e <- unlist(edge, use.names = FALSE)
  if (min(e) < 1L || max(e) > N) not_binary(what((which(e < 1L | e > N)[1L] - 1L) %/% (2L * E) + 1L), n)
  dim(e) <- c(2L * E, k)
  edge_class <- edge_classes(e, edge)
  if (max(edge_class) > k / 2) edge_class <- seq_len(k)
  first <- match(seq_len(max(edge_class)), edge_class)  # the first tree of each class
  u <- length(first)
  if (u < k) e <- e[, first, drop = FALSE]
  dim(e) <- c(E, 2L, u)
  ch <- e[, 2L, ]
  dim(ch) <- c(E, u)
  # each edge's child as a place among all nodes of the classes
  at <- block_offsets(u, N, E) + ch
  parents <- integer(N * u)
  parents[at] <- e[, 1L, ]
  dim(parents) <- c(N, u)
  # and among all nodes of the trees
  if (u < k) at <- rep_each((seq_len(k) - 1L) * N, E) + ch[, edge_class]
  by_node <- numeric(N * k)
  by_node[at] <- l
  # ape keeps a tree's edges in cladewise order (each node's edge before the
  # edges below it; the first edge leaves the root) or in postorder (after
  # them, as after its tree moves): the internal nodes in the order the edges
  # reach them, read backwards or forwards, put children first
  walks <- list()
  inner <- ch > n
  if (n > 2L && all(colSums(inner) == n - 2L)) {
    reached <- ch[inner]
    dim(reached) <- c(n - 2L, u)
    down <- parents[e[1L, 1L, ] + (seq_len(u) - 1L) * N] == 0L  # cladewise
    # (one tree per row, as clade_numbers() reads them)
    walks <- list(if (all(down)) t(reached[(n - 2L):1, , drop = FALSE]) else {
      if (any(down)) reached[, down] <- reached[(n - 2L):1, down, drop = FALSE]
      t(reached)
    })
  }
  list(parents = parents, len = by_node, walks = walks, edge_class = edge_class)
}

# The class of each of a list of edge matrices (integer, of one length;
# `e` holds them too, one per column): equal matrices get one number,
# numbered by first occurrence. A key from a few entries of each matrix
# (rows of `e`) proposes the earlier matrix it may equal, and
# identical() decides; a matrix that equals none it was proposed gets a
# number of its own (so a clash of keys costs only sharing).
edge_classes <- function(e, edge) {
  len <- nrow(e)
  at <- unique(as.integer(round(seq(1, len, length.out = min(len, 32L)))))
  key <- colSums(e[at, , drop = FALSE] * (1 + 1 / (at + 0.5)))
  edge_class <- match(key, key)
  later <- which(edge_class != seq_along(edge_class))
  ok <- mapply(identical, edge[later], edge[edge_class[later]], USE.NAMES = FALSE)
  edge_class[later[!ok]] <- later[!ok]
  match(edge_class, unique(edge_class))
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
  # (node numbers checked before they index the map below, where one out of
  # range or not whole would be dropped or rounded down without a word)
  e <- if (inherits(tr, "phylo")) tr$edge
  nn <- if (inherits(tr, "phylo")) tr$Nnode
  fits <- !is.null(tr$edge.length) && is.numeric(nn) && length(nn) == 1L &&
    isTRUE(nn == n - 1L) && is.matrix(e) && is.numeric(e) && ncol(e) == 2L &&
    nrow(e) == 2L * n - 2L && !anyNA(e) && min(e) >= 1 && max(e) <= 2L * n - 1L &&
    all(e == floor(e))
  if (!fits) {
    check_dated_tree(tr, gsub("`", "", what, fixed = TRUE))
    stop(sprintf("%s has %d tips, %s internal nodes and %d edges; the first tree has %d tips",
                 what, length(tr$tip.label), format(nn), nrow(e), n), call. = FALSE)
  }
  tip <- match(tr$tip.label, labels)
  if (length(tr$tip.label) != n || anyNA(tip) || anyDuplicated(tip)) {
    odd <- setdiff(union(tr$tip.label, labels), intersect(tr$tip.label, labels))
    stop(sprintf("%s has other tip labels than the first tree (%s)", what,
                 paste(utils::head(odd, 3), collapse = ", ")), call. = FALSE)
  }
  # (the edges renumbered as integers, whatever type they were given in)
  map <- c(tip, (n + 1L):(2L * n - 1L))
  edge <- map[e]
  dim(edge) <- dim(e)
  tr$edge <- edge
  tr$tip.label <- labels
  tr
}

# The same from the states a sampler kept (see tree_sampler()): the
# likelihood nodes of each state, pass-through nodes merged into branches.
# States of an outbreak fit carry the host of every node (`nodehost`), which
# the sample keeps in its own numbering of the nodes (`node_hosts`, N x m,
# with the host names in `hosts`).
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
  hosts <- states$nodehost
  s <- sample_chunk(p, n, function(j) sprintf("`trees$parents[, %d]`", j),
                    depth = states$times - rep_each(t0, N), want_map = !is.null(hosts))
  out <- new_phylo_sample(s$parents, s$times, s$tip_times, states$labels, offset)
  if (!is.null(hosts)) {
    nh <- integer(N * m)
    nh[s$map + rep_each((seq_len(m) - 1L) * N, N)] <- hosts
    dim(nh) <- c(N, m)
    out$node_hosts <- nh
    out$hosts <- states$hosts
  }
  out
}

check_burnin <- function(burnin) {
  if (!is.numeric(burnin) || length(burnin) != 1L || is.na(burnin) || burnin < 0) {
    stop("`burnin` must be a number of leading samples, or a share of them below 1",
         call. = FALSE)
  }
}

# Leading samples to drop: a number of them, or below 1 a share (rounded down).
burnin_count <- function(burnin, m, what = "trees") {
  if (m < 1L) stop(sprintf("`%s` holds no sampled trees", what), call. = FALSE)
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
# (`rows` gives each value's group, and each group has as many entries,
# its values and NA for the values it lacks), all groups at once: one sort
# by group and value, then index arithmetic on the sorted values, one
# column per group. With `constant`, a group whose values are all one
# value has that value as its mean too (a sum of k copies over k can
# differ from it in the last bits). `k`, where given, is each group's
# count of values (checked), which spares counting the NA.
height_stats <- function(rows, x, R, prob = 0.95, constant = FALSE, k = NULL) {
  size <- length(x) %/% R
  x <- x[order(rows, x, method = "radix")]  # (NA last in each group)
  dim(x) <- c(size, R)
  start <- (seq_len(R) - 1L) * size  # before each group's first value
  if (is.null(k)) {
    k <- if (anyNA(x)) size - as.integer(colSums(is.na(x))) else rep(size, R)
  } else {
    # (the values that groups of known counts hold: then the sorted values
    # of each group end at its count)
    stopifnot(!anyNA(x[start + k]), all(is.na(x[start + pmin(k + 1L, size)][k < size])))
  }
  stopifnot(all(k > 0L))
  # (summed in their order, as rowsum() sums a group's values)
  mean <- as.vector(rowsum(x, rep(1L, size), na.rm = TRUE)) / k
  if (constant) {
    one <- x[start + 1L] == x[start + k]
    mean[one] <- x[start + 1L][one]
  }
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
#' **Ties.** Among the samples of the best topology (the same clades) the first
#' in the sample is the maximum-clade-credibility tree, for every choice of
#' `heights`: its heights are the ones `"keep"` returns and `mcc_index` is
#' its number. Samples of one topology are scored alike (their clades are summed
#' in one order), so no rounding of the sum can prefer a later one. Between
#' topologies of equal score the first to occur wins as well.
#'
#' **Hosts.** The tree of an outbreak fit carries, for every node, its most
#' probable host and that host's posterior share. An internal node of the
#' tree stands for a clade (a set of samples); in every kept sample whose
#' phylogeny holds that clade, the clade's most recent common ancestor is a
#' coalescence inside one host, the host in which those lineages merge.
#' `host` is the host most often found there over those kept samples and
#' `host_posterior` the share of them in which it is (the host's posterior
#' given the clade; times `posterior` it is the probability of clade and host
#' together). Of equally frequent hosts the first in `fit$hosts` is taken. A
#' tip's host is its sample's, with share 1. The branch above a node is thus
#' coloured by the host at its lower end: a transmission on that branch, if
#' any, sits above it. FigTree colours branches this way from the annotated
#' NEXUS file of [write_annotated_nexus()].
#'
#' @param trees A posterior sample: the path of a trees file (NEXUS, with or
#'   without a translate block, or Newick, one tree after another; gzip,
#'   bzip2 or xz compressed or not), read as [read_trees()] reads it; an ape
#'   `multiPhylo` (or list of `phylo`) of rooted binary trees with branch
#'   lengths and the same tip labels, matched by label; a sample from
#'   [read_trees()]; the `states` of a [tree_sampler()] run; or a fit of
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
#'     0 for tips); for a fit of [infer_outbreak()] also `host` and
#'     `host_posterior` (see **Hosts**);
#'   * one entry per internal node in ape's node order: `support` (number of
#'     kept samples with the clade), `posterior` (`support / n_trees`),
#'     `time_mean`, `time_sd` (`NaN` for a clade seen once) and `node_time`
#'     (its time from the root in the chosen tree);
#'   * `mcc_index`, the chosen tree's position in `trees` or in the file
#'     (burn-in included), the first sample of the chosen topology, and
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
  heights <- one_of(heights, c("keep", "mean", "median"), "heights")
  trees <- as_tree_states(trees)  # an outbreak fit's phylogenies
  check_sample_values(trees)
  if (is.character(trees)) {
    s <- read_trees(trees, burnin)
  } else if (inherits(trees, "tarnvole_sample")) {
    s <- drop_leading(trees, burnin)
  } else if (inherits(trees, "tarnvole_states")) {
    offset <- burnin_count(burnin, ncol(trees$parents))
    keep <- seq_len(ncol(trees$parents)) > offset
    trees$parents <- trees$parents[, keep, drop = FALSE]
    trees$times <- trees$times[, keep, drop = FALSE]
    if (!is.null(trees$nodehost)) trees$nodehost <- trees$nodehost[, keep, drop = FALSE]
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
  # The tips are summarised first and, in a sample made here, their depths
  # are set aside while the routine runs: the routine copies the parents and
  # times of the whole sample, and the tip depths would add a third as much.
  tips <- tip_summary(s$tip_times, own = !inherits(trees, "tarnvole_sample"))
  on.exit(unlink(c(tips$file, character())))
  s$tip_times <- NULL
  summarise_phylo_sample(s, heights, tips)
}

# A sample from read_trees() (perhaps edited) as the summary indexes it: its
# labels; matrices of the shapes they give; finite depths; node numbers in
# range, numbered as read_trees() numbers them (the root n + 1, every other
# node after its parent, which the summary's walks rely on); and the count
# of trees dropped before it. Whole-sample passes that allocate nothing,
# a block of trees at a time where they would.
check_phylo_sample <- function(s) {
  lab <- s$labels
  if (!is.character(lab) || length(lab) < 2L || anyNA(lab) || anyDuplicated(lab)) {
    stop(sprintf("`trees$labels` must be the tip labels of the sample, two or more distinct strings, not %s",
                 shown(lab)), call. = FALSE)
  }
  n <- length(lab)
  N <- 2L * n - 1L
  p <- s$parents
  if (!is.matrix(p) || !is.numeric(p) || nrow(p) != N) {
    stop(sprintf("`trees$parents` must be a numeric matrix of %d rows, the nodes of trees of %d tips, one column per tree, not %s",
                 N, n, shown_shape(p)), call. = FALSE)
  }
  m <- ncol(p)
  at <- function(k, rows) sprintf("[%d, %d]", (k - 1L) %% rows + 1L, (k - 1L) %/% rows + 1L)
  for (part in list(list("times", n - 1L, "internal nodes"), list("tip_times", n, "tips"))) {
    x <- s[[part[[1L]]]]
    if (!is.matrix(x) || !is.numeric(x) || nrow(x) != part[[2L]] || ncol(x) != m) {
      stop(sprintf("`trees$%s` must be a numeric matrix of the depths of the %d %s in each of the %d trees, not %s",
                   part[[1L]], part[[2L]], part[[3L]], m, shown_shape(x)), call. = FALSE)
    }
    bad <- if (!is.finite(sum(x))) which(!is.finite(x)) else integer()
    if (length(bad)) {
      stop(sprintf("`trees$%s%s` is %s; node depths must be finite numbers", part[[1L]],
                   at(bad[1L], nrow(x)), format(x[bad[1L]])), call. = FALSE)
    }
  }
  # each row's parents: a tip's an internal node, the root's 0, another
  # internal node's an internal node numbered before it
  lowest <- c(rep(n + 1L, n), 0L, rep(n + 1L, n - 2L))
  highest <- c(rep(N, n), 0L, seq_len(n - 2L) + n)
  for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% chunk_trees(n, 1000000L))) {
    x <- p[, cols, drop = FALSE]
    bad <- which(is.na(x) | x < lowest | x > highest | x != floor(x))
    if (length(bad)) {
      k <- bad[1L]
      v <- (k - 1L) %% N + 1L
      stop(sprintf("`trees$parents%s` is %s, not the parent of node %d in a sample from read_trees() (the root is node %d, every other node's parent an internal node numbered before it)",
                   at(k + (cols[1L] - 1L) * N, N), format(x[k]), v, n + 1L), call. = FALSE)
    }
  }
  off <- s$offset
  if (!is.numeric(off) || length(off) != 1L || is.na(off) || off < 0 || off != floor(off)) {
    stop(sprintf("`trees$offset` must be the number of trees dropped before the sample, not %s",
                 shown(off)), call. = FALSE)
  }
  invisible(s)
}

# The values of a sample that the conversion would take without a word:
# branch lengths that are not numbers (a factor's level codes) or not one per
# edge, and sampler states whose times are missing, infinite or put a node before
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
    h <- trees$nodehost
    if (!is.null(h)) {
      H <- length(trees$hosts)
      if (!is.matrix(h) || !is.numeric(h) || !identical(dim(h), dim(p))) {
        stop("`trees$nodehost` must be a numeric matrix of the shape of `trees$parents`: the host of every node in every state",
             call. = FALSE)
      }
      bad <- which(is.na(h) | h < 1 | h > H | h != floor(h))
      if (length(bad)) {
        stop(sprintf("`trees$nodehost%s` is %s, not a host number in 1..%d", at(bad[1L]),
                     format(h[bad[1L]]), H), call. = FALSE)
      }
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
  } else if (inherits(trees, "tarnvole_sample")) {
    check_phylo_sample(trees)
  } else if (is.list(trees)) {
    # plain list access, as below: indexing a multiPhylo object is slow
    trees <- if (inherits(trees, "phylo")) list(trees) else unclass(trees)
    trees <- trees[vapply(trees, is.list, NA)]  # the others are refused below
    # vector steps over the sample, with no method lookup or closure call per
    # tree
    lens <- lapply(trees, .subset2, "edge.length")
    ok <- vapply(lens, is.numeric, NA) & !vapply(lens, is.object, NA) &
      lengths(lens) * 2 == lengths(lapply(trees, .subset2, "edge"))
    # (infinite lengths are refused by the conversion, which looks at every
    # length anyway)
    ok <- ok | vapply(lens, is.null, NA)
    if (!all(ok)) {
      j <- which(!ok)[1L]
      check_edge_matrix(trees[[j]]$edge, sprintf("trees[[%d]]", j))
      l <- trees[[j]]$edge.length
      E <- nrow(trees[[j]]$edge)
      stop(if (is.numeric(l) && !is.object(l) && length(l) != E) {
        sprintf("`trees[[%d]]` has %d branch lengths for its %d edges", j, length(l), E)
      } else {
        sprintf("`trees[[%d]]$edge.length` must be finite numbers, not %s", j, shown(l))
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

# A sample from read_trees() without its `burnin` leading samples.
drop_leading <- function(s, burnin) {
  b <- burnin_count(burnin, ncol(s$parents))
  if (b == 0L) return(s)
  keep <- seq_len(ncol(s$parents)) > b
  new_phylo_sample(s$parents[, keep, drop = FALSE], s$times[, keep, drop = FALSE],
                   s$tip_times[, keep, drop = FALSE], s$labels, s$offset + b)
}

# Which of the chosen tree's clades each internal node of each tree holds:
# for the internal nodes of `parents` (N x k, in the routines' numbering,
# children after parents) the number of tips below each (`count`), their
# lowest place (`lo`) and the sum of their places, as `sc` = sum (n + 1) +
# count, where `pos` gives each tip's place. Node by node: node n + i of
# tree j is at (i - 1) k + j.
#
# Why places: in a tip order of the chosen tree (`pos`) every one of its
# clades is a run of places, and c distinct places are a run exactly when
# their sum is the least that c distinct places from the lowest of them up
# can have, c lo + c (c - 1) / 2. So a node holds the chosen tree's clade of
# the same `sc` and `lo` (see held_rows()): the sum and the count in one
# number, which the walk adds up as one.
run_keys <- function(parents, pos, n) {
  k <- ncol(parents)
  # the place of node v's parent among the internal nodes in every tree is
  # parents[v, ] k + o (node by node, so that each step of the walk reads
  # side by side)
  o <- seq_len(k) - (n + 1L) * k
  by <- order(pos)  # the tip at each place
  B <- if (n < 1000L) n + 1L else as.double(n + 1L)  # (sums times B fit an integer)
  lo <- rep(n + 1L, (n - 1L) * k)
  sc <- integer((n - 1L) * k) * B
  # the tips, written to their parents from the last place down, so that
  # the lowest place is written last
  for (p in n:1) {
    a <- parents[by[p], ] * k + o
    lo[a] <- p
    sc[a] <- sc[a] + (p * B + 1L)
  }
  # then the internal nodes, children first
  dim(lo) <- dim(sc) <- c(k, n - 1L)
  for (v in rev(seq_len(n - 2L)) + n + 1L) {
    a <- parents[v, ] * k + o
    i <- v - n
    lo[a] <- pmin.int(lo[a], lo[, i])
    sc[a] <- sc[a] + sc[, i]
  }
  dim(lo) <- dim(sc) <- NULL
  list(lo = lo, sc = sc)
}

# For the keys `r` of run_keys(), the chosen tree's internal node (1..n - 1,
# from its keys `chosen`) whose clade each node holds, n where it holds
# none: the chosen node of the same `sc` (a run's sum and count give its
# lowest place) where that node's lowest place is the node's too.
held_rows <- function(r, chosen, n) {
  row <- match(r$sc, chosen$sc, nomatch = n)
  row[r$lo != c(chosen$lo, 0L)[row]] <- n
  row
}

# The topology of each column of parents (N x m, numbered by clades): equal
# columns get one number, numbered by first occurrence. A weighted sum of
# each column (whole weights below 10^6 that vary with the row's square:
# exact in any order, and even steps in the weights would let columns that
# differ by a few moves share a sum) proposes the earlier column it may
# equal, and identical() decides.
column_topologies <- function(p) {
  m <- ncol(p)
  w <- (seq_len(nrow(p))^2 * 7919) %% 999983 + 1
  if (nrow(p) < 2000L) w <- as.integer(w)  # (the products fit an integer)
  key <- numeric(m)
  # (in chunks of a million nodes, the whole sample uncopied where it is one)
  for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% chunk_trees((nrow(p) + 1L) %/% 2L, 1000000L))) {
    key[cols] <- colSums(if (length(cols) == m) p * w else p[, cols, drop = FALSE] * w)
    collect_young(as.double(length(p)))
  }
  topology <- match(key, key)
  later <- which(topology != seq_len(m))
  same <- logical(length(later))
  for (at in split(seq_along(later), (seq_along(later) - 1L) %/% 1000L)) {
    same[at] <- vapply(later[at], function(j) identical(p[, j], p[, topology[j]]), NA)
    collect_young(as.double(length(p)))
  }
  topology[later[!same]] <- later[!same]
  match(topology, unique(topology))
}

# Mean, median and HPD interval of the heights of the tips, a block of tips
# at a time; a tip whose height never varies (every tip on trees of one
# date) has that height throughout.
tip_height_stats <- function(tip_times, youngest) {
  n <- nrow(tip_times)
  m <- ncol(tip_times)
  stats <- matrix(NA_real_, n, 4L)
  per <- max(1L, 500000L %/% m)
  for (tips in split(seq_len(n), (seq_len(n) - 1L) %/% per)) {
    # (tip by row, as the depths are laid out)
    b <- length(tips)
    h <- rep_each(youngest, b) -
      if (b == n) tip_times else tip_times[tips, , drop = FALSE]
    stats[tips, ] <- height_stats(rep(seq_len(b), m), h, b, constant = TRUE)
    collect_young(as.double(length(tip_times)))
  }
  stats
}

# The tips of a sample (their depths, n x m): each sample's youngest tip,
# the height statistics of every tip, and `column(j)`, the tip depths of
# sample j. Tip depths of a large sample that is the caller's own (`own`)
# are written to a temporary file (`file`, removed by the caller) and read
# back by column, so that they are not held while the routine runs.
tip_summary <- function(tip_times, own) {
  n <- nrow(tip_times)
  m <- ncol(tip_times)
  youngest <- numeric(m)
  for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% 1000L)) {
    youngest[cols] <- vapply(cols, function(j) max(tip_times[, j]), 0)
    collect_young(as.double(length(tip_times)))
  }
  stats <- tip_height_stats(tip_times, youngest)
  file <- NULL
  if (own && as.double(n) * m > 5e6) {
    file <- tempfile("tarnvole-tips-")
    con <- file(file, "wb")
    per <- max(1L, 1000000L %/% n)
    for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% per)) {
      writeBin(as.vector(tip_times[, cols, drop = FALSE]), con)
      collect_young(as.double(length(tip_times)))
    }
    close(con)
    tip_times <- NULL
  }
  column <- function(j) {
    if (is.null(file)) return(tip_times[, j])
    con <- file(file, "rb")
    on.exit(close(con))
    seek(con, (j - 1) * n * 8)
    readBin(con, "double", n)
  }
  list(youngest = youngest, stats = stats, column = column, file = file)
}

summarise_phylo_sample <- function(s, heights, tips) {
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
  youngest <- tips$youngest
  stats <- matrix(NA_real_, N, 4L)
  stats[seq_len(n), ] <- tips$stats
  # held[t, i]: the row of `times` whose node holds the clade of the chosen
  # tree's node n + i in the samples of topology t, NA where they hold none
  # (an n-th column takes the nodes that hold none of the clades)
  pos <- integer(n)
  pos[dfs_tips(res$parent, n)] <- seq_len(n)
  key <- run_keys(matrix(res$parent), pos, n)
  # (samples of one topology have one column of parents: looked up once)
  topology <- column_topologies(s$parents)
  first <- which(!duplicated(topology))
  held <- matrix(NA_integer_, length(first), n)
  # (in chunks of a million nodes: the walk's steps are one per node, each
  # over a chunk's trees, and they cost little memory)
  for (cols in split(seq_along(first), (seq_along(first) - 1L) %/% chunk_trees(n, 1000000L))) {
    p <- if (length(cols) == m) s$parents else s$parents[, first[cols], drop = FALSE]
    row <- held_rows(run_keys(p, pos, n), key, n)
    # (node by node: node n + i of the chunk's tree j at (i - 1) length(cols)
    # + j; a column of nodes at a time, in place)
    dim(row) <- c(length(cols), n - 1L)
    for (i in seq_len(n - 1L)) held[(row[, i] - 1L) * length(first) + cols] <- i
    rm(p, row)
    collect_young(as.double(N) * m)
  }
  # the heights of each clade where it is held, a block of clades at a time
  # (each sample's row taken from its topology's; sample by row, clade by
  # column, NA where the sample does not hold the clade), as many as the
  # routine counted
  offs <- (seq_len(m) - 1L) * (n - 1L)
  per <- max(1L, 500000L %/% m)
  for (rows in split(seq_len(n - 1L), (seq_len(n - 1L) - 1L) %/% per)) {
    h <- if (length(first) == m) held[, rows, drop = FALSE] else held[topology, rows, drop = FALSE]
    dim(h) <- NULL  # (indexed by a two-column matrix, a matrix reads it by pairs)
    stats[n + rows, ] <- height_stats(rep_each(seq_along(rows), m),
                                      youngest - s$times[h + offs], length(rows),
                                      k = as.integer(res$support[n + rows]))
    rm(h)
    collect_young(as.double(N) * m)
  }
  db <- c(tips$column(b), s$times[, b])  # the chosen tree's depths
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
  # edges in ape's cladewise order, as ape's reorder.phylo() gives them
  o <- cladewise_edges(tree$edge, n + 1L)
  tree$edge <- tree$edge[o, , drop = FALSE]
  tree$edge.length <- tree$edge.length[o]
  attr(tree, "order") <- "cladewise"
  node <- order(ape_of)  # the sample's node at each ape node number
  posterior <- res$support / m
  tree$node.label <- format_posterior(posterior[node[internal]])
  tree$annotations <- data.frame(
    node = seq_len(N), posterior = posterior[node], height = stats[node, 1],
    height_median = stats[node, 2], height_hpd_lower = stats[node, 3],
    height_hpd_upper = stats[node, 4], time_mean = res$mean[node],
    time_sd = res$sd[node])
  if (!is.null(s$node_hosts)) {
    # `held` has a row per topology; the hosts are counted sample by sample
    hs <- node_host_shares(s$node_hosts, t(held[topology, seq_len(n - 1L), drop = FALSE]), n,
                           length(s$hosts))
    tree$annotations$host <- s$hosts[hs$host[node]]
    tree$annotations$host_posterior <- hs$share[node]
  }
  tree$support <- as.integer(res$support[node[internal]])
  tree$posterior <- posterior[node[internal]]
  tree$time_mean <- res$mean[node[internal]]
  tree$time_sd <- res$sd[node[internal]]
  tree$node_time <- db[node[internal]]
  tree$node_height <- carried[node]
  tree$mcc_index <- b + s$offset
  tree$n_trees <- m
  tree$heights <- heights
  tree$annotated <- summary_key(tree)
  class(tree) <- c("tarnvole_mcc", "phylo")
  tree
}

format_posterior <- function(p) formatC(p, digits = 4, format = "fg")

# The most probable host of each node of the chosen tree (numbered as the
# sample numbers it, 1..N) and that host's share, over the samples that hold
# the node's clade: a tip's host in every sample, an internal node's host in
# the samples where `held` (n - 1 x m, as summarise_phylo_sample() finds it)
# places the clade. `nh` holds each node's host in each sample (N x m, the
# sample's numbering, hosts 1..H). Equally frequent hosts: the first in the
# fit's order. The counts are kept sparse (one run per node and host seen),
# so that many hosts cost no N x H table.
node_host_shares <- function(nh, held, n, H) {
  N <- nrow(nh)
  m <- ncol(nh)
  at <- which(held > 0L)
  j <- (at - 1L) %/% (n - 1L) + 1L
  node <- c(rep(seq_len(n), m), n + (at - 1L) %% (n - 1L) + 1L)
  host <- c(as.vector(nh[seq_len(n), , drop = FALSE]), nh[n + held[at] + (j - 1L) * N])
  runs <- rle(sort((node - 1) * H + (host - 1), method = "radix"))
  rn <- runs$values %/% H + 1
  rh <- runs$values %% H + 1
  o <- order(rn, -runs$lengths, rh, method = "radix")
  first <- o[!duplicated(rn[o])]
  best <- integer(N)
  share <- numeric(N)
  best[rn[first]] <- as.integer(rh[first])
  share[rn[first]] <- runs$lengths[first] / tabulate(node, N)[rn[first]]
  list(host = best, share = share)
}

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
# changed since mcc_tree() made it: its topology (as after ape::drop.tip()), its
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
                         if ((is.numeric(a[[col]]) || is.character(a[[col]])) &&
                             length(a[[col]]) == N && length(key$annotations[[col]]) == N)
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
