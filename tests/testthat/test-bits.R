# Results fixed to the bit by their order of operations, whatever flags the
# package is built with (CI also runs this file on a build whose flags let
# the compiler fuse multiply-adds).
test_that("likseq gives the bits of the literal walk", {
  skip_if_not_installed("phangorn")
  set.seed(2024)
  differ <- 0L
  for (rep in 1:60) {
    n <- sample(c(2:8, 25, 60), 1)
    mu <- runif(1, 0.05, 3)
    tr <- random_lik_tree(n, extra = sample(0:5, 1))
    aln <- random_alignment(tr$phylo, sample(c(1, 7, 40), 1), mu, ambiguous = 0.1)
    pat <- alignment_patterns(aln)
    got <- call_routine("likseq", pat$codes, pat$weights, tr$nodeparents,
                        tr$nodetimes, mu, n)
    ref <- literal_likseq(pat$codes, pat$weights, tr$nodeparents, tr$nodetimes, mu, n)
    differ <- differ + !identical(got, ref)
    env <- model_env(tr$nodeparents, aln, mu, times = tr$nodetimes)
    differ <- differ + !identical(env$logLikseq, ref)
  }
  expect_identical(differ, 0L)
})

test_that("the consensus time statistics follow their formulas exactly", {
  set.seed(99)
  differ <- 0L
  for (rep in 1:60) {
    n <- sample(3:12, 1)
    m <- sample(2:15, 1)
    base <- random_phylo_parents(n)
    parents <- unlist(lapply(seq_len(m), function(s) {
      if (runif(1) < 0.6) renumber_internal(base, n) else random_phylo_parents(n)
    }))
    times <- runif(m * (n - 1L), 0, 10)
    got <- call_routine("CCphylotree", parents, times, c(n, m))
    ref <- ref_consensus(parents, times, n, m)$consensus
    differ <- differ + !identical(got, ref)
  }
  expect_identical(differ, 0L)
  # three equal times whose spread the formula makes exactly 0 (a fused
  # multiply-add would leave the rounding error of 3 * mean^2, and a NaN)
  t <- 656762190 / 2^30
  par <- rep(c(4L, 4L, 5L, 5L, 0L), 3)
  res <- call_routine("CCphylotree", par, rep(t, 6), c(3L, 3L))
  expect_identical(res[3 * 5 + 4:5], c(0, 0))
})
