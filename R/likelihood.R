# Sequence likelihood: alignments to tip codes, trees to parent vectors, the
# whole-tree log-likelihood and the incremental update on a model environment.

#' Site patterns of an alignment
#'
#' Turns an alignment into the integer tip codes and site counts that the
#' likelihood routines read: `a`, `c`, `g` and `t` (any case) become the states
#' 1 to 4, anything else (gaps, `n`, ambiguity codes, `?`) an undetermined
#' character. Identical columns are merged and counted. A phyDat object is
#' taken as it is: its own patterns and (whole) weights, its characters read
#' through its contrast table, so that a character that allows one state is
#' that state (an RNA `u` is `t`) and any other is undetermined.
#'
#' @param x An alignment: an ape `DNAbin` matrix, a phangorn `phyDat` object
#'   or a character matrix with one row per sequence (row names are the
#'   sequence names). A `tarnvole_patterns` object is returned unchanged.
#' @return An object of class `tarnvole_patterns`: a list with `codes`, an
#'   integer matrix with one row per distinct site and one column per sequence;
#'   `weights`, the integer count of each site; and `labels`, the sequence
#'   names.
#' @examples
#' aln <- rbind(a = c("a", "c", "g", "a"), b = c("a", "c", "t", "a"))
#' alignment_patterns(aln)
#' @export
alignment_patterns <- function(x) {
  alignment_patterns_of(x, "x")
}

# The states of ape's DNAbin bytes (A 0x88, C 0x28, G 0x48, T 0x18; every
# other byte is undetermined), as the characters "A" to "E" of codes 0 to 4.
dnabin_chars <- local({
  codes <- integer(256)
  codes[c(0x88, 0x28, 0x48, 0x18) + 1L] <- 1:4
  as.raw(codes + 65L)
})

# The patterns of a DNAbin matrix from its bytes: each site (a column of the
# matrix, its bytes side by side) becomes one string of code characters, so
# that the distinct sites are found by matching strings, and only those are
# turned into integer codes.
dnabin_patterns <- function(x, arg) {
  ns <- nrow(x)
  S <- ncol(x)
  if (ns < 1L || S < 1L) {
    stop(sprintf("`%s` must hold at least one sequence and one site", arg), call. = FALSE)
  }
  b <- dnabin_chars[as.integer(unclass(x)) + 1L]
  labels <- rownames(x)
  if (is.null(labels)) labels <- paste0("t", seq_len(ns))
  # R's strings hold fewer than 2^31 bytes: longer alignments in pieces
  per <- max(1L, (2^30) %/% ns)
  key <- unlist(lapply(split(seq_len(S), (seq_len(S) - 1L) %/% per), function(j) {
    substring(rawToChar(b[(j[1L] - 1L) * ns + seq_len(ns * length(j))]),
              seq(1L, by = ns, length.out = length(j)), seq(ns, by = ns, length.out = length(j)))
  }), use.names = FALSE)
  group <- match(key, key)
  first <- which(group == seq_len(S))
  dim(b) <- c(ns, S)
  codes <- t(matrix(as.integer(b[, first, drop = FALSE]) - 65L, ns))
  weights <- tabulate(match(group, first), length(first))
  dimnames(codes) <- list(NULL, labels)
  structure(list(codes = codes, weights = weights, labels = labels),
            class = "tarnvole_patterns")
}

