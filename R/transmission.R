# Summaries of posterior samples of transmission trees: the tree of highest
# clade credibility, and who infected whom.

# A sample of transmission trees, one per column: whole host numbers (below 1
# for the index case), exactly one index case per tree, nobody infecting
# themselves and no cycle of infections. Every failure names the entry.
check_transmission_sample <- function(parents) {
  if (!is.matrix(parents) || !is.numeric(parents) || is.object(parents)) {
    stop(sprintf("`parents` must be a numeric matrix: one row per host, one column per sampled tree, not %s",
                 shown(parents)), call. = FALSE)
  }
  n <- nrow(parents)
  m <- ncol(parents)
  if (n < 1L || m < 1L) {
    stop(sprintf("`parents` is a %d x %d matrix: it needs at least one host (row) and one sampled tree (column)",
                 n, m), call. = FALSE)
  }
  at <- function(k) sprintf("`parents[%d, %d]`", (k - 1L) %% n + 1L, (k - 1L) %/% n + 1L)
  bad <- which(is.na(parents))
  if (length(bad)) {
    stop(sprintf("%s is NA: give the infector's host number, or 0 for the index case",
                 at(bad[1L])), call. = FALSE)
  }
  bad <- which(parents >= 1 & (parents > n | parents != floor(parents)))
  if (length(bad)) {
    stop(sprintf("%s is %s, not a host of the %d rows (or 0 for the index case)",
                 at(bad[1L]), format(parents[bad[1L]], digits = 15), n), call. = FALSE)
  }
  p <- matrix(as.integer(pmax(parents, 0)), n, m)
  bad <- which(p == row(p))
  if (length(bad)) {
    stop(sprintf("%s is %d: a host cannot infect itself", at(bad[1L]), p[bad[1L]]),
         call. = FALSE)
  }
  index <- colSums(p == 0L)
  bad <- which(index != 1L)
  if (length(bad)) {
    j <- bad[1L]
    stop(sprintf("`parents[, %d]` has %d index cases%s; a transmission tree has exactly one",
                 j, index[j], if (index[j]) sprintf(" (hosts %s)", paste(utils::head(which(p[, j] == 0L), 5), collapse = ", ")) else ""),
         call. = FALSE)
  }
  # pointer jumping, all trees at once: after t rounds each host's entry is
  # its ancestor 2^t infections up, 0 past the index case; a host in a cycle
  # never gets there
  a <- p + (col(p) - 1L) * n
  a[p == 0L] <- 0L
  for (t in seq_len(ceiling(log2(n)) + 1L)) {
    has <- which(a > 0L)
    if (!length(has)) break
    a[has] <- a[a[has]]
  }
  bad <- which(a > 0L)
  if (length(bad)) {
    j <- (bad[1L] - 1L) %/% n + 1L
    h <- (bad[1L] - 1L) %% n + 1L
    # go round the loop from a host on it
    for (k in seq_len(n)) h <- p[h, j]
    loop <- h
    repeat {
      nxt <- p[loop[length(loop)], j]
      if (nxt == h) break
      loop <- c(loop, nxt)
    }
    stop(sprintf("`parents[, %d]` has a cycle of infections: %s", j,
                 paste(rev(c(loop, h)), collapse = " infected ")), call. = FALSE)
  }
  invisible(p)
}

