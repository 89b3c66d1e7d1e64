test_that("a chain goes on from a state of likelihood zero", {
  set.seed(4)
  tree <- ape::rcoal(6)
  aln <- matrix(sample(c("a", "c", "g", "t"), 6 * 20, TRUE), 6,
                dimnames = list(tree$tip.label, NULL))
  # mu = 0: different states at a site are impossible on every tree
  env <- model_env(tree, aln, mu = 0)
  expect_identical(env$logLikseq, -Inf)
  run <- tree_sampler(env, 20, thin = 5)
  expect_identical(run$acceptance, 0)
  expect_identical(run$loglik, rep(-Inf, 4))
  # tips of different states on branches of length 0: impossible until a
  # move lengthens them, then the chain leaves the state
  env <- model_env(ape::read.tree(text = "((a:0,b:0):1,c:1);"),
                   rbind(a = c("a", "c"), b = c("c", "c"), c = c("g", "t")), mu = 1)
  expect_identical(env$logLikseq, -Inf)
  run <- tree_sampler(env, 50, thin = 50)
  expect_true(is.finite(run$loglik))
})