# alignment_patterns() with messages that name the argument as the caller
# knows it (`data` for the likelihood functions).
alignment_patterns_of <- function(x, arg) {
  if (inherits(x, "tarnvole_patterns")) return(x)
  if (inherits(x, "phyDat")) {
    if (!identical(attr(x, "type"), "DNA")) {
      stop(sprintf("`%s` must be a phyDat object of type DNA", arg), call. = FALSE)
    }
    # the phyDat's own patterns and counts, its states through its contrast
    # table (the states a, c, g, t, in that order)
    weights <- attr(x, "weight")
    if (any(weights != round(weights))) {
      stop(sprintf("`%s` has fractional site weights; the likelihood counts whole columns", arg),
           call. = FALSE)
    }
    # one gather through the code of each contrast row, shaped in place
    codes <- state_codes(contrast = attr(x, "contrast"))[unlist(unclass(x), use.names = FALSE)]
    if (anyNA(codes)) codes[is.na(codes)] <- 0L
    dim(codes) <- c(length(codes) %/% max(length(x), 1L), length(x))
    weights <- as.integer(weights)
    labels <- names(x)
    merged <- TRUE  # a phyDat's patterns are distinct already
  } else {
    if (inherits(x, "DNAbin")) {
      if (!is.matrix(x) || !is.raw(x)) {
        stop(sprintf("`%s` must be an aligned DNAbin matrix (sequences of equal length)", arg),
             call. = FALSE)
      }
      return(dnabin_patterns(x, arg))
    } else {
      if (!is.matrix(x) || !is.character(x)) {
        stop(sprintf("`%s` must be a DNAbin matrix, a phyDat object or a character matrix, not %s",
                     arg, shown(x)), call. = FALSE)
      }
      codes <- matrix(state_codes(t(x)), ncol(x))
    }
    weights <- rep(1L, nrow(codes))
    labels <- rownames(x)
    merged <- FALSE
  }
  if (nrow(codes) < 1L || ncol(codes) < 1L) {
    stop(sprintf("`%s` must hold at least one sequence and one site", arg), call. = FALSE)
  }
  if (is.null(labels)) labels <- paste0("t", seq_len(ncol(codes)))
  if (!merged) {
    # one string per site, one character per sequence, cut from one string
    # of all the codes (R's strings hold fewer than 2^31 bytes: longer
    # alignments are keyed column by column)
    ns <- ncol(codes)
    key <- if (as.double(ns) * nrow(codes) < 2^30) {
      all <- rawToChar(as.raw(t(codes) + 65L))
      substring(all, seq(1L, by = ns, length.out = nrow(codes)),
                seq(ns, by = ns, length.out = nrow(codes)))
    } else {
      do.call(paste, c(as.data.frame(codes), sep = "."))
    }
    group <- match(key, key)
    group <- match(group, unique(group))
    first <- !duplicated(group)
    codes <- codes[first, , drop = FALSE]
    weights <- as.integer(rowsum(weights, group, reorder = FALSE))
  }
  dimnames(codes) <- list(NULL, labels)
  structure(list(codes = codes, weights = weights, labels = labels),
            class = "tarnvole_patterns")
}

# The tip code of each character: the states a, c, g and t (any case) are 1
# to 4, anything else is undetermined (0). Given a phyDat contrast table
# instead (one row per character, one column per state a, c, g, t), a row
# that allows one state codes that state, any other row is undetermined.
state_codes <- function(chars, contrast = NULL) {
  if (is.null(contrast)) {
    return(match(tolower(chars), c("a", "c", "g", "t"), nomatch = 0L))
  }
  one <- rowSums(contrast != 0) == 1L
  ifelse(one, max.col(contrast != 0, "first"), 0L)
}

#' @export
print.tarnvole_patterns <- function(x, ...) {
  cat(sprintf("%d sequences, %d distinct sites standing for %d columns\n",
              length(x$labels), nrow(x$codes), sum(x$weights)))
  invisible(x)
}

#' Parent vector and node times of a dated tree
#'
#' Numbers the nodes of a rooted binary tree as the likelihood routines read
#' them: tips `1..n` in the order of `tip.label`, internal nodes `n+1..2n-1` (ape's
#' numbering) and one pass-through root node `2n` above ape's root.
#'
#' @param tree An ape `phylo` object, rooted, binary, with branch lengths.
#' @return A list with `nodeparents` (integer, 0 for the root), `nodetimes`
#'   (distance from the root, growing towards the tips) and `nsamples`.
#' @examples
#' tree_nodes(ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);"))
#' @export
tree_nodes <- function(tree) {
  check_dated_tree(tree, "tree")
  n <- length(tree$tip.label)
  parents <- integer(2L * n)
  parents[tree$edge[, 2]] <- tree$edge[, 1]
  parents[n + 1L] <- 2L * n
  times <- numeric(2L * n)
  times[seq_len(2L * n - 1L)] <- ape::node.depth.edgelength(tree)
  times[2L * n] <- -(if (is.null(tree$root.edge)) 0 else tree$root.edge)
  list(nodeparents = parents, nodetimes = times, nsamples = n)
}

