# Posterior summaries against TreeAnnotator (BEAST 1.10.4) on a posterior
# that BEAST made from fixtures/beast-posterior.xml (10 dated tips, 2,501
# trees); TreeAnnotator was run as
#   treeannotator -burninTrees 250 -heights <mean|median|keep> posterior out
annotation_cols <- c("posterior", "height", "height_median", "height_hpd_lower",
                     "height_hpd_upper")

test_that("the summary equals TreeAnnotator's for every choice of heights", {
  trees <- beast_posterior()
  for (h in c("mean", "median", "keep")) {
    mcc <- mcc_tree(trees, burnin = 250, heights = h)
    ta <- read_annotated_nexus(fixture(sprintf("treeannotator-%s.tree", h)))
    at <- match(clade_keys(mcc), clade_keys(ta))
    expect_false(anyNA(at), label = paste(h, "same clades"))
    expect_identical(mcc$mcc_index, 251L)  # TreeAnnotator's tree number 251
    for (col in annotation_cols) {
      ours <- mcc$annotations[[col]]
      theirs <- ta$annotations[[col]][at]
      given <- !is.na(theirs)  # no median or HPD for a height that never varies
      expect_gt(sum(given), 8)
      expect_equal(ours[given], theirs[given], tolerance = 1e-9, label = paste(h, col))
    }
    # the tree carries the heights it was asked for
    expect_equal(ape::node.depth.edgelength(mcc), ape::node.depth.edgelength(ta)[at],
                 tolerance = 1e-9, label = paste(h, "node depths"))
    expect_identical(mcc$node.label, tarnvole:::format_posterior(mcc$posterior))
  }
})

test_that("burn-in drops leading samples by number or share", {
  trees <- beast_posterior()
  a <- mcc_tree(trees, burnin = 250)
  b <- mcc_tree(trees, burnin = 0.1)  # floor(250.1)
  c <- mcc_tree(trees[251:2501])
  expect_identical(a$annotations, b$annotations)
  expect_identical(a$annotations, c$annotations)
  expect_identical(c(a$mcc_index, c$mcc_index + 250L), c(251L, 251L))
  expect_identical(a$n_trees, 2251L)
  expect_error(mcc_tree(trees, burnin = 2501), "leaves none of the 2501 samples")
  expect_error(mcc_tree(trees, burnin = -1), "`burnin` must be")
})

test_that("HPD intervals are the shortest, rounding the count half up", {
  hpd <- function(x) unname(tarnvole:::height_stats(rep(1L, length(x)), x, 1L)[1, 3:4])
  # 30 values: floor(28.5 + 0.5) = 29 of them (round() would take 28)
  x <- c(0, 1:28 / 100, 5)
  expect_identical(hpd(x), c(0, 0.28))
  # 20 values, 19 in the interval: [0, 18] and [1, 19] are equally short
  expect_identical(hpd(sample(0:19 + 0)), c(0, 18))
  expect_identical(hpd(7), c(7, 7))
})

test_that("annotated NEXUS reads back with the same clades and annotations", {
  trees <- beast_posterior()
  mcc <- mcc_tree(trees, burnin = 250, heights = "median")
  f <- tempfile(fileext = ".tree")
  write_annotated_nexus(mcc, f)
  back <- read_annotated_nexus(f)
  at <- match(clade_keys(mcc), clade_keys(back))
  expect_false(anyNA(at))
  for (col in annotation_cols) {
    expect_identical(back$annotations[[col]][at], mcc$annotations[[col]])
  }
  expect_identical(ape::node.depth.edgelength(back)[at], ape::node.depth.edgelength(mcc))
  # ape reads the same tree, comments aside
  plain <- ape::read.nexus(f)
  expect_true(ape::all.equal.phylo(plain, back, use.edge.length = TRUE))
})

test_that("annotations that no longer match the tree are refused", {
  mcc <- mcc_tree(beast_posterior(), burnin = 250)
  cut <- ape::drop.tip(mcc, "h01")
  expect_error(print(cut), "annotations describe 19 nodes but it has 17", fixed = TRUE)
  expect_error(plot(cut), "cannot plot this maximum-clade-credibility tree")
  moved <- mcc
  moved$edge[1:2, 2] <- moved$edge[2:1, 2]
  expect_error(print(moved), "edges are no longer those")
  # a reordering keeps the nodes, so the annotations still hold
  expect_output(print(ape::reorder.phylo(mcc, "postorder")), "Maximum-clade-credibility")
})

test_that("trees of one topology give the same mean and median summary whichever is chosen", {
  set.seed(3)
  base <- ape::rcoal(7)
  other <- ape::rcoal(7, tip.label = base$tip.label)
  scaled <- function(tr, f) { tr$edge.length <- tr$edge.length * f; tr }
  trees <- c(scaled(base, 1), other, scaled(base, 1.3), scaled(base, 0.7))
  flipped <- trees[c(3, 2, 1, 4)]
  for (h in c("mean", "median")) {
    a <- mcc_tree(trees, heights = h)
    b <- mcc_tree(flipped, heights = h)
    expect_identical(clade_keys(a), clade_keys(b))
    expect_equal(a$annotations, b$annotations, tolerance = 1e-15)
    expect_equal(ape::node.depth.edgelength(a), ape::node.depth.edgelength(b), tolerance = 1e-15)
  }
})

