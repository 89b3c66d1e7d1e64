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

# One chunk of k trees in the routines' format: `parents` (N x k, each tree
# in its own numbering of the internal nodes, tips in the order of the
# labels, 0 for the root) with either `len`, each node's branch length (N x
# k, the root's not read), or `depth`, each node's depth (N x k). Checks that
# each tree is rooted and binary (naming tree j by `what(j)`), and numbers its
# internal nodes by their clades (see new_phylo_sample()).
sample_chunk <- function(parents, n, what, len = NULL, depth = NULL) {
  N <- 2L * n - 1L
  k <- ncol(parents)
  not_binary <- function(j) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(j), n), call. = FALSE)
  }
  tree_of <- function(i) (i - 1L) %/% N + 1L
  offs <- (seq_len(k) - 1L) * N
  p <- as.vector(parents)
  # one root, an internal node; every other node below an internal node;
  # two children each
  root <- which(p == 0L)
  if (length(root) != k || any(tree_of(root) != seq_len(k)) || any((root - 1L) %% N < n)) {
    is_root <- matrix(p == 0L, N)
    not_binary(which(colSums(is_root) != 1L | colSums(is_root[seq_len(n), , drop = FALSE]) > 0L)[1L])
  }
  pg <- p + rep(offs, each = N)
  pg[root] <- 0L
  bad <- which(p != 0L & (p <= n | p > N))
  if (length(bad)) not_binary(tree_of(bad[1L]))
  kids <- matrix(tabulate(pg, N * k), N)[-seq_len(n), , drop = FALSE]
  if (any(kids != 2L)) not_binary(which(colSums(kids != 2L) > 0L)[1L])
  # trees whose internal nodes are not numbered parents first (as ape
  # numbers them) are renumbered by levels; a cycle is refused there
  v <- rep(seq_len(N), k)
  late <- which(p > v & v > n)
  if (length(late)) {
    redo <- unique(tree_of(late))
    cols <- (rep(redo, each = N) - 1L) * N + seq_len(N)
    pm <- p[cols]
    map <- level_numbers(matrix(pm, N), n, function(j) not_binary(redo[j]))
    ro <- rep((seq_along(redo) - 1L) * N, each = N)
    at <- map + ro
    newp <- integer(length(cols))
    newp[at] <- c(0L, map)[(pm + ro) * (pm > 0L) + 1L]
    p[cols] <- newp
    if (!is.null(len)) { x <- len[cols]; len[cols[at]] <- x }
    if (!is.null(depth)) { x <- depth[cols]; depth[cols[at]] <- x }
    root <- which(p == 0L)
    pg <- p + rep(offs, each = N)
    pg[root] <- 0L
  }
  dim(pg) <- c(N, k)
  # depths, parents first: the root at 0, then each node its parent's depth
  # plus its branch (added as ape adds them)
  if (is.null(depth)) {
    depth <- numeric(N * k)
    for (v in seq_len(n - 2L) + n + 1L) {
      depth[v + offs] <- depth[pg[v, ]] + len[v + offs]
    }
    tips <- rep(seq_len(n), k) + rep(offs, each = n)
    depth[tips] <- depth[pg[seq_len(n), ]] + len[tips]
  } else {
    depth <- as.vector(depth)
  }
  # the lowest tip and the size of every clade, children first
  low <- rep(c(seq_len(n), rep(N, n - 1L)), k)
  size <- rep(c(rep(1L, n), integer(n - 1L)), k)
  tp <- pg[seq_len(n), , drop = FALSE]
  first <- !duplicated(as.vector(tp))  # tips in increasing order: the lowest comes first
  low[tp[first]] <- row(tp)[first]
  size <- size + tabulate(tp, N * k)
  if (n > 2L) {
    for (v in N:(n + 2L)) {
      up <- pg[v, ]
      low[up] <- pmin(low[up], low[v + offs])
      size[up] <- size[up] + size[v + offs]
    }
  }
  # internal nodes in the order of their clades, tree by tree
  inner <- rep((n + 1L):N, k) + rep(offs, each = n - 1L)
  key <- low[inner] * (n + 1) - size[inner]
  o <- order(rep(seq_len(k), each = n - 1L), key, method = "radix")
  new <- seq_len(N * k) - rep(offs, each = N)  # tips keep their numbers
  new[inner[o]] <- rep((n + 1L):N, k)
  out <- integer(N * k)
  at <- new + rep(offs, each = N)
  out[at] <- c(0L, new)[as.vector(pg) + 1L]
  dm <- numeric(N * k)
  dm[at] <- depth
  dim(out) <- dim(dm) <- c(N, k)
  list(parents = out, times = dm[-seq_len(n), , drop = FALSE],
       tip_times = dm[seq_len(n), , drop = FALSE])
}

