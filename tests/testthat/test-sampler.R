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

test_that("with no information in the sequences the sampler draws from its prior", {
  # tips at 2, 3 and 11 after the bound: under the flat prior each topology
  # weighs the volume of its node times (the top before a's time 2 and the
  # other node before its younger tip), 4 when the top holds a beside (b, c)
  # and 2 when it holds b or c beside the other two; the top's time s after
  # the bound has density (7 - 3 s) / 8 on (0, 2). Undetermined sites give every tree
  # likelihood 1, so only the moves and their Hastings ratios shape the
  # chain (without the SPR's ratio the topologies come out near 3:3:4 and
  # the top's times too young).
  tree <- ape::read.tree(text = "((a:0.5,b:1.5):0.5,c:10);")
  env <- model_env(tree, rbind(a = "n", b = "n", c = "n"), mu = 1)
  expect_identical(env$logLikseq, 0)
  set.seed(1)
  run <- tree_sampler(env, 40000, thin = 10, progress = FALSE, oldest = -1)
  expect_identical(run$oldest, -1)
  expect_identical(env$v$nodetimes[6], -1)  # the bound, as the root node's time
  st <- run$states
  top <- apply(st$parents, 2, function(p) which(p == 0L))
  beside <- vapply(seq_along(top), function(k) which(st$parents[1:3, k] == top[k]), 1L)
  expect_gt(stats::chisq.test(tabulate(beside, 3), p = c(2, 1, 1) / 4)$p.value, 1e-3)
  s <- st$times[cbind(top, seq_along(top))] + 1
  every <- seq(1, length(s), 2)  # nearly independent draws
  expect_gt(stats::ks.test(s[every], function(q) (7 * q - 1.5 * q^2) / 8)$p.value, 1e-3)
  # the top moves both ways from its start at 0
  expect_true(min(s) < 0.1 && max(s) > 1.9)
})

test_that("the sampler refuses a bound after the top and trees it cannot move", {
  tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
  aln <- rbind(a = "a", b = "c", c = "g")
  env <- model_env(tree, aln, mu = 1)
  expect_error(tree_sampler(env, 10, oldest = 0),
               "`oldest` must be one number before the time of the tree's top in `env` (0), not 0",
               fixed = TRUE)
  expect_error(tree_sampler(env, 10, oldest = c(-1, -2)),
               "`oldest` must be one number before the time of the tree's top in `env` (0), not c(-1, -2)",
               fixed = TRUE)
  # a pass-through node on a branch (as in an outbreak's state)
  v <- env$v
  v$nodeparents <- c(v$nodeparents[1:5], 0L, 4L)
  v$nodeparents[3] <- 7L
  v$nodetimes <- c(v$nodetimes, 0.2)
  bad <- list2env(list(d = env$d, v = v, p = env$p, logLikseq = env$logLikseq))
  expect_error(tree_sampler(bad, 10),
               "`env` must hold a tree whose only pass-through node is the root above its top, as model_env() makes from an ape tree",
               fixed = TRUE)
  # the default bound lets the root grow up to twice as old
  run <- tree_sampler(env, 0)
  expect_identical(run$oldest, -1.5)
})