test_that("a sampler's states summarise as its trees do", {
  set.seed(5)
  tree <- ape::rcoal(8)
  aln <- random_alignment(tree, 40, 1)
  env <- model_env(tree, aln, mu = 1)
  run <- tree_sampler(env, 300, thin = 10)
  expect_s3_class(run$trees, "multiPhylo")
  from_states <- mcc_tree(run$states, burnin = 5, heights = "mean")
  from_trees <- mcc_tree(run$trees, burnin = 5, heights = "mean")
  expect_identical(from_states$mcc_index, from_trees$mcc_index)
  at <- match(clade_keys(from_trees), clade_keys(from_states))
  expect_equal(from_states$annotations[at, -1], from_trees$annotations[, -1],
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("infector probabilities are the plain tabulation", {
  set.seed(8)
  n <- 6
  m <- 40
  parents <- sapply(seq_len(m), function(j) random_trans_parents(n))
  parents[parents == 0 & runif(length(parents)) < 0.5] <- -1  # any value below 1
  rownames(parents) <- paste0("h", 1:n)
  p <- infector_probabilities(parents, burnin = 10)
  kept <- parents[, 11:m]
  ref <- matrix(0, n, n + 1, dimnames = list(rownames(parents), c("index", rownames(parents))))
  for (i in 1:n) for (j in seq_len(ncol(kept))) {
    col <- if (kept[i, j] < 1) 1 else kept[i, j] + 1
    ref[i, col] <- ref[i, col] + 1 / ncol(kept)
  }
  expect_equal(unclass(p), ref, tolerance = 1e-14, ignore_attr = "class")
  expect_equal(unname(rowSums(p)), rep(1, n))
  expect_error(infector_probabilities(parents + 10), "not a host of the 6 rows")
  # the support of the consensus infector, apart from the clade support
  times <- matrix(runif(n * m), n, m)
  tt <- mcc_transmission(parents, times, burnin = 10)
  chosen <- ifelse(tt$parent < 1, 1, tt$parent + 1)
  expect_equal(tt$infector_posterior, unname(unclass(p)[cbind(1:n, chosen)]))
  expect_identical(attr(tt, "mcc_index") > 10L, TRUE)
})

test_that("a host's clade support is not its infector's support", {
  base <- c(0, 1, 1, 2, 2, 3, 4, 6)
  parents <- matrix(base, 8, 10)
  parents[8, 1:3] <- 3  # host 8 infected by 6 in 7 of 10 samples
  tt <- mcc_transmission(parents, matrix(0, 8, 10))
  expect_identical(tt$parent[8], 6L)
  expect_identical(tt$posterior[8], 1)  # host 8 alone: its clade never changes
  expect_identical(tt$infector_posterior[8], 0.7)
})

test_that("the plot holds every bar, its axis reaches past the root, posteriors round", {
  expect_identical(tarnvole:::format_shown_posterior(c(2 / 3, 1 / 3, 0.996, 1, 0.004), 2),
                   c("0.67", "0.33", "0.99", "1.00", "0.00"))
  expect_identical(tarnvole:::format_shown_posterior(c(0.96, 0.94), 1), c("0.9", "0.9"))
  mcc <- mcc_tree(beast_posterior(), burnin = 250, heights = "median")
  n <- length(mcc$tip.label)
  a <- mcc$annotations
  root <- mcc$node_height[n + 1L]
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  axes <- NULL
  for (supports in c("uncertain", "all")) {
    plot(mcc, supports = supports)
    usr <- graphics::par("usr")
    # x is time from the root: every bar lies within the plot
    expect_lte(usr[1], root - max(a$height_hpd_upper, na.rm = TRUE))
    expect_gte(usr[2], root - min(a$height_hpd_lower, na.rm = TRUE))
  }
  # the axis: its last tick at or beyond the root's height and its bar
  ticks <- pretty(c(0, max(root, a$height_hpd_upper, na.rm = TRUE)))
  expect_gte(usr[1], root - max(ticks) - 0.05 * diff(usr[1:2]))
})

test_that("a tip whose height never varies has that height, not a sum of its copies over their count", {
  # sampler states with the tips' times given: t1 at 0.7 in every state,
  # the others at 1, so t1's height is 1 - 0.7 throughout; eleven copies of
  # it summed in order and divided by eleven differ from it in the last bit
  set.seed(9)
  n <- 6L
  N <- 2L * n - 1L
  m <- 11L
  labels <- paste0("t", seq_len(n))
  parents <- matrix(0L, N, m)
  times <- matrix(0, N, m)
  for (j in seq_len(m)) {
    tr <- ape::rcoal(n, tip.label = labels)
    d <- ape::node.depth.edgelength(tr)
    parents[tr$edge[, 2], j] <- tr$edge[, 1]
    times[, j] <- c(ifelse(seq_len(n) == 1L, 0.7, 1), d[-seq_len(n)] / max(d) * 0.5)
  }
  states <- structure(list(parents = parents, times = times, labels = labels),
                      class = "tarnvole_states")
  h <- 1 - 0.7
  s <- 0
  for (i in seq_len(m)) s <- s + h
  expect_false(identical(s / m, h))  # (the case this test is about)
  for (heights in c("keep", "mean", "median")) {
    a <- mcc_tree(states, heights = heights)$annotations
    expect_identical(unlist(a[1, c("height", "height_median", "height_hpd_lower", "height_hpd_upper")],
                            use.names = FALSE), rep(h, 4))
  }
})
