# The package's figures drawn as a user draws them, written as PNG files to
# look at: the MCC tree of a sampler run (20 tips, as in the quick start),
# an MCC tree of 200 tips, and the infector heat map of 6 and of 40 hosts
# with long host names. Run from the repository root:
#   Rscript bench/figures.R [output directory, default bench/results/figures]
suppressPackageStartupMessages(library(tarnvole))
out <- commandArgs(TRUE)[1]
if (is.na(out)) out <- "bench/results/figures"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
png_of <- function(name, expr, width = 900, height = 700) {
  grDevices::png(file.path(out, name), width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  force(expr)
}

set.seed(1)
tree <- ape::rcoal(20)
sub <- tree; sub$edge.length <- sub$edge.length * 0.75
aln <- as.character(phangorn::simSeq(sub, l = 300))
env <- model_env(tree, aln, mu = 1)
run <- tree_sampler(env, 2000, thin = 10, progress = FALSE)
mcc <- mcc_tree(run$states, burnin = 0.25, heights = "median")
png_of("mcc_20.png", plot(mcc))
png_of("mcc_20_all.png", plot(mcc, supports = "all"))

set.seed(2)
base <- ape::rcoal(200)
trees <- lapply(1:60, function(i) {
  tr <- if (i %% 3 == 0) base else phangorn::rNNI(base, 2)
  tr$edge.length <- tr$edge.length * stats::runif(1, 0.9, 1.1)
  tr
})
class(trees) <- "multiPhylo"
png_of("mcc_200.png", plot(mcc_tree(trees, heights = "median"), show.tip.label = FALSE),
       height = 1200)

# three samples over six hosts: 2/3 and 1/3 supports
parents <- cbind(c(0, 1, 1, 2, 2, 3), c(0, 1, 2, 2, 3, 3), c(0, 1, 1, 2, 2, 3))
rownames(parents) <- c("index case", "b", "c", "d", "e", "f")
png_of("infectors_6.png", plot(infector_probabilities(parents)), width = 800, height = 700)

set.seed(3)
h <- 40
# one outbreak: each host infected by one of the three hosts before it, and
# in each of 200 samples a fifth of the infectors drawn again the same way
base <- c(0L, vapply(2:h, function(i) sample(max(1L, i - 3L):(i - 1L), 1L), 1L))
p40 <- replicate(200, {
  p <- base
  redo <- which(stats::runif(h) < 0.2 & seq_len(h) > 1L)
  for (i in redo) p[i] <- sample(max(1L, i - 3L):(i - 1L), 1L)
  p
})
rownames(p40) <- sprintf("patient-%02d (ward %s)", seq_len(h), LETTERS[(seq_len(h) - 1) %% 5 + 1])
png_of("infectors_40.png", plot(infector_probabilities(p40)), width = 1200, height = 1100)
