CCphylo <- function(...) call_routine("CCphylotree", ...)
CCtrans <- function(...) call_routine("CCtranstree", ...)

test_that("the three-tree example gives its tables and consensus", {
  par <- c(4L, 4L, 5L, 5L, 0L, 4L, 5L, 4L, 5L, 0L, 5L, 5L, 4L, 0L, 4L)
  tm <- c(1, 2, 1.5, 2.5, 3, 1.2)
  got <- CCphylo(par, tm, c(3L, 3L))
  expect_identical(got[1:15], c(4, 4, 5, 5, 0, 3, 3, 3, 2, 3, 0, 0, 0, 1.1, 2.5))
  expect_equal(got[19:20], c(sqrt(0.02), 0.5), tolerance = 1e-12)
  expect_identical(got[c(16:18, 21:26)], c(0, 0, 0, 0, 0, 0, 1, 2, 1))
  ref <- ref_consensus(par, tm, 3L, 3L)
  expect_identical(ref$index, c(0L, 1L, 2L, 1L, 1L, 0L))
  expect_identical(ref$counts, c(2L, 3L, 1L))
  expect_identical(got, ref$consensus)
})

test_that("small and tied samples follow the rules", {
  # n = 2: one internal node, the root of every tree
  got <- CCphylo(rep(c(3L, 3L, 0L), 3), c(1, 2, 4), c(2L, 3L))
  expect_length(got, 16)
  expect_identical(got[c(1:6, 9, 15:16)], c(3, 3, 0, 3, 3, 3, 7 / 3, 1, 1))
  expect_equal(got[12], sd(c(1, 2, 4)), tolerance = 1e-12)
  # m = 1: supports 1, sd NaN, tree 1
  one <- CCphylo(c(4L, 4L, 5L, 5L, 0L), c(0.5, 0.1), c(3L, 1L))
  expect_identical(one[c(9:10, 14:15, 26)], c(1, 1, 0.5, 0.1, 1))
  expect_true(all(is.nan(one[19:20])))
  # trees 2 and 3 tie above tree 1: the lower one wins
  a <- c(4L, 4L, 5L, 5L, 0L); b <- c(5L, 4L, 4L, 5L, 0L)
  tie <- CCphylo(c(b, a, a, b, a), rep(1, 10), c(3L, 5L))
  expect_identical(tie[26], 2)
  # transmission: n = 1, and the two-host example
  expect_identical(CCtrans(c(0L, 0L), c(3, 5), c(1L, 2L))[c(1:3, 5:6)],
                   c(0, 2, 4, 3, 1))
  two <- CCtrans(c(0L, 1L, 2L, 0L), c(1, 2, 3, 4), c(2L, 2L))
  expect_identical(two[c(1:5, 9:11)], c(0, 1, 2, 1, 2.5, 1, 2, 1))
  expect_equal(two[7], 3 / sqrt(2), tolerance = 1e-12)
  expect_true(is.nan(two[8]))
  ttie <- CCtrans(c(0L, 1L, 2L, 0L, 2L, 0L), 1:6, c(2L, 3L))
  expect_identical(ttie[11], 2)
})

test_that("random samples match the plain reading bit for bit", {
  set.seed(2024)
  for (rep in 1:12) {
    n <- sample(c(2:8, 25), 1)
    m <- sample(c(1:5, 40), 1)
    pool <- lapply(1:3, function(i) random_phylo_parents(n))
    par <- unlist(lapply(seq_len(m), function(j)
      renumber_internal(pool[[sample.int(3, 1)]], n)))
    tm <- round(runif(m * (n - 1), 0, 5), sample(0:2, 1))
    expect_identical(CCphylo(par, tm, c(n, m)),
                     ref_consensus(par, tm, n, m)$consensus,
                     info = paste("phylo", n, m))
    tpool <- lapply(1:3, function(i) random_trans_parents(n))
    tpar <- unlist(lapply(seq_len(m), function(j) tpool[[sample.int(3, 1)]]))
    ttm <- round(runif(m * n, 0, 5), sample(0:2, 1))
    expect_identical(CCtrans(tpar, ttm, c(n, m)),
                     ref_consensus(tpar, ttm, n, m, phylo = FALSE)$consensus,
                     info = paste("trans", n, m))
  }
})

