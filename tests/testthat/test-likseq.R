likseq <- function(...) call_routine("likseq", ...)

test_that("the worked examples give their known values", {
  two <- list(parents = c(3L, 3L, 4L, 0L), times = c(1, 1, 0.5, 0))
  cases <- list(
    list(1L, 3L, c(2L, 0L), c(1, 0), 1, 1L, 3 * log(0.25)),
    list(c(1L, 1L), 1L, two$parents, two$times, 1, 2L,
         log(0.25 * (0.25 + 0.75 * exp(-1)))),
    list(c(1L, 2L), 1L, two$parents, two$times, 1, 2L,
         log(0.25 * 0.25 * (1 - exp(-1)))),
    # the root's time does not matter
    list(c(1L, 2L), 1L, two$parents, c(1, 1, 0.5, -7), 1, 2L,
         log(0.25 * 0.25 * (1 - exp(-1)))),
    # mu = 0 and different codes: a site of likelihood 0
    list(c(1L, 2L), 1L, two$parents, two$times, 0, 2L, -Inf),
    # all codes undetermined
    list(c(0L, NA, -3L, 9L), c(2L, 5L), two$parents, two$times, 3, 2L, 0),
    # e = 0: every parent entry takes S/4 of the child
    list(c(1L, 2L), 1L, two$parents, two$times, Inf, 2L, log(0.25 * 0.25 * 0.25 * 4))
  )
  for (case in cases) {
    expect_equal(do.call(likseq, case[1:6]), case[[7]], tolerance = 1e-14,
                 info = deparse(case[1:6]))
  }
  # count x log(0.25) exactly (R's parser reads the literal differently
  # under valgrind, hence the tolerance on it)
  expect_identical(likseq(1L, 3L, c(2L, 0L), c(1, 0), 1, 1L), log(0.25) * 3)
  expect_equal(likseq(1L, 3L, c(2L, 0L), c(1, 0), 1, 1L), -4.1588830833596715)
})

test_that("codes and counts beyond the sites are ignored", {
  two <- list(c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0))
  a <- likseq(c(1L, 2L, 3L, 4L), c(2L, 1L), two[[1]], two[[2]], 0.7, 2L)
  b <- likseq(c(1L, 2L, 3L, 4L, 1L), c(2L, 1L, 99L), two[[1]], two[[2]], 0.7, 2L)
  expect_identical(a, b)
})

test_that("the log-likelihood agrees with phangorn's JC69", {
  skip_if_not_installed("phangorn")
  set.seed(101)
  for (rep in 1:8) {
    n <- sample(c(2:6, 20, 60), 1)
    mu <- runif(1, 0.1, 2)
    tr <- random_lik_tree(n, extra = sample(0:6, 1))
    aln <- random_alignment(tr$phylo, sample(c(1, 10, 200), 1), mu,
                            ambiguous = 0.1)
    pat <- alignment_patterns(aln)
    got <- likseq(pat$codes, pat$weights, tr$nodeparents, tr$nodetimes, mu, n)
    ref_tree <- tr$phylo
    ref_tree$edge.length <- ref_tree$edge.length * 0.75 * mu
    ref <- phangorn::pml(ref_tree, phangorn::phyDat(aln, type = "DNA"))$logLik
    expect_equal(got, ref, tolerance = 1e-9, info = paste("n =", n))
    expect_equal(seq_loglik(tr$phylo, aln, mu), ref, tolerance = 1e-9)
  }
})

test_that("pass-through nodes act as one summed branch", {
  set.seed(5)
  tr <- random_lik_tree(12, extra = 0)
  aln <- random_alignment(tr$phylo, 50, 1)
  pat <- alignment_patterns(aln)
  plain <- likseq(pat$codes, pat$weights, tr$nodeparents, tr$nodetimes, 1, 12L)
  expect_equal(plain, seq_loglik(tr$phylo, aln, 1), tolerance = 1e-12)
  for (extra in c(1, 5, 20)) {
    # the same seed draws the same coalescent tree, then puts `extra`
    # pass-through nodes on its branches
    set.seed(5)
    tp <- random_lik_tree(12, extra = extra)
    expect_identical(tp$phylo, tr$phylo)
    expect_equal(likseq(pat$codes, pat$weights, tp$nodeparents, tp$nodetimes, 1, 12L),
                 plain, tolerance = 1e-12, info = paste(extra, "pass-through nodes"))
  }
})

test_that("inputs are read and never written", {
  set.seed(8)
  tr <- random_lik_tree(6)
  codes <- sample(0:4, 6 * 5, TRUE)
  freq <- 1:5
  keep <- list(codes + 0L, freq + 0L, tr$nodeparents + 0L, tr$nodetimes + 0)
  likseq(codes, freq, tr$nodeparents, tr$nodetimes, 1, 6L)
  expect_identical(list(codes, freq, tr$nodeparents, tr$nodetimes), keep)
})