# Refuses an edge matrix `e` of the tree named `arg` that is not a numeric
# matrix of two columns.
check_edge_matrix <- function(e, arg) {
  if (!is.matrix(e) || !is.numeric(e) || ncol(e) != 2L) {
    stop(sprintf("`%s$edge` must be a two-column matrix of node numbers, not %s", arg, shown_shape(e)),
         call. = FALSE)
  }
  invisible(e)
}

check_dated_tree <- function(tree, arg) {
  if (!inherits(tree, "phylo")) {
    stop(sprintf("`%s` must be an ape phylo object", arg), call. = FALSE)
  }
  e <- check_edge_matrix(tree$edge, arg)
  n <- length(tree$tip.label)
  nn <- tree$Nnode
  # (no more internal nodes than edges: a larger count would size ape's
  # tables by it)
  if (!is.numeric(nn) || length(nn) != 1L || is.na(nn) || nn < 1 || nn != floor(nn) ||
      nn > nrow(e)) {
    stop(sprintf("`%s$Nnode` must be the number of internal nodes, not %s", arg, shown(nn)),
         call. = FALSE)
  }
  bad <- which(is.na(e) | e < 1 | e > n + nn | e != floor(e))
  if (length(bad)) {
    k <- bad[1L]
    stop(sprintf("`%s$edge[%d, %d]` is %s, not a node number in 1..%d", arg,
                 (k - 1L) %% nrow(e) + 1L, (k - 1L) %/% nrow(e) + 1L, format(e[k]), n + nn),
         call. = FALSE)
  }
  if (is.null(tree$edge.length)) {
    stop(sprintf("`%s` must have branch lengths", arg), call. = FALSE)
  }
  l <- tree$edge.length
  if (!is.numeric(l) || is.object(l) || length(l) != nrow(e)) {
    stop(sprintf("`%s$edge.length` must be %d numbers, one per edge, not %s", arg, nrow(e),
                 shown(l)), call. = FALSE)
  }
  if (!ape::is.rooted(tree) || !ape::is.binary(tree)) {
    stop(sprintf("`%s` must be rooted and binary (see ape::multi2di())", arg),
         call. = FALSE)
  }
  invisible(tree)
}

# Tip codes in the order of the tree's tips, and the tree's node vectors;
# with `renumber`, the tree's tips may be renumbered to the alignment's order
# instead (for a caller that keeps only the log-likelihood).
lik_inputs <- function(tree, data, times, arg = "tree", renumber = FALSE) {
  pat <- alignment_patterns_of(data, "data")
  if (inherits(tree, "phylo")) {
    nodes <- tree_nodes(tree)
    cols <- match(tree$tip.label, pat$labels)
    if (anyNA(cols) || length(tree$tip.label) != length(pat$labels)) {
      missing <- setdiff(tree$tip.label, pat$labels)
      extra <- setdiff(pat$labels, tree$tip.label)
      stop(sprintf("the tip labels of `%s` must match the sequence names of `data`: %s",
                   arg, paste(c(
                     if (length(missing)) sprintf("not in `data`: %s", paste(utils::head(missing, 5), collapse = ", ")),
                     if (length(extra)) sprintf("not in `%s`: %s", arg, paste(utils::head(extra, 5), collapse = ", ")),
                     if (!length(missing) && !length(extra)) "some names are repeated"),
                     collapse = "; ")), call. = FALSE)
    }
    bad <- which(!(tree$edge.length >= 0))
    if (length(bad)) {
      stop(sprintf("`%s` has a branch of length %s (edge %d); branch lengths must not be negative or missing",
                   arg, format(tree$edge.length[bad[1]]), bad[1]), call. = FALSE)
    }
  } else {
    if (!is.numeric(tree) || is.null(times) || !is.numeric(times)) {
      stop(sprintf("`%s` must be a phylo object, or a parent vector with `times`", arg),
           call. = FALSE)
    }
    nodes <- list(nodeparents = as.integer(tree), nodetimes = as.numeric(times),
                  nsamples = length(pat$labels))
    check_tree_branches(lik_structure(nodes$nodeparents, nodes$nodetimes, nodes$nsamples),
                        "times")
    cols <- seq_along(pat$labels)
  }
  if (identical(cols, seq_along(pat$labels))) {
    codes <- pat$codes  # tips in the alignment's order: no copy
  } else if (renumber) {
    # the tree's tips renumbered to the alignment's order instead of the
    # codes copied to the tree's: tip i becomes tip cols[i]; parents are
    # internal nodes, whose numbers stay
    nodes$nodeparents[cols] <- nodes$nodeparents[seq_along(cols)]
    nodes$nodetimes[cols] <- nodes$nodetimes[seq_along(cols)]
    codes <- pat$codes
  } else {
    codes <- pat$codes[, cols, drop = FALSE]
  }
  list(pat = pat, nodes = nodes, codes = codes)
}

