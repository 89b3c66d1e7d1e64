#' Path from a host to the root of a transmission tree
#'
#' Follows the parent links of a transmission tree from `host` up to the root.
#'
#' @param parents Integer vector of parent host numbers, one per host: entry
#'   `k` is the host that infected host `k`, and an entry below 1 (0, a
#'   negative number or `NA`) marks the root. Doubles are truncated.
#' @param host The host whose path is wanted, a number in `1..length(parents)`.
#' @return An integer vector: `host`, its parent, the parent's parent and so on,
#'   ending with the root.
#' @examples
#' path_to_root(c(0, 1, 1, 2), 4)  # 4 2 1
#' @export
path_to_root <- function(parents, host) {
  if (!is.numeric(parents) && !is.logical(parents)) {
    stop("`parents` must be a numeric vector of parent host numbers", call. = FALSE)
  }
  if (!is.numeric(host) || length(host) != 1L) {
    stop("`host` must be a single host number", call. = FALSE)
  }
  ptr(parents, host)
}

#' Random earlier times below a set of reference times
#'
#' Draws one time below each of `times[-1]`, in order, where the hazard at a
#' point is 1 plus the number of times already drawn below it, and returns the
#' drawn times in ascending order. The first element of `times` is not read.
#' The draw uses R's random-number generator, so [set.seed()] makes it
#' reproducible; it consumes one uniform value per drawn time.
#'
#' @param times Numeric vector of reference times.
#' @return A numeric vector of `length(times) - 1` ascending times (empty when
#'   `times` has fewer than two elements).
#' @examples
#' set.seed(1)
#' draw_earlier_times(c(0, 5, 4, 6))
#' @export
draw_earlier_times <- function(times) {
  if (!is.numeric(times)) stop("`times` must be a numeric vector", call. = FALSE)
  sctwh3(times)
}