# For trees (parents in an N x k matrix, internal nodes in any order) the
# number of each node once the internal nodes are put in level order: by the
# number of links up to the root (found by pointer jumping), then by their
# own number. A cycle of parent links is refused through `refuse(j)`.
level_numbers <- function(p, n, refuse) {
  N <- nrow(p)
  k <- ncol(p)
  offs <- rep((seq_len(k) - 1L) * N, each = N)
  up <- ifelse(p > 0L, p + offs, 0L)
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
  E <- N - 1L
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
    s <- sample_chunk(x$parents, n, what, len = x$len)
    parents[, cols] <- s$parents
    times[, cols] <- s$times
    tip_times[, cols] <- s$tip_times
  }
  new_phylo_sample(parents, times, tip_times, labels, offset)
}

# The parents (N x k, ape's numbering, tips in the order of `labels`) and
# branch lengths by node of a list of k phylo trees; tree j is named by
# `what(j)` in messages.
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
  e <- unlist(edge, use.names = FALSE)
  if (!is.integer(e)) e <- as_node_numbers(e, "trees")
  dim(e) <- c(2L * E, k)
  l <- as.double(unlist(len, use.names = FALSE))
  if (anyNA(l) || min(l) < 0) {
    j <- (which(is.na(l) | l < 0)[1L] - 1L) %/% E + 1L
    stop(sprintf("%s has missing or negative branch lengths", what(j)), call. = FALSE)
  }
  not_binary <- function(j) {
    stop(sprintf("%s is not a rooted binary tree of %d tips", what(j), n), call. = FALSE)
  }
  if (min(e) < 1L || max(e) > N) not_binary((which(e < 1L | e > N)[1L] - 1L) %/% (2L * E) + 1L)
  ch <- e[E + seq_len(E), , drop = FALSE] + rep((seq_len(k) - 1L) * N, each = E)
  if (anyDuplicated(as.vector(ch))) {
    not_binary((ch[duplicated(as.vector(ch))][1L] - 1L) %/% N + 1L)
  }
  parents <- integer(N * k)
  parents[ch] <- e[seq_len(E), ]
  node_len <- numeric(N * k)
  node_len[ch] <- l
  dim(parents) <- dim(node_len) <- c(N, k)
  list(parents = parents, len = node_len)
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

# Mean, median and HPD interval of the heights of the tips, a block of tips
# at a time; tips whose height never varies (all of them on trees of one
# date) need no sort.
tip_height_stats <- function(tip_times, youngest) {
  n <- nrow(tip_times)
  m <- ncol(tip_times)
  stats <- matrix(NA_real_, n, 4L)
  per <- max(1L, 2000000L %/% m)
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
  res <- decode_consensus(CCphylotree(s$parents, s$times, c(n, m)), N)
  b <- res$chosen
  # heights: time before the youngest tip of each sample
  youngest <- apply(s$tip_times, 2L, max)
  stats <- matrix(NA_real_, N, 4L)
  stats[seq_len(n), ] <- tip_height_stats(s$tip_times, youngest)
  # held[i, j]: the row of `times` whose node holds the clade of the chosen
  # tree's node n + i in sample j, 0 where it holds none
  pos <- integer(n)
  pos[dfs_tips(res$parent, n)] <- seq_len(n)
  key <- run_keys(matrix(res$parent), pos, n)
  held <- matrix(0L, n - 1L, m)
  size <- chunk_trees(n)
  for (cols in split(seq_len(m), (seq_len(m) - 1L) %/% size)) {
    row <- match(run_keys(s$parents[, cols, drop = FALSE], pos, n), key)
    at <- which(!is.na(row))
    held[cbind(row[at], cols[(at - 1L) %/% (n - 1L) + 1L])] <- (at - 1L) %% (n - 1L) + 1L
  }
  # the heights of each clade where it is held, a block of clades at a time
  per <- max(1L, 2000000L %/% m)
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