#' Jukes-Cantor log-likelihood of an alignment on a dated tree
#'
#' Felsenstein pruning under the Jukes-Cantor model with substitution rate
#' `mu` per unit of time: along a branch of duration `t` a site keeps its
#' state with probability `exp(-mu t) + (1 - exp(-mu t)) / 4`. This is JC69
#' with branch lengths of `0.75 * mu * t` expected substitutions.
#'
#' A site whose likelihood lies below the range of doubles (about `4^-n` on
#' long branches over `n` tips) is evaluated again on its own, with exact
#' power-of-two scaling, so the result stays finite and correct; other sites
#' keep their unscaled value to the bit. Only a truly impossible site (`mu = 0`
#' with two different states) gives `-Inf`.
#'
#' @param tree A rooted binary ape `phylo` with branch lengths in units of
#'   time and tip labels matching the sequence names, or a parent vector in the
#'   package's node numbering (see [tree_nodes()]) with `times`.
#' @param data An alignment, as for [alignment_patterns()].
#' @param mu Substitution rate per unit of time: a finite number, zero or
#'   more. Branch lengths must not be negative.
#' @param times Node times, when `tree` is a parent vector.
#' @return The log-likelihood, a number.
#' @examples
#' tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
#' aln <- rbind(a = c("a", "c", "g"), b = c("a", "c", "t"), c = c("a", "g", "t"))
#' seq_loglik(tree, aln, mu = 0.4)
#' @export
seq_loglik <- function(tree, data, mu, times = NULL) {
  check_rate(mu)
  # the tips may be renumbered: only the log-likelihood comes back
  x <- lik_inputs(tree, data, times, renumber = TRUE)
  likseq(x$codes, x$pat$weights, x$nodes$nodeparents, x$nodes$nodetimes,
         mu, x$nodes$nsamples)
}

check_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L) {
    stop(sprintf("`%s` must be a single number", arg), call. = FALSE)
  }
}

# A substitution rate: one finite number, zero or more.
check_rate <- function(mu, arg = "mu") {
  check_number(mu, arg)
  if (!is.finite(mu) || mu < 0) {
    stop(sprintf("`%s` must be a finite rate of zero or more, not %s", arg,
                 format(mu)), call. = FALSE)
  }
}

# Branches that enter the likelihood, from a likelihood node to its
# likelihood parent (summed through pass-through nodes), must have a length
# of zero or more: a negative or missing one gives no probability. `node`
# holds the nodes and `branch` their branches; the lowest-numbered node with
# a branch to refuse is named. Every check of branch lengths on a parent
# vector comes here, update_nodes()'s shortcut for one changed node with just
# the branches that the change touched.
check_branches <- function(node, branch, arg) {
  ok <- branch >= 0
  all_ok <- all(ok)  # NA when a branch is missing
  if (!is.na(all_ok) && all_ok) return(invisible())  # the usual case, at once
  k <- min(node[is.na(ok) | !ok])
  stop(sprintf("`%s` gives node %d a branch of length %s; branch lengths must not be negative or missing",
               arg, k, format(branch[match(k, node)])), call. = FALSE)
}

# check_branches() over a whole tree, from its lik_structure(): every node
# but the top (likelihood parent 0). Nodes whose parent lies outside the tree
# are left to the compiled tree checks.
check_tree_branches <- function(s, arg) {
  node <- which(s$lparent > 0L)
  check_branches(node, s$branch[node], arg)
}

