# mcc_tree() outputs (heights "keep", "mean", "median") on the test
# fixture, random small samples (some with tips of several dates, some with
# repeated shapes), the all-distinct 2,000 x 200 sample, a repeated-shapes
# sample and sampler states: `save` writes them with whichever build R_LIBS
# puts first, `compare` checks that this build gives identical() outputs.
#   R_LIBS=/lib/of/main Rscript bench/identical_mcc.R save out.rds
#   R_LIBS=/lib/of/this Rscript bench/identical_mcc.R compare out.rds
args <- commandArgs(TRUE)
source("bench/_init.R")
inputs <- list()
inputs$fixture <- "tests/testthat/fixtures/beast-posterior.trees.gz"
set.seed(3)
for (i in 1:60) {
  n <- sample(c(2:9, 15, 40), 1)
  base <- rcoal(n)
  m <- sample(c(1:5, 20, 60), 1)
  trees <- lapply(seq_len(m), function(j) {
    tr <- if (runif(1) < 0.3) base else rcoal(n, tip.label = base$tip.label)
    if (i %% 3 == 0) tr$edge.length <- tr$edge.length * runif(1, 0.5, 2)
    if (i %% 4 == 0 && n > 2) tr <- rNNI(tr, 1)
    if (i %% 5 == 0) tr$edge.length[tr$edge[, 2] <= n] <- tr$edge.length[tr$edge[, 2] <= n] + runif(n)
    if (i %% 7 == 0) tr <- ape::reorder.phylo(tr, "postorder")
    tr
  })
  class(trees) <- "multiPhylo"
  inputs[[sprintf("small%02d", i)]] <- trees
}
set.seed(7)
inputs$distinct200 <- posterior_like(200, 2000)
set.seed(1)
rep_trees <- repeated_trees(rcoal(200), 2000)
class(rep_trees) <- "multiPhylo"
inputs$repeated <- .compressTipLabel(rep_trees)
inputs$repeated_plain <- rep_trees[1:500]
set.seed(5)
tree <- rcoal(10)
aln <- matrix(sample(c("a", "c", "g", "t"), 10 * 50, TRUE), 10)
rownames(aln) <- tree$tip.label
env <- model_env(tree, aln, mu = 1)
inputs$states <- tree_sampler(env, 300, thin = 3)$states
out <- lapply(inputs, function(x) lapply(c(keep = "keep", mean = "mean", median = "median"),
                                          function(h) mcc_tree(x, burnin = 0, heights = h)))
out$burnin <- mcc_tree(inputs$distinct200, burnin = 0.25, heights = "mean")
if (args[1] == "save") {
  saveRDS(out, args[2])
} else {
  ref <- readRDS(args[2])
  same <- mapply(identical, out, ref[names(out)])
  print(table(same))
  if (!all(same)) { print(names(which(!same))); quit(status = 1) }
  cat("all", length(out), "inputs identical\n")
}
