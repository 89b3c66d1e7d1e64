# Summaries of posterior samples of transmission trees: the tree of highest
# clade credibility, and who infected whom.

check_transmission_sample <- function(parents) {
  if (!is.matrix(parents) || !is.numeric(parents)) {
    stop("`parents` must be a numeric matrix: one row per host, one column per sampled tree",
         call. = FALSE)
  }
  n <- nrow(parents)
  bad <- which(!is.na(parents) & parents > n)
  if (length(bad)) {
    stop(sprintf("`parents[%d, %d]` is %s, not a host of the %d rows (or 0 for the index case)",
                 row(parents)[bad[1]], col(parents)[bad[1]], format(parents[bad[1]]), n),
         call. = FALSE)
  }
  invisible(parents)
}

host_names <- function(parents) {
  if (is.null(rownames(parents))) as.character(seq_len(nrow(parents))) else rownames(parents)
}

#' Maximum-clade-credibility summary of sampled transmission trees
#'
#' A transmission clade is a host together with every host it infected,
#' directly or not. Picks the sampled tree whose host clades have the highest
#' product of counts (ties: see [mcc_tree()]) and reports, for every host, its
#' infector in that tree and how well the sample supports it.
#'
#' Two supports are given, and they answer different questions. `posterior`
#' is the share of samples in which the host's whole clade (the host and
#' everyone below it) is exactly as in the chosen tree; it says nothing
#' about who infected the host. `infector_posterior` is the share of samples
#' in which the host's infector is the one of the chosen tree (or the host is
#' the index case in both): that is the support of the row's `parent`.
#'
#' @param parents A numeric matrix with one row per host and one column per
#'   sampled tree: entry `[h, j]` is the infector of host `h` in tree `j`, 0
#'   (or any value below 1) for the index case. Row names name the hosts.
#' @param times A numeric matrix of the same shape: the host times (for
#'   example the infection times) in each tree.
#' @param burnin Leading samples to drop: a number of them or, below 1, that
#'   share of them (rounded down).
#' @return A data frame with one row per host: `host`, `parent` (0 for the
#'   index case), `support` (samples holding the host's clade), `posterior`
#'   (`support` over the kept samples), `infector_posterior`, `time_mean` and
#'   `time_sd` (of the host's time over the samples holding its clade) and
#'   `time` (in the chosen tree), with the attribute `mcc_index`, the chosen
#'   tree's column (burn-in included).
#' @seealso [infector_probabilities()]
#' @examples
#' parents <- cbind(c(0, 1, 1), c(0, 1, 2), c(0, 1, 1))
#' times <- cbind(c(0, 1, 2), c(0, 1.5, 2.5), c(0, 1.2, 1.8))
#' mcc_transmission(parents, times)
#' @export
mcc_transmission <- function(parents, times, burnin = 0) {
  check_transmission_sample(parents)
  if (!is.matrix(times) || !is.numeric(times) || !identical(dim(times), dim(parents))) {
    stop(sprintf("`times` must be a numeric matrix of the same shape as `parents` (%d x %d)",
                 nrow(parents), ncol(parents)), call. = FALSE)
  }
  offset <- burnin_count(burnin, ncol(parents))
  keep <- seq_len(ncol(parents)) > offset
  parents <- parents[, keep, drop = FALSE]
  times <- times[, keep, drop = FALSE]
  n <- nrow(parents)
  m <- ncol(parents)
  res <- decode_consensus(CCtranstree(parents, times, c(n, m)), n)
  infector <- index_coded(parents)
  chosen <- index_coded(res$parent)
  out <- data.frame(host = seq_len(n), parent = pmax(res$parent, 0L),
                    support = as.integer(res$support), posterior = res$support / m,
                    infector_posterior = rowMeans(infector == chosen),
                    time_mean = res$mean, time_sd = res$sd, time = res$own)
  if (!is.null(rownames(parents))) out$host <- rownames(parents)
  attr(out, "mcc_index") <- res$chosen + offset
  out
}

# Infectors with every value below 1 (the index case) as 0.
index_coded <- function(p) {
  p[is.na(p) | p < 1] <- 0
  p
}

#' Who infected whom, over a posterior sample of transmission trees
#'
#' For every host, the probability over the kept samples that it is the
#' index case and that each host infected it.
#'
#' @inheritParams mcc_transmission
#' @return A matrix of class `tarnvole_infectors` with one row per host and
#'   `n + 1` columns: `index` (the probability that the host is the index
#'   case), then one column per possible infector. Rows sum to 1. Dimnames come
#'   from the row names of `parents` when given.
#' @examples
#' parents <- cbind(c(0, 1, 1), c(0, 1, 2), c(0, 1, 1))
#' p <- infector_probabilities(parents)
#' p
#' plot(p)
#' @export
infector_probabilities <- function(parents, burnin = 0) {
  check_transmission_sample(parents)
  offset <- burnin_count(burnin, ncol(parents))
  parents <- parents[, seq_len(ncol(parents)) > offset, drop = FALSE]
  n <- nrow(parents)
  m <- ncol(parents)
  code <- as.integer(index_coded(parents))  # 0 = index, 1..n = infector
  counts <- tabulate(code * n + as.vector(row(parents)), n * (n + 1L))
  names <- host_names(parents)
  out <- matrix(counts / m, n, n + 1L, dimnames = list(names, c("index", names)))
  structure(out, class = c("tarnvole_infectors", class(out)))
}

#' @export
print.tarnvole_infectors <- function(x, digits = 3, ...) {
  print(round(unclass(x), digits), ...)
  invisible(x)
}

#' Heat map of infector probabilities
#'
#' @param x Infector probabilities from [infector_probabilities()].
#' @param col Colours from probability 0 to 1.
#' @param ... Passed to [graphics::image()].
#' @return `x`, invisibly.
#' @export
plot.tarnvole_infectors <- function(x, col = grDevices::hcl.colors(64, "Blues 3", rev = TRUE), ...) {
  p <- unclass(x)
  n <- nrow(p)
  old <- graphics::par(mar = c(5, 5, 3, 5))
  on.exit(graphics::par(old))
  # rows of the matrix from the top, infectors along the bottom
  graphics::image(seq_len(n + 1L), seq_len(n), t(p[n:1, , drop = FALSE]), zlim = c(0, 1),
                  col = col, axes = FALSE, xlab = "infector", ylab = "host", ...)
  graphics::axis(1, at = seq_len(n + 1L), labels = colnames(p), las = 2, cex.axis = 0.8)
  graphics::axis(2, at = seq_len(n), labels = rev(rownames(p)), las = 1, cex.axis = 0.8)
  graphics::abline(v = 1.5, col = "grey40")
  graphics::box()
  # a key of the colours
  usr <- graphics::par("usr")
  k <- length(col)
  y <- seq(usr[3], usr[4], length.out = k + 1L)
  x0 <- usr[2] + 0.03 * (usr[2] - usr[1])
  x1 <- x0 + 0.03 * (usr[2] - usr[1])
  graphics::rect(x0, y[-(k + 1L)], x1, y[-1], col = col, border = NA, xpd = TRUE)
  graphics::text(x1, c(usr[3], usr[4]), c("0", "1"), pos = 4, xpd = TRUE, cex = 0.8)
  graphics::title(main = "Probability that the column's host infected the row's")
  invisible(x)
}