#' A model environment for incremental likelihood updates
#'
#' Builds the environment that [update_loglik()] works on: `d` (the data:
#' `nsamples`, `tipcodes`, `labels`), `v` (the tree: `nodeparents`,
#' `nodetimes`), `p` (the parameters: `mu`, `obs`), the partial likelihoods
#' `likarray` (an array of dim `c(4, sites, 2n-1)`), the site counts
#' `likarrayfreq` and the current log-likelihood `logLikseq`.
#'
#' A sampler changes `v$nodeparents` and `v$nodetimes` (and `p$mu`, which then
#' requires a full rebuild: pass `changed = "all"`) and calls
#' [update_loglik()].
#'
#' @inheritParams seq_loglik
#' @param env The environment to fill; a new one by default.
#' @return The environment, invisibly.
#' @examples
#' tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
#' aln <- rbind(a = c("a", "c", "g"), b = c("a", "c", "t"), c = c("a", "g", "t"))
#' env <- model_env(tree, aln, mu = 0.4)
#' env$logLikseq
#' @export
model_env <- function(tree, data, mu, times = NULL, env = new.env()) {
  if (!is.environment(env)) {
    stop(sprintf("`env` must be an environment to fill, not %s", shown(env)), call. = FALSE)
  }
  check_rate(mu)
  x <- lik_inputs(tree, data, times)
  n <- x$nodes$nsamples
  n_sites <- nrow(x$codes)  # site patterns
  tips <- array(0, c(4L, n_sites, n))
  idx <- cbind(as.vector(x$codes), rep(seq_len(n_sites), n), rep(seq_len(n), each = n_sites))
  definite <- idx[, 1] >= 1L
  tips[idx[definite, , drop = FALSE]] <- 1
  undetermined <- idx[!definite, , drop = FALSE]
  if (nrow(undetermined)) {
    for (s in 1:4) tips[cbind(s, undetermined[, 2:3, drop = FALSE])] <- 1
  }
  likarray <- array(1, c(4L, n_sites, 2L * n - 1L))
  likarray[, , seq_len(n)] <- tips
  env$d <- list(nsamples = n, tipcodes = x$codes, labels = colnames(x$codes))
  env$v <- list(nodeparents = x$nodes$nodeparents, nodetimes = x$nodes$nodetimes)
  env$p <- list(mu = as.numeric(mu), obs = 1L)
  env$likarray <- likarray
  env$likarrayfreq <- x$pat$weights
  likseqenv(env, seq_len(n - 1L) + n, seq_len(n))
  invisible(env)
}

# Likelihood parent and summed branch length of each likelihood node; the
# root's child has likelihood parent 0.
#
# This is the one place where R mirrors the compiled code: the likelihood
# routines derive the same two vectors from the parent vector (the tree
# checks of src/pruning.cpp) but return only log-likelihoods, and the R side
# needs them to find stale nodes, check branch lengths and draw trees. The
# chain of pass-through nodes is added in the order met going up, as there.
# Every R function that needs likelihood parents takes them from here, and
# tests/testthat/test-lik_structure.R holds the two sides against each
# other.
#
# `parents` may also be a matrix of trees, one per column; the likelihood
# parents then come as a matrix of the first 2n - 1 rows. Without `times`
# only the likelihood parents are worked out (`branch` is NULL), as the
# sampler needs on every proposal.
lik_structure <- function(parents, times, n) {
  L <- 2L * n - 1L
  N <- NROW(parents)
  k <- NCOL(parents)
  shaped <- is.matrix(parents)
  parents <- as.integer(parents)
  # each likelihood node's place in `parents`, and its column's offset there
  at <- seq_len(L)
  off <- 0L
  if (k > 1L) {
    off <- rep((seq_len(k) - 1L) * N, each = L)
    at <- at + off
  }
  lp <- parents[at]
  y <- NULL
  if (!is.null(times)) {
    bl <- numeric(length(times))
    has <- !is.na(parents) & parents > 0L
    pa <- parents[has]
    if (k > 1L) pa <- pa + (which(has) - 1L) %/% N * N
    bl[has] <- times[has] - times[pa]
    y <- bl[at]
  }
  # a chain of pass-through nodes is at most as long as there are of them
  for (step in seq_len(max(N - L, 0L) + 1L)) {
    up <- which(lp > L)
    if (!length(up)) break
    a <- lp[up] + if (k > 1L) off[up] else 0L
    if (!is.null(y)) y[up] <- y[up] + bl[a]
    lp[up] <- parents[a]
  }
  if (any(lp > L, na.rm = TRUE)) {
    stop(sprintf("`nodeparents` has a cycle of pass-through nodes above node %d",
                 (which(lp > L)[1] - 1L) %% L + 1L), call. = FALSE)
  }
  if (shaped) {
    dim(lp) <- c(L, k)
    if (!is.null(y)) dim(y) <- c(L, k)
  }
  list(lparent = lp, branch = y)
}

