# The whole job on data made here: simulate a dated tree and an alignment,
# compute the log-likelihood, sample trees with incremental updates,
# summarise them by maximum clade credibility and plot the consensus; then a
# transmission summary, paths to the root and random earlier times.
suppressPackageStartupMessages(library(tarnvole))
set.seed(2026)

cat("== Data ==\n")
n <- 200
mu <- 2
truth <- ape::rcoal(n)
truth$tip.label <- paste0("case", seq_len(n))
subst <- truth
subst$edge.length <- truth$edge.length * 0.75 * mu  # JC69 branch lengths
aln <- as.character(phangorn::simSeq(subst, l = 150))
pat <- alignment_patterns(aln)
print(pat)
cat(sprintf("log-likelihood on the true tree: %.3f\n", seq_loglik(truth, pat, mu)))

cat("\n== Sampling trees (node times and subtree moves, flat prior) ==\n")
env <- model_env(truth, pat, mu)
run <- tree_sampler(env, 6000, thin = 20, progress = TRUE)
full <- system.time(for (i in 1:50) {
  seq_loglik(env$v$nodeparents, pat, mu, times = env$v$nodetimes)
})[["elapsed"]] / 50
cat(sprintf("acceptance rate: %.3f\n", run$acceptance))
cat(sprintf("log-likelihood: first kept %.3f, last %.3f\n", run$loglik[1], tail(run$loglik, 1)))
cat(sprintf("incremental evaluations per second: %.0f (full recomputation: %.0f per second)\n",
            run$evaluations / run$seconds, 1 / full))

cat("\n== Maximum-clade-credibility tree of the sample ==\n")
# the sampler's own states, summarised without conversion; a quarter burn-in
mcc <- mcc_tree(run$states, burnin = 0.25, heights = "median")
print(mcc)
cat(sprintf("clades with posterior below 0.9: %d of %d\n", sum(mcc$posterior < 0.9), n - 1))
# outside the package: TARNVOLE_DEMO_DIR when set (make demo sets it), else
# this session's temporary directory
out_dir <- Sys.getenv("TARNVOLE_DEMO_DIR", tempdir())
nexus_file <- file.path(out_dir, "tarnvole-mcc.tree")
write_annotated_nexus(mcc, nexus_file)
cat("annotated NEXUS tree (FigTree reads it) written to", nexus_file, "\n")
png_file <- file.path(out_dir, "tarnvole-mcc.png")
grDevices::png(png_file, 1000, 1400, res = 110)
plot(mcc, show.tip.label = FALSE, main = "Maximum-clade-credibility tree (median heights)")
invisible(grDevices::dev.off())
cat("consensus plot written to", png_file, "\n")

cat("\n== Transmission trees ==\n")
hosts <- 8
base <- c(0, 1, 1, 2, 2, 3, 4, 6)
parents <- matrix(base, hosts, 500)
parents[8, sample.int(500, 150)] <- 3  # host 8's infector is uncertain
times <- matrix(c(0, 1, 1.2, 2, 2.1, 2.3, 3, 3.4), hosts, 500) +
  matrix(stats::rnorm(hosts * 500, 0, 0.1), hosts)
tt <- mcc_transmission(parents, times)
print(tt, digits = 3)
cat("who infected whom (probabilities over the sample):\n")
print(infector_probabilities(parents), digits = 2)
cat("chosen sampled tree:", attr(tt, "mcc_index"), "\n")
for (h in c(5, 8)) {
  cat(sprintf("path of host %d to the index case: %s\n", h,
              paste(path_to_root(tt$parent, h), collapse = " -> ")))
}

cat("\n== Random earlier times below reference times ==\n")
ref <- c(0, 10, 9, 12, 11.5)
cat("reference times:", ref[-1], "\n")
cat("drawn times:    ", format(draw_earlier_times(ref), digits = 4), "\n")