with_dimnames <- function(p, parents) {
  dimnames(p) <- dimnames(parents)
  p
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
#'   Each column must be a transmission tree: whole host numbers, exactly one
#'   index case, no host infecting itself and no cycle of infections; a
#'   column that is not is refused, with the entry or the cycle named.
#'   Or a fit of [infer_outbreak()], whose samples (and infection times) are used.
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
  if (inherits(parents, "tarnvole_outbreak")) { times <- parents$infection_times; parents <- parents$infectors }
  parents <- with_dimnames(check_transmission_sample(parents), parents)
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
  if (inherits(parents, "tarnvole_outbreak")) parents <- parents$infectors
  parents <- with_dimnames(check_transmission_sample(parents), parents)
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
#' One row per host, one column per possible infector (the first column is
#' the chance of being the index case), the colour the probability, with a
#' key of the colour scale. A host cannot infect itself, so those cells are
#' drawn hatched in grey, apart from the probabilities. Margins are sized to
#' the host names.
#'
#' @param x Infector probabilities from [infector_probabilities()].
#' @param col Colours from probability 0 to 1.
#' @param grid Whether to draw lines between the cells (by default up to 100
#'   hosts).
#' @param ... Passed to [graphics::image()].
#' @return `x`, invisibly.
#' @examples
#' parents <- cbind(c(0, 1, 1, 2), c(0, 1, 2, 2), c(0, 1, 1, 3))
#' rownames(parents) <- c("index", "b", "c", "d")
#' plot(infector_probabilities(parents))
#' @export
plot.tarnvole_infectors <- function(x, col = grDevices::hcl.colors(64, "Blues 3", rev = TRUE),
                                    grid = nrow(x) <= 100L, ...) {
  p <- unclass(x)
  if (!is.matrix(p) || ncol(p) != nrow(p) + 1L) {
    stop("`x` must be infector probabilities from infector_probabilities()", call. = FALSE)
  }
  n <- nrow(p)
  if (is.null(rownames(p))) rownames(p) <- seq_len(n)
  if (is.null(colnames(p))) colnames(p) <- c("index", rownames(p))
  cex_axis <- if (n > 60L) 0.6 else 0.8
  # margins from the widths of the names, in inches, and room for the key
  wrow <- max(graphics::strwidth(rownames(p), "inches", cex = cex_axis))
  wcol <- max(graphics::strwidth(colnames(p), "inches", cex = cex_axis))
  line_in <- graphics::par("csi")
  old <- graphics::par(mai = c(wcol + 2.2 * line_in, wrow + 2.2 * line_in, 3 * line_in, 1.6))
  on.exit(graphics::par(old))
  # rows of the matrix from the top, infectors along the bottom
  graphics::image(seq_len(n + 1L), seq_len(n), t(p[n:1, , drop = FALSE]), zlim = c(0, 1),
                  col = col, axes = FALSE, xlab = "", ylab = "", ...)
  # a host cannot infect itself: its own column in its row
  sx <- seq_len(n) + 1L
  sy <- n:1
  graphics::rect(sx - 0.5, sy - 0.5, sx + 0.5, sy + 0.5, col = "grey85", border = NA)
  graphics::rect(sx - 0.5, sy - 0.5, sx + 0.5, sy + 0.5, density = if (n <= 60L) 12 else 0,
                 col = "grey55", border = NA, lwd = 0.6)
  if (isTRUE(grid)) {
    graphics::abline(h = seq(0.5, n + 0.5), v = seq(1.5, n + 1.5), col = "grey80", lwd = 0.5)
  }
  graphics::abline(v = 1.5, col = "grey30")
  graphics::axis(1, at = seq_len(n + 1L), labels = colnames(p), las = 2, cex.axis = cex_axis,
                 tick = FALSE, line = -0.6)
  graphics::axis(2, at = seq_len(n), labels = rev(rownames(p)), las = 1, cex.axis = cex_axis,
                 tick = FALSE, line = -0.6)
  graphics::mtext("infector", side = 1, line = wcol / line_in + 0.8)
  graphics::mtext("host", side = 2, line = wrow / line_in + 0.8)
  graphics::box()
  # the key: the colours from 0 to 1 on a scale of its own, right of the map
  usr <- graphics::par("usr")
  k <- length(col)
  y <- seq(usr[3], usr[4], length.out = k + 1L)
  xr <- graphics::grconvertX(graphics::grconvertX(usr[2], "user", "inches") + c(0.25, 0.45),
                             "inches", "user")
  graphics::rect(xr[1], y[-(k + 1L)], xr[2], y[-1], col = col, border = NA, xpd = TRUE)
  graphics::rect(xr[1], usr[3], xr[2], usr[4], border = "grey30", xpd = TRUE)
  ticks <- seq(0, 1, by = 0.25)
  ty <- usr[3] + ticks * (usr[4] - usr[3])
  graphics::segments(xr[2], ty, xr[2] + 0.3 * (xr[2] - xr[1]), ty, xpd = TRUE)
  graphics::text(xr[2] + 0.4 * (xr[2] - xr[1]), ty, format(ticks), adj = 0, xpd = TRUE,
                 cex = 0.75)
  graphics::text(mean(xr), usr[4], "probability", pos = 3, xpd = TRUE, cex = 0.75)
  graphics::title(main = "Probability that the column's host infected the row's", line = 1.6)
  graphics::mtext("grey, hatched: a host cannot infect itself", side = 3, line = 0.4,
                  cex = 0.75, font = 3)
  invisible(x)
}