#' Nodes to rebuild after a change of the tree
#'
#' Computes the `resetnodes` and `startnodes` that the incremental likelihood
#' needs after the tree in a model environment has changed: the internal nodes
#' whose partial likelihoods are stale (closed upwards to the top), and the
#' nodes whose stored partial likelihoods feed them.
#'
#' @param env A model environment (see [model_env()]) holding the new tree.
#' @param old_tree The tree before the change: a list with `nodeparents` and
#'   `nodetimes` (the former `env$v`). The stale nodes are found by comparing.
#' @param changed Alternatively, the numbers of the nodes whose time, parent or
#'   children changed, or `"all"` for a full rebuild.
#' @return A list with integer vectors `resetnodes` and `startnodes`.
#' @export
update_nodes <- function(env, old_tree = NULL, changed = NULL) {
  if (!is.environment(env)) stop("`env` must be a model environment", call. = FALSE)
  n <- env$d$nsamples
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 2) {
    stop("`env$d$nsamples` must hold the number of tips (see model_env())", call. = FALSE)
  }
  v <- env$v
  if (!is.list(v) || !is.numeric(v$nodeparents) || !is.numeric(v$nodetimes) ||
      length(v$nodeparents) != length(v$nodetimes)) {
    stop("`env$v` must hold the tree: `nodeparents` and `nodetimes` of one length (see model_env())",
         call. = FALSE)
  }
  if (!is.null(old_tree)) {
    if (!is.list(old_tree) || !is.numeric(old_tree$nodeparents) ||
        !is.numeric(old_tree$nodetimes) ||
        length(old_tree$nodeparents) != length(old_tree$nodetimes)) {
      stop("`old_tree` must be the tree before the change: a list with `nodeparents` and `nodetimes` of one length (the former `env$v`)",
           call. = FALSE)
    }
    if (is.null(changed)) {
      # the usual step, one node's time moved: the node is found by
      # comparing, and read as `changed` would be
      k <- one_moved_time(v, old_tree)
      if (!is.null(k)) {
        nodes <- changed_nodes(v, as.integer(n), k)
        if (!is.null(nodes)) return(nodes)
      }
    }
  } else if (is.numeric(changed)) {
    nodes <- changed_nodes(v, as.integer(n), changed)
    if (!is.null(nodes)) return(nodes)
  }
  general_nodes(env, old_tree, changed)
}

# The one node whose time differs between two trees of the same parents, or
# NULL (several nodes, a parent changed, other vector types, missing values).
one_moved_time <- function(v, old) {
  p <- v$nodeparents
  if (!is.integer(p) || !identical(p, old$nodeparents) || anyNA(v$nodetimes)) return(NULL)
  k <- which(v$nodetimes != old$nodetimes)
  if (length(k) != 1L) return(NULL)
  k
}

# update_nodes() read from the whole tree: any change, any tree, and the
# messages for what it refuses.
general_nodes <- function(env, old_tree, changed) {
  n <- as.integer(env$d$nsamples)
  L <- 2L * n - 1L
  v <- env$v
  new <- lik_structure(v$nodeparents, v$nodetimes, n)
  check_tree_branches(new, "env$v$nodetimes")
  if (identical(changed, "all")) {
    return(list(resetnodes = seq_len(n - 1L) + n, startnodes = seq_len(n)))
  }
  if (!is.null(old_tree)) {
    old <- lik_structure(old_tree$nodeparents, old_tree$nodetimes, n)
    moved <- new$lparent != old$lparent
    longer <- moved | is.na(new$branch != old$branch) | new$branch != old$branch
    dirty <- c(new$lparent[longer], old$lparent[moved])
  } else if (!is.null(changed)) {
    if (!is.numeric(changed)) {
      stop(sprintf("`changed` must be node numbers of the tree or \"all\", not %s", shown(changed)),
           call. = FALSE)
    }
    changed <- as.integer(changed)
    parents <- as.integer(v$nodeparents)
    if (anyNA(changed) || any(changed < 1L | changed > length(parents))) {
      stop("`changed` must hold node numbers of the tree", call. = FALSE)
    }
    below <- changed
    # a changed pass-through node alters the branch of the likelihood node below it
    while (any(pass <- below > L)) {
      below[pass] <- match(below[pass], parents)
    }
    below <- below[!is.na(below)]
    dirty <- c(new$lparent[below], changed[changed > n & changed <= L])
  } else {
    stop("give either `old_tree` or `changed`", call. = FALSE)
  }
  dirty <- unique(dirty[dirty > n & dirty <= L])
  # close upwards: the likelihood parents form a parent vector whose root
  # (the top node) has entry 0, so each path comes from the compiled walk
  reset <- logical(L)
  for (v in dirty) {
    if (!reset[v]) reset[ptr(new$lparent, v)] <- TRUE
  }
  start <- which(!reset & new$lparent > 0L & reset[pmax(new$lparent, 1L)])
  list(resetnodes = which(reset), startnodes = start)
}

