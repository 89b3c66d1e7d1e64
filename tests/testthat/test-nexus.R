# Annotated NEXUS files: tip labels of every kind read back as written, the
# labels that cannot name a taxon are refused, and FigTree's settings block.

awkward_labels <- c(
  comma = "a,b", semicolon = "x;y", newline = "line\nbreak", quote = "it's",
  two_quotes = "''", double_quote = "say \"hi\"", translate = "translate",
  translate_upper = "TRANSLATE", tree = "tree", end = "end;", begin = "begin trees;",
  space = "a b", underscore = "a_b", digits = "3", number_like = "1e5",
  brackets = "[&posterior=0.5]", parens = "(x,y):1", equals = "a=b", colon = "h:1",
  tab = "a\tb", unicode = "K\u00f6ln", plain = "plain.name-1"
)

# a posterior over the labels, summarised
labelled_mcc <- function(labels) {
  set.seed(4)
  base <- ape::rcoal(length(labels), tip.label = labels)
  trees <- c(base, ape::rcoal(length(labels), tip.label = labels), base)
  mcc_tree(trees, heights = "median")
}

test_that("awkward tip labels survive writing and reading", {
  mcc <- labelled_mcc(unname(awkward_labels))
  f <- tempfile(fileext = ".tree")
  write_annotated_nexus(mcc, f)
  back <- read_annotated_nexus(f)
  for (k in names(awkward_labels)) {
    expect_true(awkward_labels[[k]] %in% back$tip.label, label = k)
  }
  expect_identical(sort(back$tip.label), sort(mcc$tip.label))
  # the same tree: every clade, with its annotations
  at <- match(clade_keys(mcc), clade_keys(back))
  expect_false(anyNA(at))
  for (col in c("posterior", "height", "height_median", "height_hpd_lower", "height_hpd_upper")) {
    expect_identical(back$annotations[[col]][at], mcc$annotations[[col]], label = col)
  }
  expect_identical(ape::node.depth.edgelength(back)[at], ape::node.depth.edgelength(mcc))
})

test_that("each awkward label survives on its own, among plain ones", {
  for (k in names(awkward_labels)) {
    labels <- c(awkward_labels[[k]], "p1", "p2", "p3")
    f <- tempfile(fileext = ".tree")
    write_annotated_nexus(labelled_mcc(labels), f)
    expect_identical(sort(read_annotated_nexus(f)$tip.label), sort(labels), label = k)
  }
})

test_that("plain labels are written bare, so that ape reads the file too", {
  mcc <- labelled_mcc(c("h01", "h02", "h03", "h04", "h05"))
  f <- tempfile(fileext = ".tree")
  write_annotated_nexus(mcc, f)
  expect_false(any(grepl("'", readLines(f), fixed = TRUE)))
  plain <- ape::read.nexus(f)
  expect_true(ape::all.equal.phylo(plain, read_annotated_nexus(f), use.edge.length = TRUE))
})

test_that("missing, empty and repeated labels are refused", {
  mcc <- labelled_mcc(c("a", "b", "c", "d"))
  with_labels <- function(labels) {
    x <- mcc
    x$tip.label <- labels
    x$annotated$tip.label <- labels  # as if mcc_tree() had made it so
    x
  }
  cases <- list(
    list(c("a", "b", "a", "d"),
         "`x` has the tip label \"a\" more than once (tips 1 and 3); every tip needs a name of its own"),
    list(c("a", NA, "c", "d"), "tip 2 of `x` has an NA label; every tip needs a name of its own"),
    list(c("a", "b", "", "d"), "tip 3 of `x` has an empty label; every tip needs a name of its own")
  )
  for (case in cases) {
    expect_error(write_annotated_nexus(with_labels(case[[1]]), tempfile()), case[[2]],
                 fixed = TRUE)
  }
})

test_that("the file ends with FigTree's settings unless asked not to", {
  mcc <- labelled_mcc(c("a", "b", "c", "d", "e"))
  f <- tempfile(fileext = ".tree")
  write_annotated_nexus(mcc, f)
  lines <- readLines(f)
  block <- lines[match("begin figtree;", lines):length(lines)]
  expect_identical(block, c("begin figtree;",
                            "\tset nodeBars.isShown=true;",
                            "\tset nodeBars.displayAttribute=\"height_95%_HPD\";",
                            "\tset nodeLabels.isShown=true;",
                            "\tset nodeLabels.displayAttribute=\"posterior\";",
                            "\tset nodeLabels.significantDigits=2;",
                            "\tset scaleAxis.isShown=true;",
                            "\tset scaleAxis.reverseAxis=true;",
                            "\tset scaleBar.isShown=false;",
                            "end;"))
  write_annotated_nexus(mcc, f, figtree = FALSE)
  expect_false(any(grepl("figtree", readLines(f), ignore.case = TRUE)))
  # a tree that carries hosts: each node's host, and the branches coloured by it
  hosts <- mcc
  hosts$annotations$host <- paste0("H", seq_len(nrow(mcc$annotations)) %% 3)
  hosts$annotated$annotations <- hosts$annotations
  write_annotated_nexus(hosts, f)
  lines <- readLines(f)
  expect_true("\tset appearance.branchColorAttribute=\"host\";" %in% lines)
  back <- read_annotated_nexus(f)
  at <- match(clade_keys(hosts), clade_keys(back))
  expect_identical(back$annotations$host[at], hosts$annotations$host)
})

test_that("comments after branch lengths and other commands of the block are read", {
  f <- tempfile(fileext = ".tree")
  writeLines(c("#NEXUS", "[a comment]", "begin trees;", "  title 'x;y';",
               "  translate 1 'a,b', 2 b, 3 c;",
               "  tree one = [&R] ((1:1[&posterior=0.5],2[&posterior=1]:1)[&posterior=0.7]:0.5,3:1.5)[&posterior=1];",
               "end;"), f)
  back <- read_annotated_nexus(f)
  expect_identical(back$tip.label, c("a,b", "b", "c"))
  expect_identical(back$annotations$posterior, c(0.5, 1, NA, 1, 0.7))
  expect_identical(back$edge.length, c(0.5, 1, 1, 1.5))
  expect_error(read_annotated_nexus(textConnection("#NEXUS\nbegin taxa;\nend;")),
               "holds no tree", fixed = TRUE)
})
