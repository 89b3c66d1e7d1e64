test_that("alignments of every kind give the same counted patterns", {
  chars <- rbind(a = c("A", "c", "g", "a", "-", "A"),
                 b = c("a", "c", "t", "a", "n", "a"),
                 c = c("a", "G", "t", "A", "r", "a"))
  pat <- alignment_patterns(chars)
  expect_s3_class(pat, "tarnvole_patterns")
  expect_identical(pat$labels, c("a", "b", "c"))
  # columns 1, 4 and 6 are one pattern; every non-acgt code is 0
  expect_identical(unname(pat$codes), rbind(c(1L, 1L, 1L), c(2L, 2L, 3L),
                                            c(3L, 4L, 4L), c(0L, 0L, 0L)))
  expect_identical(pat$weights, c(3L, 1L, 1L, 1L))
  skip_if_not_installed("phangorn")
  dna <- ape::as.DNAbin(tolower(chars))
  expect_identical(alignment_patterns(dna)$codes, pat$codes)
  expect_identical(alignment_patterns(dna)$weights, pat$weights)
  phy <- phangorn::phyDat(tolower(chars), type = "DNA")
  p2 <- alignment_patterns(phy)
  # phyDat orders its own patterns; the same multiset of weighted columns
  key <- function(p) sort(paste(apply(p$codes, 1, paste, collapse = ""), p$weights))
  expect_identical(key(p2), key(pat))
  # taken as they are: a u is a t, an ambiguity code undetermined, whole
  # weights kept, fractional ones refused
  rna <- phangorn::phyDat(rbind(a = c("a", "u", "r"), b = c("a", "t", "t")), type = "DNA")
  p3 <- alignment_patterns(rna)
  expect_identical(sort(key(p3)), sort(c("11 1", "44 1", "04 1")))
  w <- rna
  attr(w, "weight") <- attr(w, "weight") * 0.5
  expect_error(alignment_patterns(w), "`x` has fractional site weights")
  skip_if_not_installed("phangorn")
  data("Laurasiatherian", package = "phangorn", envir = environment())
  lp <- alignment_patterns(Laurasiatherian)
  expect_identical(lp$weights, as.integer(attr(Laurasiatherian, "weight")))
  expect_identical(nrow(lp$codes), length(attr(Laurasiatherian, "weight")))
})

test_that("bad alignments and trees are refused with the argument named", {
  expect_error(alignment_patterns(1:3), "`x` must be a DNAbin matrix")
  expect_error(alignment_patterns(matrix(character(), 0, 0)), "at least one sequence")
  tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
  aln <- rbind(a = "a", b = "c", x = "g")
  expect_error(seq_loglik(tree, aln, 1), "tip labels of `tree` must match")
  expect_error(seq_loglik(tree, rbind(a = "a", b = "c", c = "g"), c(1, 2)),
               "`mu` must be a single number")
  expect_error(seq_loglik(ape::unroot(tree), rbind(a = "a", b = "c", c = "g"), 1),
               "rooted and binary")
})

test_that("a tree and its parent vector give the same log-likelihood", {
  tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
  aln <- rbind(c = c("a", "g"), a = c("a", "c"), b = c("t", "c"))
  nodes <- tree_nodes(tree)
  expect_identical(nodes$nodeparents, c(5L, 5L, 4L, 6L, 4L, 0L))
  by_tree <- seq_loglik(tree, aln, 0.7)
  by_vector <- seq_loglik(nodes$nodeparents, aln[c("a", "b", "c"), ], 0.7,
                          times = nodes$nodetimes)
  expect_identical(by_tree, by_vector)
  env <- model_env(tree, aln, 0.7)
  expect_identical(env$logLikseq, by_tree)
  expect_identical(update_loglik(env, changed = "all"), by_tree)
})

test_that("the order of the alignment's sequences does not change a bit", {
  # seq_loglik() renumbers the tree's tips to the alignment's order; the model
  # environment copies the codes to the tree's order instead
  set.seed(31)
  for (n in c(4, 9, 40)) {
    tree <- ape::rcoal(n)
    aln <- random_alignment(tree, 30, 1)
    shuffled <- aln[sample(nrow(aln)), ]
    want <- model_env(tree, aln, 0.9)$logLikseq
    expect_identical(seq_loglik(tree, shuffled, 0.9), want, info = paste(n, "tips"))
    expect_identical(model_env(tree, shuffled, 0.9)$logLikseq, want)
  }
})

test_that("a DNAbin's bytes give the codes of its characters, every IUPAC code and gap", {
  chars <- c("a", "c", "g", "t", "r", "m", "w", "s", "k", "y", "v", "h", "d", "b", "n",
             "-", "?")
  set.seed(2)
  x <- matrix(sample(chars, 12 * 400, TRUE), 12, dimnames = list(paste0("s", 1:12), NULL))
  x[, 1:17] <- rep(chars, each = 12)  # every code at least once
  dna <- ape::as.DNAbin(x)
  expect_identical(alignment_patterns(dna), alignment_patterns(x))
  expect_identical(alignment_patterns(dna), alignment_patterns(toupper(x)))
  # a DNAbin that is not a matrix, or whose bytes are not raw
  expect_error(alignment_patterns(as.list(dna)),
               "`x` must be an aligned DNAbin matrix (sequences of equal length)", fixed = TRUE)
  expect_error(seq_loglik(ape::rcoal(3), as.list(dna[1:3, ]), 1),
               "`data` must be an aligned DNAbin matrix (sequences of equal length)", fixed = TRUE)
})

test_that("a DNAbin is read without ape attached or loaded", {
  skip_if_not_installed("callr")
  dna <- ape::as.DNAbin(rbind(a = c("a", "c", "g"), b = c("a", "c", "t"), c = c("t", "c", "t")))
  out <- callr::r(function(dna) {
    before <- "ape" %in% loadedNamespaces()
    pat <- tarnvole::alignment_patterns(dna)
    tree <- structure(list(edge = cbind(c(4L, 5L, 5L, 4L), c(5L, 1L, 2L, 3L)),
                           edge.length = c(0.5, 1, 1, 1.5), tip.label = c("a", "b", "c"),
                           Nnode = 2L), class = "phylo")
    list(before = before, after = "ape" %in% loadedNamespaces(),
         attached = "package:ape" %in% search(), codes = pat$codes,
         loglik = tarnvole::seq_loglik(tree, dna, 0.5))
  }, args = list(dna = dna))
  expect_false(out$before)
  expect_false(out$after)
  expect_false(out$attached)
  expect_identical(out$codes, alignment_patterns(dna)$codes)
  tree <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
  expect_identical(out$loglik, seq_loglik(tree, as.character(dna), 0.5))
})
