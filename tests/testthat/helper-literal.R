# The whole-tree likelihood read literally, in plain R: every block filled,
# one walk from each tip in increasing order, each propagation step written
# operation by operation, the final sum in site order. R's arithmetic does
# each operation on its own, so this is the reference for the exact bits.
literal_likseq <- function(codes, freq, parents, times, mu, n) {
  F <- length(codes) %/% n
  N <- length(times)
  L <- 2L * n - 1L
  blocks <- matrix(1, 4L * F, L)
  for (j in seq_len(n)) {
    cj <- codes[(j - 1L) * F + seq_len(F)]
    for (s in 1:4) {
      definite <- !is.na(cj) & cj >= 1L & cj <= 4L
      blocks[(seq_len(F) - 1L) * 4L + s, j] <- ifelse(definite & cj != s, 0, 1)
    }
  }
  bl <- numeric(N)
  root <- 0L
  for (i in seq_len(N)) {
    if (parents[i] > 0L) bl[i] <- times[i] - times[parents[i]] else root <- i
  }
  mark <- c(rep(1L, n), rep(0L, n - 1L), rep(1L, N - L))
  idx <- function(s) (seq_len(F) - 1L) * 4L + s
  for (j in seq_len(n)) {
    c <- j
    y <- bl[c]
    while (mark[c] != 0L) {
      a <- parents[c]
      while (a != 0L && a >= 2L * n) {
        y <- y + bl[a]
        a <- parents[a]
      }
      if (a == 0L) break
      e <- exp(y * (-mu))
      C <- lapply(1:4, function(s) blocks[idx(s), c])
      S <- ((C[[1]] + C[[2]]) + C[[3]]) + C[[4]]
      q <- S * 0.25
      for (s in 1:4) {
        blocks[idx(s), a] <- (e * (C[[s]] - q) + q) * blocks[idx(s), a]
      }
      c <- a
      y <- bl[a]
    }
    mark[c] <- 1L
  }
  r <- which(parents == root)[1]
  R <- lapply(1:4, function(s) blocks[idx(s), r])
  sk <- (((0.25 * R[[1]]) + (0.25 * R[[2]])) + (0.25 * R[[3]])) + (0.25 * R[[4]])
  l <- log(sk) * as.double(freq[seq_len(F)])
  total <- 0
  for (k in seq_len(F)) total <- total + l[k]
  total
}