# update_nodes() for one changed node on a tree whose one pass-through node
# is the root above the top (as model_env() builds from a phylo), the usual
# sampler step. Checks the branches that the change touched (the node's own
# and its children's).
#
# Why apart: there the likelihood parents are the parents, so only the
# changed node, its path up and their children need reading, not the whole
# tree. Checks the branches that the change touched (the node's own and its
# children's). NULL sends the call to general_nodes(), which gives the
# message for a node number or a parent outside the tree and takes trees
# with other pass-through nodes.
changed_nodes <- function(v, n, changed) {
  L <- 2L * n - 1L
  parents <- v$nodeparents
  # several changed nodes, or pass-through nodes besides the root: the
  # general reading
  if (length(changed) != 1L || !is.integer(parents) || length(parents) != L + 1L ||
      parents[L + 1L] != 0L) {
    return(NULL)
  }
  k <- as.integer(changed)
  if (is.na(k) || k < 1L || k > L) return(NULL)
  # a parent in range, so that the walk up starts from a node of the tree
  # (no isTRUE(): a closure call costs as much as a vector step here)
  up <- parents[k]
  ok <- up >= 1L && up <= L + 1L
  if (is.na(ok) || !ok) return(NULL)
  # stale: every likelihood node on the way up from k itself or a tip's
  # parent (the path ends at the pass-through root, whose parent entry 0 is
  # the last: indexing by the parents drops it and keeps the others in place)
  stale <- logical(L + 1L)
  stale[.Call(`_tarnvole_ptr`, parents, if (k > n) k else up)] <- TRUE  # ptr(), called direct
  stale[L + 1L] <- FALSE
  # node[x] is which(x) without its closure call; both logical vectors have
  # their entry L + 1 FALSE or dropped, so none is recycled
  node <- seq_len(L)
  below <- node[stale[parents]]  # nodes whose parent is stale
  # the branches the change touched: k's children's (a tip has none: the
  # compiled tree checks refuse one that has) and k's own,
  # unless k is the top, whose branch up to the root does not count
  touched <- if (k > n) below[parents[below] == k] else integer()
  if (up <= L) touched <- c(k, touched)
  times <- v$nodetimes
  check_branches(touched, times[touched] - times[parents[touched]], "env$v$nodetimes")
  list(resetnodes = node[stale], startnodes = below[!stale[below]])
}

#' Update the log-likelihood of a model environment
#'
#' Rebuilds, in place, the stale partial likelihoods of the tree held in a
#' model environment (see [model_env()]) and stores the new log-likelihood in
#' `env$logLikseq`. The work is proportional to the number of stale nodes, not
#' to the size of the tree.
#'
#' `env$likarray` is updated in place: every R object that shares that vector
#' sees the change. Keep a copy made with `env$likarray + 0` to undo a move.
#'
#' While some site's likelihood lies below the range of doubles (see
#' [seq_loglik()]), its stored partial likelihoods underflow, and the value
#' returned comes from a scaled evaluation of those sites over the whole tree:
#' such an update costs a full evaluation of those sites, however few nodes
#' are stale.
#'
#' @inheritParams update_nodes
#' @return The log-likelihood, a number.
#' @examples
#' tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
#' aln <- rbind(a = c("a", "c", "g"), b = c("a", "c", "t"), c = c("a", "g", "t"))
#' env <- model_env(tree, aln, mu = 0.4)
#' old <- env$v
#' env$v$nodetimes[2] <- 1.2  # tip b sampled later
#' update_loglik(env, old_tree = old)
#' @export
update_loglik <- function(env, old_tree = NULL, changed = NULL) {
  if (!is.environment(env)) stop("`env` must be a model environment", call. = FALSE)
  mu <- env$p$mu
  # the usual rate at once, anything else through the full check
  if (!(is.double(mu) && length(mu) == 1L && is.finite(mu) && mu >= 0)) check_rate(mu, "env$p$mu")
  nodes <- update_nodes(env, old_tree = old_tree, changed = changed)
  # likseqenv(), called direct: this runs once a sampler step
  .Call(`_tarnvole_likseqenv`, env, nodes$resetnodes, nodes$startnodes)
}