test_that("what the tally accepts stays accepted", {
  # several roots and NA or negative entries ending paths
  par <- c(0L, 1L, NA, -3L)
  want <- ref_consensus(par, c(1, 2, 3, 4), 4L, 1L, phylo = FALSE)$consensus
  want[3] <- -2147483648  # NA arrives as the most negative int
  expect_identical(CCtrans(par, c(1, 2, 3, 4), c(4L, 1L)), want)
  # longer vectors and dims: the extra entries are not read
  par <- c(4L, 4L, 5L, 5L, 0L)
  expect_identical(CCphylo(c(par, 99L), c(1, 2, 99), c(3L, 1L, 7L)),
                   CCphylo(par, c(1, 2), c(3L, 1L)))
})

test_that("malformed samples are rejected with what is wrong", {
  p3 <- c(4L, 4L, 5L, 5L, 0L)
  cases <- list(
    list(CCphylo, list(p3, c(1, 2), 3L), "dims: 1 entries, fewer than the two (n, m) needed"),
    list(CCphylo, list(p3, c(1, 2), c(1L, 1L)), "dims: n must be at least 2 tips, got 1"),
    list(CCphylo, list(p3, c(1, 2), c(3L, 0L)), "dims: m must be at least 1 sampled tree, got 0"),
    list(CCphylo, list(p3, c(1, 2), c(NA, 1L)), "dims: n must be at least 2 tips"),
    list(CCphylo, list(p3, c(1, 2), c(3L, 2L)), "parents: 5 entries, fewer than the 10 of 2 trees of 5 nodes"),
    list(CCphylo, list(p3, 1, c(3L, 1L)), "times: 1 entries, fewer than the 2 clade slots"),
    list(CCphylo, list(c(4L, 4L, 6L, 5L, 0L), c(1, 2), c(3L, 1L)),
         "parents: tree 1, node 3 has parent 6, above the node count 5"),
    list(CCphylo, list(c(4L, 1L, 5L, 5L, 0L), c(1, 2), c(3L, 1L)),
         "parents: tree 1, node 2 has the tip 1 as its parent"),
    list(CCphylo, list(c(p3, 4L, 4L, 5L, 5L, 4L), c(1, 2, 1, 2), c(3L, 2L)),
         "parents: tree 2 has a cycle of parent links"),
    list(CCphylo, list(p3, c(1, 2), c(100000L, 100000L)),
         "dims: n x m = 100000 x 100000 gives more clade slots than an int can number"),
    list(CCtrans, list(0L, 1, c(0L, 1L)), "dims: n must be at least 1 host, got 0"),
    list(CCtrans, list(c(0L, 3L), c(1, 2), c(2L, 1L)),
         "parents: tree 1, node 2 has parent 3, above the node count 2"),
    list(CCtrans, list(c(2L, 1L), c(1, 2), c(2L, 1L)), "parents: tree 1 has a cycle of parent links"),
    list(CCtrans, list(c(0L, 1L), 1, c(2L, 1L)), "times: 1 entries, fewer than the 2 clade slots")
  )
  for (case in cases) {
    expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
})

test_that("mcc_tree picks the tree phangorn picks and annotates it", {
  skip_if_not_installed("phangorn")
  set.seed(12)
  base <- ape::rcoal(15)
  trees <- lapply(1:60, function(i) {
    tr <- base
    for (k in seq_len(sample(0:2, 1))) tr <- phangorn::rNNI(tr, 1)
    tr$edge.length <- tr$edge.length * runif(1, 0.8, 1.2)
    tr
  })
  class(trees) <- "multiPhylo"
  mcc <- mcc_tree(trees)
  ref <- phangorn::maxCladeCred(trees, rooted = TRUE)
  expect_true(ape::all.equal.phylo(ape::unroot(ref), ape::unroot(mcc),
                                   use.edge.length = FALSE))
  expect_equal(ape::node.depth.edgelength(mcc)[16:29], mcc$node_time)
  expect_true(all(mcc$support >= 1 & mcc$support <= 60))
  expect_identical(mcc$support[1], 60L)  # the root clade
  expect_error(mcc_tree(list(base, ape::rcoal(4))), "`trees[[2]]` has 4 tips, 3 internal nodes and 6 edges; the first tree has 15 tips",
               fixed = TRUE)
})

test_that("mcc_tree gives the same summary whatever order each tree's edges come in", {
  set.seed(21)
  base <- ape::rcoal(12)
  trees <- lapply(1:40, function(i) {
    tr <- if (i %% 3 == 0 || i <= 9) ape::rcoal(12, tip.label = base$tip.label) else base
    tr$edge.length <- tr$edge.length * runif(1, 0.8, 1.2)
    tr
  })
  shuffled <- lapply(seq_along(trees), function(i) {
    tr <- trees[[i]]
    o <- switch(i %% 3 + 1, seq_len(nrow(tr$edge)), nrow(tr$edge):1, sample(nrow(tr$edge)))
    tr$edge <- tr$edge[o, ]
    tr$edge.length <- tr$edge.length[o]
    attr(tr, "order") <- NULL
    tr
  })
  postorder <- lapply(trees, ape::reorder.phylo, "postorder")
  for (h in c("keep", "median")) {
    a <- mcc_tree(trees, heights = h)
    expect_identical(unclass(mcc_tree(shuffled, heights = h)), unclass(a))
    expect_identical(unclass(mcc_tree(postorder, heights = h)), unclass(a))
    # the trees walked in chunks of 7 (the chosen one in a middle chunk)
    old <- options(tarnvole.chunk_trees = 7L)
    expect_identical(unclass(mcc_tree(shuffled, heights = h)), unclass(a))
    options(old)
  }
  old <- options(tarnvole.chunk_trees = 7L)
  on.exit(options(old))
  bad <- shuffled
  bad[[31]]$edge.length[3] <- -1
  expect_error(mcc_tree(bad), "`trees[[31]]` has missing or negative branch lengths", fixed = TRUE)
  bad <- shuffled
  bad[[23]]$edge[2, 2] <- bad[[23]]$edge[1, 2]
  expect_error(mcc_tree(bad, burnin = 2), "`trees[[23]]` is not a rooted binary tree of 12 tips",
               fixed = TRUE)
})

test_that("a proposed walk out of order is caught and the trees numbered as in level order", {
  set.seed(8)
  for (n in c(3L, 7L, 30L)) {
    N <- 2L * n - 1L
    trees <- lapply(1:6, function(i) ape::rcoal(n, tip.label = paste0("t", seq_len(n))))
    p <- vapply(trees, function(tr) {
      x <- integer(N)
      x[tr$edge[, 2]] <- tr$edge[, 1]
      x
    }, integer(N))
    # each tree's internal nodes other than the root: children first (as
    # postorder edges reach them), parents first, and at random
    reached <- lapply(trees, function(tr) {
      e <- ape::reorder.phylo(tr, "postorder")$edge
      e[e[, 2] > n, 2]
    })
    walks <- list(
      children_first = do.call(rbind, reached),
      parents_first = do.call(rbind, lapply(reached, rev)),
      at_random = do.call(rbind, lapply(reached, function(r) r[sample.int(length(r))])))
    want <- tarnvole:::clade_numbers(p, n, function(j) sprintf("tree %d", j))
    for (kind in names(walks)) {
      got <- tarnvole:::clade_numbers(p, n, function(j) sprintf("tree %d", j), list(walks[[kind]]))
      expect_identical(got, want, info = sprintf("%d tips, walk %s", n, kind))
    }
    # the trees' own numbering proposed (ape's: parents first, n + 1 the root)
    expect_identical(tarnvole:::clade_numbers(p, n, function(j) sprintf("tree %d", j),
                                              list(matrix(rev((n + 2L):N), 6L, n - 2L, byrow = TRUE))),
                     want, info = sprintf("%d tips, own numbering", n))
  }
})

test_that("mcc_tree refuses trees that are not rooted and binary, naming the tree", {
  # a tree of 4 tips: root 5 over 6 = (1, 2) and 7 = (3, 4), then edits of it
  good <- structure(list(edge = cbind(c(5L, 5L, 6L, 6L, 7L, 7L), c(6L, 7L, 1L, 2L, 3L, 4L)),
                         edge.length = rep(1, 6), tip.label = paste0("t", 1:4), Nnode = 3L),
                    class = "phylo")
  edit <- function(parent = NULL, child = NULL, len = NULL) {
    tr <- good
    if (!is.null(parent)) tr$edge[, 1] <- parent
    if (!is.null(child)) tr$edge[, 2] <- child
    if (!is.null(len)) tr$edge.length <- len
    tr
  }
  not_binary <- "`trees[[2]]` is not a rooted binary tree of 4 tips"
  cases <- list(
    list(edit(child = c(6L, 7L, 1L, 1L, 3L, 4L)), not_binary),           # tip 1 twice, tip 2 never
    list(edit(parent = c(5L, 5L, 6L, 1L, 7L, 7L)), not_binary),          # a tip with a child
    list(edit(parent = c(5L, 5L, 5L, 6L, 7L, 7L), child = c(6L, 7L, 1L, 2L, 3L, 4L)), not_binary),
    list(edit(parent = c(5L, 5L, 6L, 6L, 7L, 7L), child = c(1L, 2L, 7L, 3L, 6L, 4L)), not_binary),  # 6 and 7 in a cycle
    list(edit(child = c(6L, 8L, 1L, 2L, 3L, 4L)), not_binary),           # a node above the count
    list(edit(child = c(6L, 7L, 1L, 2L, 3L, 0L)), not_binary),
    list(edit(len = c(1, 1, -1, 1, 1, 1)), "`trees[[2]]` has missing or negative branch lengths"),
    list(edit(len = c(1, 1, NA, 1, 1, 1)), "`trees[[2]]` has missing or negative branch lengths"),
    list(edit(child = c(6, 7, 1, 2, 3, 4.5)), "`trees[[2]]$edge[6, 2]` is 4.5, not a node number in 1..7")
  )
  for (case in cases) {
    expect_error(mcc_tree(list(good, case[[1]], good)), case[[2]], fixed = TRUE)
  }
  # in a sampler's states: a second root in the second column
  states <- structure(list(parents = cbind(c(5L, 5L, 6L, 6L, 0L, 5L, 0L),
                                           c(5L, 5L, 6L, 6L, 0L, 0L, 5L)),
                           times = matrix(0, 7, 2), labels = paste0("t", 1:4)),
                      class = "tarnvole_states")
  states$parents[, 1] <- c(6L, 6L, 7L, 7L, 0L, 5L, 5L)
  expect_error(mcc_tree(states), "`trees$parents[, 2]` is not a rooted binary tree of 4 tips",
               fixed = TRUE)
})

test_that("mcc_tree takes edge matrices of whole numbers stored as doubles as the integers they are", {
  set.seed(5)
  base <- ape::rcoal(9)
  trees <- c(base, ape::rcoal(9, tip.label = base$tip.label), base,
             ape::reorder.phylo(ape::rcoal(9, tip.label = base$tip.label), "postorder"))
  as_double <- unclass(trees)
  for (j in c(2L, 3L)) storage.mode(as_double[[j]]$edge) <- "double"  # labels in another order, in order
  for (h in c("keep", "median")) {
    expect_identical(mcc_tree(as_double, heights = h), mcc_tree(unclass(trees), heights = h))
  }
})

test_that("mcc_transmission reports one row per host", {
  parents <- cbind(c(0, 1, 1), c(0, 1, 2), c(0, 1, 1))
  times <- cbind(c(0, 1, 2), c(0, 1.5, 2.5), c(0, 1.2, 1.8))
  res <- mcc_transmission(parents, times)
  expect_identical(res$parent, c(0L, 1L, 1L))
  expect_identical(res$support, c(3L, 2L, 3L))
  expect_identical(attr(res, "mcc_index"), 1L)
  expect_error(mcc_transmission(parents, times[, 1:2]), "same shape")
})

test_that("the edge orders worked out without ape are ape's", {
  set.seed(33)
  for (i in 1:60) {
    n <- c(2L, 3L, 17L, 40L)[i %% 4 + 1L]
    tr <- if (i %% 2) ape::rtree(n) else ape::rcoal(n)
    o <- switch(i %% 3 + 1L, sample(nrow(tr$edge)), nrow(tr$edge):1, seq_len(nrow(tr$edge)))
    tr$edge <- tr$edge[o, , drop = FALSE]
    tr$edge.length <- tr$edge.length[o]
    attr(tr, "order") <- NULL
    ref <- ape::reorder.phylo(tr, "cladewise")
    expect_identical(tr$edge[tarnvole:::cladewise_edges(tr$edge, n + 1L), , drop = FALSE], ref$edge)
    # children first: every internal node after the internal nodes below it
    kids <- split(tr$edge[, 2], factor(tr$edge[, 1], levels = seq_len(2L * n - 1L)))
    post <- tarnvole:::children_first(kids, n + 1L)
    expect_setequal(post, (n + 1L):(2L * n - 1L))
    inner <- tr$edge[, 2] > n
    expect_true(all(match(tr$edge[inner, 2], post) < match(tr$edge[inner, 1], post)))
  }
})
