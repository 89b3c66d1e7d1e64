# alignment_patterns() on a 150 x 10,000 DNAbin (simulated, 1 % gaps and Ns),
# which seq_loglik() and model_env() pay on every call given a DNAbin:
# this build reads the bytes through a table and keys the sites by one
# string each; the previous build went through ape's as.character() and a
# paste() of the columns (its code, copied below); phangorn's phyDat() makes
# its own patterns of the same alignment. Interleaved, 5 rounds; the previous
# build's patterns must equal this build's, phyDat's the same multiset.
# Run from the repository root, pinned to one core:
#   taskset -c 1 Rscript bench/alignment.R
source("bench/_init.R")
set.seed(2)
tr <- rcoal(150)
tr$edge.length <- tr$edge.length * 0.3
x <- as.character(simSeq(tr, l = 10000))
x[sample(length(x), length(x) %/% 100)] <- sample(c("-", "n"), length(x) %/% 100, TRUE)
dna <- as.DNAbin(x)

previous <- function(x) {
  x <- as.character(x)
  codes <- matrix(match(tolower(t(x)), c("a", "c", "g", "t"), nomatch = 0L), ncol(x))
  key <- do.call(paste, c(as.data.frame(codes), sep = "."))
  group <- match(key, unique(key))
  codes <- codes[!duplicated(group), , drop = FALSE]
  list(codes = codes, weights = as.integer(rowsum(rep(1L, length(group)), group, reorder = FALSE)))
}
now <- alignment_patterns(dna)
old <- previous(dna)
stopifnot(identical(unname(now$codes), old$codes), identical(now$weights, old$weights))
phy <- phyDat(dna)
# the columns each distinct site stands for (phyDat keeps a gap and an N
# apart, both undetermined here)
key <- function(codes, w) {
  k <- tapply(w, apply(codes, 1, paste, collapse = ""), sum)
  k[order(names(k))]
}
stopifnot(identical(key(alignment_patterns(phy)$codes, alignment_patterns(phy)$weights),
                    key(now$codes, now$weights)))

rounds <- 5
res <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, c("this build", "previous build", "phyDat")))
for (r in seq_len(rounds)) {
  res[r, 1] <- time_median(alignment_patterns(dna), 10L)
  res[r, 2] <- time_median(previous(dna), 5L)
  res[r, 3] <- time_median(phyDat(dna), 5L)
}
cat(sprintf("150 x 10,000 DNAbin, %d distinct sites; medians over %d rounds (range)\n",
            nrow(now$codes), rounds))
for (j in colnames(res)) {
  cat(sprintf("  %-15s %8.1f ms (%.1f-%.1f)\n", j, 1e3 * median(res[, j]), 1e3 * min(res[, j]),
              1e3 * max(res[, j])))
}
cat(sprintf("previous / this: %.1f; phyDat / this: %.1f\n", median(res[, 2] / res[, 1]),
            median(res[, 3] / res[, 1])))