test_that("malformed trees and sizes are rejected with what is wrong", {
  p2 <- c(3L, 3L, 4L, 0L)
  t2 <- c(1, 1, 0.5, 0)
  cases <- list(
    list(list(1L, 1L, p2, t2, 1, 0L), "nsamples: the number of tips must be at least 1, got 0"),
    list(list(1L, 1L, p2, t2, 1, NA), "nsamples: the number of tips must be at least 1"),
    list(list(1L, 1L, p2, t2, 1, 2L), "tipcodes: 1 codes, fewer than one site for 2 tips"),
    list(list(1:4, 1L, p2, t2, 1, 2L), "likarrayfreq: 1 site counts, fewer than the 2 sites"),
    list(list(1:2, 1L, p2[1:3], t2, 1, 2L), "nodeparents: 3 entries, fewer than the 4 of nodetimes"),
    list(list(1:2, 1L, p2[1:3], t2[1:3], 1, 2L), "nodetimes: 3 nodes"),
    list(list(1:2, 1L, c(3L, 3L, 5L, 0L), t2, 1, 2L), "nodeparents: node 3 has parent 5, outside 0..4"),
    list(list(1:2, 1L, c(3L, 3L, -1L, 0L), t2, 1, 2L), "nodeparents: node 3 has parent -1, outside 0..4"),
    list(list(1:2, 1L, c(3L, 3L, NA, 0L), t2, 1, 2L), "nodeparents: node 3 has parent"),
    list(list(1:2, 1L, c(3L, 3L, 0L, 0L), t2, 1, 2L), "exactly one root (parent 0), found 2"),
    list(list(1:2, 1L, c(3L, 3L, 4L, 3L), t2, 1, 2L), "exactly one root (parent 0), found 0"),
    list(list(1:2, 1L, c(3L, 1L, 4L, 0L), t2, 1, 2L), "tip 1 has 1 children, not 0"),
    list(list(1:2, 1L, c(3L, 4L, 4L, 0L), t2, 1, 2L), "internal node 3 has 1 children, not 2"),
    list(list(1:2, 1L, c(3L, 3L, 4L, 0L, 4L), c(t2, 0), 1, 2L), "pass-through node 4 has 2 children, not 1"),
    list(list(1:2, 1L, c(3L, 3L, 5L, 0L, 4L, 3L), c(t2, 0, 0), 1, 2L),
         "internal node 3 has 3 children, not 2"),
    list(list(1:2, 1L, c(3L, 3L, 0L, 5L, 4L), c(t2, 0), 1, 2L), "nodeparents: the root is node 3, not a pass-through node"),
    list(list(1:2, 1L, c(3L, 3L, 5L, 0L, 4L), c(t2, 0), 1, 2L),
         "the root's child 5 must be a likelihood node (1..3)"),
    list(list(1:2, 1L, c(3L, 3L, 5L, 6L, 4L, 0L), c(t2, 0, 0), 1, 2L),
         "the root's child 4 must be a likelihood node (1..3)"),
    list(list(1:2, 1L, c(3L, 3L, 4L, 0L, 6L, 5L), c(t2, 0, 0), 1, 2L),
         "nodeparents: node 5 lies on a cycle of parent links"),
    list(list(1:2, 1L, c(3L, 3L, 5L, 6L, 0L, 4L), c(t2, 0, 0), 1, 2L),
         "nodeparents: node 4 lies on a cycle of parent links"),
    list(list(1L, 1L, c(0L), 0, 1, 1L), "nodetimes: 1 nodes; 1 tips need 2n-1 likelihood nodes and a pass-through root, at least 2"),
    list(list(1:3, 1L, c(4L, 4L, 5L, 5L, 6L, 0L, 6L), c(1, 1, 1, 0.5, 0.2, 0, 0), 1, 3L),
         "pass-through node 6 has 2 children, not 1"),
    list(list(1:3, 1L, c(4L, 4L, 6L, 5L, 6L, 0L), c(1, 1, 1, 0.5, 0.2, 0), 1, 3L),
         "internal node 5 has 1 children, not 2")
  )
  for (case in cases) {
    expect_error(do.call(likseq, case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]][3]))
  }
})

test_that("counts: NA beyond the sites is ignored, zero and negative ones weigh", {
  two <- list(c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0))
  one <- likseq(1:2, 1L, two[[1]], two[[2]], 1, 2L)
  expect_identical(likseq(1:2, c(1L, NA), two[[1]], two[[2]], 1, 2L), one)
  expect_identical(likseq(1:2, 0L, two[[1]], two[[2]], 1, 2L), 0)
  expect_identical(likseq(1:2, -2L, two[[1]], two[[2]], 1, 2L), one * -2)
})

test_that("sites whose likelihood underflows get their finite value", {
  skip_if_not_installed("phangorn")
  set.seed(17)
  for (n in c(600, 1500)) {
    tr <- ape::rtree(n, tip.label = paste0("s", seq_len(n)))
    tr$edge.length <- runif(2 * n - 2, 1, 5)  # long branches: about 4^-n a site
    sub <- tr
    sub$edge.length <- sub$edge.length * 0.75 * 2
    aln <- random_alignment(tr, 30, 2)
    # a few columns of one state stay well inside the double range
    aln[, 1:3] <- "a"
    ref <- phangorn::pml(sub, phangorn::phyDat(aln, type = "DNA"))$logLik
    got <- seq_loglik(tr, aln, mu = 2)
    expect_equal(got, ref, tolerance = 1e-10, info = paste("n =", n))
    env <- model_env(tr, aln, mu = 2)
    expect_identical(env$logLikseq, got)
    # an incremental update falls back to the same evaluation
    old <- env$v
    env$v$nodetimes[1] <- env$v$nodetimes[1] + 0.5
    inc <- update_loglik(env, old_tree = old)
    expect_identical(inc, lik_of_env(env))
  }
})
