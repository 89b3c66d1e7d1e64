# lik_structure() against what the likelihood routines observably use (its
# comment says why R derives the structure too). The log-likelihood of a
# tree rebuilt from the R-derived structure alone (no pass-through node but
# the root), by the plain-R pruning, must equal likseq() on the original
# tree; and a parent vector that the routines refuse must be refused by the
# R functions that read the structure, with the routines' message.
lik_structure <- tarnvole:::lik_structure

# A parent vector and times from a structure: the top under a pass-through
# root at time 0, every other likelihood node at its likelihood parent's
# time plus its summed branch.
rebuilt_tree <- function(s, n) {
  L <- 2L * n - 1L
  top <- which(s$lparent == 0L)
  tm <- rep(NA_real_, L)
  tm[top] <- 0
  for (step in seq_len(L)) {
    k <- which(is.na(tm) & !is.na(tm[pmax(s$lparent, 1L)]))
    if (!length(k)) break
    tm[k] <- tm[s$lparent[k]] + s$branch[k]
  }
  list(parents = c(replace(s$lparent, top, L + 1L), 0L), times = c(tm, 0))
}

# The same tree with its tips renumbered by `perm` (tip i becomes perm[i]),
# the codes following them.
renumber_tips <- function(tr, codes, perm) {
  n <- tr$nsamples
  map <- seq_along(tr$nodeparents)
  map[seq_len(n)] <- perm
  par <- tim <- tr$nodeparents
  par[map] <- ifelse(tr$nodeparents > 0L, map[pmax(tr$nodeparents, 1L)], 0L)
  tim <- numeric(length(par))
  tim[map] <- tr$nodetimes
  cod <- codes
  cod[, perm] <- codes
  list(tree = list(nodeparents = par, nodetimes = tim, nsamples = n), codes = cod)
}

test_that("the R-derived structure gives the likelihood that likseq computes", {
  skip_if_not_installed("phangorn")
  set.seed(31)
  cases <- list(
    list(n = 2, extra = 0), list(n = 2, extra = 4), list(n = 3, extra = 1),
    list(n = 9, extra = 0), list(n = 9, extra = 12, perm = "reverse"),
    list(n = 15, extra = 30), list(n = 24, extra = 6, perm = "random"),
    list(n = 40, extra = 60, perm = "random")
  )
  for (case in cases) {
    n <- case$n
    tr <- random_lik_tree(n, extra = case$extra)
    aln <- random_alignment(tr$phylo, 30, 1.3, ambiguous = 0.05)
    pat <- alignment_patterns(aln)
    codes <- pat$codes
    if (!is.null(case$perm)) {
      perm <- if (case$perm == "reverse") rev(seq_len(n)) else sample(n)
      x <- renumber_tips(tr, codes, perm)
      tr <- x$tree
      codes <- x$codes
    }
    info <- sprintf("n = %d, %d pass-through nodes, tips %s", n, case$extra,
                    if (is.null(case$perm)) "in order" else case$perm)
    s <- lik_structure(tr$nodeparents, tr$nodetimes, n)
    re <- rebuilt_tree(s, n)
    expect_false(anyNA(re$times), info = info)
    got <- call_routine("likseq", codes, pat$weights, tr$nodeparents, tr$nodetimes, 1.3, n)
    ref <- literal_likseq(codes, pat$weights, re$parents, re$times, 1.3, n)
    expect_equal(ref, got, tolerance = 1e-12, info = info)
    # a matrix of trees, one per column (as the sampler's states), gives
    # each column's structure
    tw <- random_lik_tree(n, extra = case$extra)
    expect_identical(length(tw$nodeparents), length(tr$nodeparents))
    m <- lik_structure(cbind(tr$nodeparents, tw$nodeparents), cbind(tr$nodetimes, tw$nodetimes), n)
    expect_identical(m, list(lparent = cbind(s$lparent, lik_structure(tw$nodeparents, tw$nodetimes, n)$lparent),
                             branch = cbind(s$branch, lik_structure(tw$nodeparents, tw$nodetimes, n)$branch)),
                     info = info)
    expect_identical(lik_structure(tr$nodeparents, NULL, n), list(lparent = s$lparent, branch = NULL), info = info)
  }
})

test_that("what the routines refuse, the R functions reading the structure refuse alike", {
  codes <- c(1L, 2L, 3L)  # three tips, one site
  cases <- list(
    # ((1,2)5,3)4 under the root 6, the well-formed tree, with one fault each
    list(c(5L, 5L, 4L, 0L, 4L, 0L), "exactly one root (parent 0), found 2"),
    list(c(5L, 5L, 4L, 6L, 4L, 4L), "exactly one root (parent 0), found 0"),
    list(c(5L, 1L, 4L, 6L, 4L, 0L), "tip 1 has 1 children, not 0"),
    list(c(5L, 5L, 4L, 0L, 4L, 7L, 6L), "the root is node 4, not a pass-through node (numbered 6 or above)"),
    # a pass-through node hanging from node 4 with no child below it
    list(c(5L, 5L, 4L, 6L, 4L, 0L, 4L), "internal node 4 has 3 children, not 2"),
    # one pass-through node above both children of node 4
    list(c(5L, 5L, 7L, 6L, 7L, 0L, 4L), "internal node 4 has 1 children, not 2"),
    # a pass-through node between the root and the top
    list(c(5L, 5L, 4L, 7L, 4L, 0L, 6L), "the root's child 7 must be a likelihood node (1..5)"),
    # a cycle of two pass-through nodes holding node 3, beside the tree
    list(c(5L, 5L, 7L, 6L, 4L, 0L, 8L, 7L), "internal node 4 has 1 children, not 2",
         "`nodeparents` has a cycle of pass-through nodes above node 3")
  )
  for (case in cases) {
    par <- case[[1]]
    tm <- c(1, 1, 1, 0, 0.5, -0.1, rep(0.5, length(par) - 6L))
    info <- deparse(par)
    expect_error(call_routine("likseq", codes, 1L, par, tm, 1, 3L), case[[2]], fixed = TRUE,
                 info = info)
    expect_error(nodes_to_phylo(par, tm, c("a", "b", "c")), case[[2]], fixed = TRUE,
                 info = info)
    # seq_loglik() and update_loglik() read the structure first, which
    # refuses a cycle of pass-through nodes on its own
    r_msg <- if (length(case) > 2L) case[[3]] else case[[2]]
    aln <- rbind(a = "a", b = "c", c = "g")
    expect_error(seq_loglik(par, aln, 1, times = tm), r_msg, fixed = TRUE, info = info)
  }
})
