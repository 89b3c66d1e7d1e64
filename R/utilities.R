#' Path from a host to the root of a transmission tree
#'
#' Follows the parent links of a transmission tree from `host` up to the root.
#'
#' @param parents Numeric vector of parent host numbers, one per host: entry
#'   `k` is the host that infected host `k`, and an entry below 1 (0, a
#'   negative number or `NA`) marks the root. Entries must be whole numbers
#'   no larger than `length(parents)`.
#' @param host The host whose path is wanted, a whole number in
#'   `1..length(parents)`.
#' @return An integer vector: `host`, its parent, the parent's parent and so on,
#'   ending with the root. Parent links that loop are refused.
#' @examples
#' path_to_root(c(0, 1, 1, 2), 4)  # 4 2 1
#' @export
path_to_root <- function(parents, host) {
  if ((!is.numeric(parents) && !is.logical(parents)) || is.object(parents)) {
    stop("`parents` must be a numeric vector of parent host numbers", call. = FALSE)
  }
  n <- length(parents)
  bad <- which(!is.na(parents) & parents >= 1 & (parents > n | parents != floor(parents)))
  if (length(bad)) {
    stop(sprintf("`parents[%d]` is %s, not a host number in 1..%d (or below 1 for the root)",
                 bad[1L], format(parents[bad[1L]], digits = 15), n), call. = FALSE)
  }
  if (!is.numeric(host) || length(host) != 1L || is.na(host) || host < 1 || host > n ||
      host != floor(host)) {
    stop(sprintf("`host` must be a single host number in 1..%d, not %s", n,
                 shown(host)), call. = FALSE)
  }
  ptr(as.integer(parents), as.integer(host))
}

# A short rendering of what the user passed, for messages.
shown <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) {
    return(sprintf("a factor (%s%s)", paste(utils::head(as.character(x), 3), collapse = ", "),
                   if (length(x) > 3L) ", ..." else ""))
  }
  if (!is.atomic(x)) return(sprintf("an object of class %s", class(x)[1L]))
  if (!length(x)) return(sprintf("an empty %s vector", typeof(x)))
  s <- if (is.character(x)) encodeString(utils::head(x, 3), quote = '"') else
    format(utils::head(x, 3), digits = 15)
  if (length(x) > 3L) s <- c(s, "...")
  if (length(x) > 1L) sprintf("c(%s) (%d values)", paste(s, collapse = ", "), length(x)) else s
}

# shown(), or a matrix's shape and type ("a 14 x 3 integer matrix").
shown_shape <- function(x) {
  if (is.matrix(x)) sprintf("a %d x %d %s matrix", nrow(x), ncol(x), typeof(x)) else shown(x)
}

#' Random earlier times below a set of reference times
#'
#' Draws one time below each of `times[-1]`, in order, where the hazard at a
#' point is 1 plus the number of times already drawn below it, and returns the
#' drawn times in ascending order. The first element of `times` is not read.
#' The draw uses R's random-number generator, so [set.seed()] makes it
#' reproducible; it consumes one uniform value per drawn time. A long draw
#' answers a user interrupt and [setTimeLimit()].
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

# Orders of the edges and nodes of a phylo tree (root `root`),
# worked out here so that summarising a trees file does not load ape.
#
# `cladewise_edges()`: the edges in the order ape's cladewise order gives
# them, each node's edge followed by its subtree, the children of a node in
# the order of their edges. A stack of edges stands in for recursion, so
# that deep trees stay within R's stack.
cladewise_edges <- function(edge, root) {
  N <- max(edge)
  kids <- split(seq_len(nrow(edge)), factor(edge[, 1L], levels = seq_len(N)))
  out <- integer(nrow(edge))
  stack <- integer(nrow(edge))
  top <- length(kids[[root]])
  stack[seq_len(top)] <- rev(kids[[root]])
  k <- 0L
  while (top > 0L) {
    e <- stack[top]
    k <- k + 1L
    out[k] <- e
    below <- kids[[edge[e, 2L]]]
    stack[top - 1L + seq_along(below)] <- rev(below)
    top <- top - 1L + length(below)
  }
  out
}

# `children_first()`: the internal nodes, each after all nodes below it (the
# reverse of a breadth-first walk from the root), given `kids`, the children
# of every node (a list by node number).
children_first <- function(kids, root) {
  walk <- integer(length(kids))
  walk[1L] <- root
  k <- 1L
  i <- 1L
  while (i <= k) {
    below <- kids[[walk[i]]]
    walk[k + seq_along(below)] <- below
    k <- k + length(below)
    i <- i + 1L
  }
  inner <- walk[seq_len(k)]
  rev(inner[lengths(kids)[inner] > 0L])
}

# Refuses arguments in `dots` (the list of a function's `...`) other than the
# internal ones named `known`, naming each and the closest argument of `fun`
# it may stand for: through `...` a misspelt argument would be ignored.
check_dots <- function(dots, fun, known = character()) {
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  odd <- which(!nm %in% known | !nzchar(nm))
  if (!length(odd)) return(invisible())
  args <- setdiff(names(formals(get(fun, mode = "function"))), "...")
  what <- vapply(odd, function(i) {
    if (!nzchar(nm[i])) return(sprintf("an unnamed argument (%s)", shown(dots[[i]])))
    d <- utils::adist(nm[i], args, ignore.case = TRUE)[1L, ]
    sprintf("`%s`%s", nm[i], if (min(d) <= 2) sprintf(" (did you mean `%s`?)", args[which.min(d)]) else "")
  }, "")
  stop(sprintf("%s() has no argument %s", fun, paste(what, collapse = ", ")), call. = FALSE)
}
