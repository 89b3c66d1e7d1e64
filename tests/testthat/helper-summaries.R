# Clade of every ape node of a tree as a key (its sorted tip labels), tips
# first, so that two trees' nodes can be matched whatever their numbering.
clade_keys <- function(tree) {
  pp <- ape::prop.part(tree)
  c(tree$tip.label,
    vapply(pp, function(k) paste(sort(attr(pp, "labels")[k]), collapse = "|"), ""))
}

fixture <- function(name) testthat::test_path("fixtures", name)

beast_posterior <- function() ape::read.nexus(fixture("beast-posterior.trees.gz"))
