# A plain reading of the clade tally and the consensus: clades as strings,
# ids by first occurrence (unique() keeps that order), sums added one by one.
ref_consensus <- function(parents, times, n, m, phylo = TRUE) {
  N <- if (phylo) 2L * n - 1L else n
  S <- if (phylo) n - 1L else n
  rows <- character(m * S)
  for (s in seq_len(m)) {
    par <- parents[(s - 1L) * N + seq_len(N)]
    bits <- matrix(0L, S, n)
    for (t in seq_len(n)) {
      v <- if (phylo) par[t] else t
      while (!is.na(v) && v >= 1L) {
        bits[if (phylo) v - n else v, t] <- 1L
        v <- par[v]
      }
    }
    rows[(s - 1L) * S + seq_len(S)] <- apply(bits, 1, paste, collapse = "")
  }
  index <- match(rows, unique(rows)) - 1L
  counts <- tabulate(index + 1L)
  logc <- log(counts[index + 1L])
  b <- 1L
  best <- NA
  for (s in seq_len(m)) {
    score <- 0
    for (k in seq_len(S)) score <- score + logc[(s - 1L) * S + k]
    if (s == 1L || score > best) { best <- score; b <- s }
  }
  chosen <- index[(b - 1L) * S + seq_len(S)]
  out <- numeric(5L * N + 1L)
  out[seq_len(N)] <- parents[(b - 1L) * N + seq_len(N)]
  if (phylo) out[N + seq_len(n)] <- m
  for (i in seq_len(S)) {
    sum1 <- 0; sum2 <- 0
    for (q in seq_along(index)) {
      if (index[q] == chosen[i]) {
        sum1 <- sum1 + times[q]
        sum2 <- sum2 + times[q] * times[q]
      }
    }
    K <- counts[chosen[i] + 1L]
    mean <- sum1 / K
    pos <- if (phylo) n + i else i
    out[N + pos] <- K
    out[2L * N + pos] <- mean
    out[3L * N + pos] <- suppressWarnings(sqrt((sum2 - (mean * mean) * K) / (K - 1)))
    out[4L * N + pos] <- times[(b - 1L) * S + i]
  }
  out[5L * N + 1L] <- b
  list(consensus = out, index = index, counts = counts, rows = unique(rows))
}

# A random rooted binary tree on n tips as a parent vector, internal nodes
# numbered n+1..2n-1 in a random order.
random_phylo_parents <- function(n) {
  par <- integer(2L * n - 1L)
  groups <- as.list(seq_len(n))
  labels <- sample((n + 1L):(2L * n - 1L))
  for (k in seq_len(n - 1L)) {
    pick <- sample.int(length(groups), 2L)
    node <- labels[k]
    par[unlist(groups[pick])] <- node
    groups <- c(groups[-pick], list(node))
  }
  par
}

renumber_internal <- function(par, n) {
  L <- 2L * n - 1L
  perm <- seq_len(L)
  perm[(n + 1L):L] <- sample((n + 1L):L)
  out <- integer(L)
  out[perm] <- ifelse(par > 0L, perm[pmax(par, 1L)], 0L)
  out
}

random_trans_parents <- function(n) {
  ord <- sample.int(n)
  par <- integer(n)
  for (k in seq_len(n)[-1]) par[ord[k]] <- ord[sample.int(k - 1L, 1L)]
  par
}
