# seq_loglik() on a phyDat as a user calls it, against phangorn's
# pml(model = "JC") on the same tree and data, interleaved over rounds; both
# must give the same log-likelihood. Run from the repository root, pinned:
#   taskset -c 1 Rscript bench/phydat.R
source("bench/_init.R")
data(Laurasiatherian, package = "phangorn")
x <- Laurasiatherian
set.seed(1)
tr <- rtree(length(x), tip.label = names(x))
tr$edge.length <- runif(nrow(tr$edge), 0.01, 0.1)
sub <- tr
sub$edge.length <- sub$edge.length * 0.75  # JC69 branch lengths at mu = 1
ours <- function() seq_loglik(tr, x, mu = 1)
theirs <- function() pml(sub, x, model = "JC")$logLik
stopifnot(isTRUE(all.equal(ours(), theirs(), tolerance = 1e-10)))
rounds <- 5
t <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("seq_loglik", "pml")))
for (r in seq_len(rounds)) {
  t[r, 1] <- system.time(for (i in 1:50) ours())[["elapsed"]] / 50
  t[r, 2] <- system.time(for (i in 1:50) theirs())[["elapsed"]] / 50
}
cat(sprintf("Laurasiatherian, %d tips, %d patterns: log-likelihood %.6f\n", length(x),
            length(attr(x, "weight")), ours()))
cat(sprintf("  seq_loglik %s (range %s-%s); pml %s (range %s-%s)\n",
            fmt_ms(median(t[, 1])), fmt_ms(min(t[, 1])), fmt_ms(max(t[, 1])),
            fmt_ms(median(t[, 2])), fmt_ms(min(t[, 2])), fmt_ms(max(t[, 2]))))
cat(sprintf("  pml / seq_loglik: %.2f (range over rounds %.2f-%.2f)\n",
            median(t[, 2] / t[, 1]), min(t[, 2] / t[, 1]), max(t[, 2] / t[, 1])))