#' Dated tree from a parent vector
#'
#' The inverse of [tree_nodes()]: turns a parent vector in the package's node
#' numbering (tips `1..n`, internal nodes `n+1..2n-1`, pass-through nodes
#' above) and its node times into an ape `phylo`, pass-through nodes merged
#' into the branches they lie on.
#'
#' @param nodeparents,nodetimes The parent vector and node times, as in a
#'   model environment's `v`.
#' @param tip.label Tip labels, one per tip, in tip order.
#' @return A rooted binary ape `phylo` with branch lengths in units of time.
#'   A parent vector that does not describe such a tree (a missing or
#'   out-of-range parent, a tip as a parent, an internal node without two
#'   children, a pass-through node without one, a cycle) or a node time
#'   before its parent's is refused, with the entry named.
#' @examples
#' tr <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
#' x <- tree_nodes(tr)
#' nodes_to_phylo(x$nodeparents, x$nodetimes, tr$tip.label)
#' @export
nodes_to_phylo <- function(nodeparents, nodetimes, tip.label) {
  if (!is.character(tip.label) || length(tip.label) < 2L) {
    stop(sprintf("`tip.label` must be a character vector of two or more tip labels, not %s",
                 shown(tip.label)), call. = FALSE)
  }
  n <- length(tip.label)
  L <- 2L * n - 1L
  if (!is.numeric(nodeparents) || is.object(nodeparents) || length(nodeparents) < L) {
    stop(sprintf("`nodeparents` must be a numeric vector of at least %d node numbers (%d tips and %d internal nodes, then any pass-through nodes), not %s",
                 L, n, n - 1L, shown(nodeparents)), call. = FALSE)
  }
  if (!is.numeric(nodetimes) || is.object(nodetimes) || length(nodetimes) != length(nodeparents)) {
    stop(sprintf("`nodetimes` must be %d numbers, one per entry of `nodeparents`, not %s",
                 length(nodeparents), shown(nodetimes)), call. = FALSE)
  }
  K <- length(nodeparents)
  bad <- which(is.na(nodeparents) | nodeparents < 0 | nodeparents > K |
                 nodeparents != floor(nodeparents))
  if (length(bad)) {
    stop(sprintf("`nodeparents[%d]` is %s, not a node number in 1..%d (or 0 for the root)",
                 bad[1L], format(nodeparents[bad[1L]]), K), call. = FALSE)
  }
  bad <- which(!is.finite(nodetimes))
  if (length(bad)) {
    stop(sprintf("`nodetimes[%d]` is %s; node times must be finite numbers", bad[1L],
                 format(nodetimes[bad[1L]])), call. = FALSE)
  }
  # the tree's form (a pass-through root above an internal node, two
  # children for each internal node and one for each pass-through node, no
  # tip as a parent, no cycle) is the likelihood routines' to check: likseq()
  # on undetermined codes refuses what they refuse, with their messages
  .Call(`_tarnvole_likseq`, integer(n), 1L, nodeparents, nodetimes, 0, n)
  s <- lik_structure(nodeparents, nodetimes, n)
  check_tree_branches(s, "nodetimes")
  top <- which(s$lparent == 0L)
  # ape numbers the root n + 1
  map <- integer(L)
  map[seq_len(n)] <- seq_len(n)
  map[top] <- n + 1L
  rest <- setdiff((n + 1L):L, top)
  map[rest] <- n + 1L + seq_along(rest)
  child <- setdiff(seq_len(L), top)
  tree <- list(edge = cbind(map[s$lparent[child]], map[child]),
               edge.length = s$branch[child], tip.label = tip.label, Nnode = n - 1L)
  class(tree) <- "phylo"
  ape::reorder.phylo(tree, "cladewise")
}
