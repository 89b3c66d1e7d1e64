# A tour of tarnvole's routines on data made here: the likelihood of a
# simulated alignment on a dated tree, an incremental update after a move, a
# consensus of a posterior-like sample of trees, transmission summaries and
# random earlier times.
suppressPackageStartupMessages(library(tarnvole))
set.seed(2026)

cat("== Sequence likelihood ==\n")
n <- 40
tree <- ape::rcoal(n)
tree$tip.label <- paste0("case", seq_len(n))
mu <- 1.5
subst <- tree
subst$edge.length <- tree$edge.length * 0.75 * mu  # JC69 branch lengths
aln <- as.character(phangorn::simSeq(subst, l = 500))
pat <- alignment_patterns(aln)
print(pat)
ll <- seq_loglik(tree, aln, mu)
cat(sprintf("log-likelihood on the true tree: %.4f\n", ll))

env <- model_env(tree, pat, mu)
old <- env$v
tip <- 7
env$v$nodetimes[tip] <- env$v$nodetimes[tip] + 0.05  # tip 7 sampled later
nodes <- update_nodes(env, old_tree = old)
ll2 <- update_loglik(env, old_tree = old)
cat(sprintf("after moving tip %d: %.4f, rebuilding %d of %d internal nodes (full recomputation %.4f)\n",
            tip, ll2, length(nodes$resetnodes), n - 1, seq_loglik(env$v$nodeparents, pat, mu,
                                                              times = env$v$nodetimes)))

cat("\n== Maximum-clade-credibility tree of a posterior-like sample ==\n")
trees <- phangorn::rNNI(tree, moves = sample(0:3, 500, TRUE), n = 500)
trees <- lapply(trees, function(tr) {
  tr$edge.length <- tr$edge.length * runif(1, 0.9, 1.1)
  tr
})
class(trees) <- "multiPhylo"
mcc <- mcc_tree(trees)
print(mcc)
png_file <- file.path(getwd(), "tarnvole-mcc.png")
grDevices::png(png_file, 900, 700)
plot(mcc, cex = 0.7)
invisible(grDevices::dev.off())
cat("consensus plot written to", png_file, "\n")

cat("\n== Transmission trees ==\n")
parents <- c(0, 1, 1, 2, 4, 3)
for (h in seq_along(parents)) {
  cat(sprintf("host %d: %s\n", h, paste(path_to_root(parents, h), collapse = " -> ")))
}
samples <- cbind(parents, c(0, 1, 1, 2, 2, 3), parents, c(0, 1, 2, 2, 4, 3))
times <- matrix(c(0, 1, 1.5, 2, 3, 2.5), 6, 4) + matrix(runif(24, 0, 0.2), 6)
print(mcc_transmission(samples, times))

cat("\n== Random earlier times below reference times ==\n")
ref <- c(0, 10, 9, 12, 11.5)
cat("reference times:", ref[-1], "\n")
cat("drawn times:    ", format(draw_earlier_times(ref), digits = 4), "\n")
