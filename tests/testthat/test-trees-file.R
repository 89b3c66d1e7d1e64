# Trees files read straight into the routines' format, against ape's readers
# on the same files, and the summaries made from them.

sample_parts <- c("parents", "times", "tip_times", "labels", "offset")

# The routines' format of what ape reads, through the multiPhylo path.
from_ape <- function(trees, burnin = 0L) {
  shared <- attr(trees, "TipLabel")
  x <- unclass(trees)
  labels <- if (is.null(shared)) x[[1]]$tip.label else shared
  tarnvole:::phylo_sample(x[seq_along(x) > burnin], labels, burnin, !is.null(shared))
}

# A small posterior: a few topologies over 9 tips, repeated with scaled branch
# lengths, one in postorder.
file_sample <- function() {
  set.seed(31)
  base <- ape::rcoal(9)
  others <- lapply(1:3, function(i) ape::rcoal(9, tip.label = base$tip.label))
  trees <- lapply(1:23, function(i) {
    tr <- if (i %% 3 == 0) others[[i %% 2 + 1]] else base
    tr$edge.length <- tr$edge.length * runif(1, 0.5, 2)
    tr
  })
  trees[[5]] <- ape::reorder.phylo(trees[[5]], "postorder")
  class(trees) <- "multiPhylo"
  trees
}

# NEXUS as BEAST writes it: a comment on every tree and node, numbers in
# Java's notation where they are small.
write_beast_style <- function(trees, file, comment = "[&rate=%s]") {
  labels <- trees[[1]]$tip.label
  body <- vapply(seq_along(trees), function(j) {
    tr <- trees[[j]]
    tr$tip.label <- as.character(match(tr$tip.label, labels))
    x <- ape::write.tree(tr, digits = 17)
    x <- gsub("([0-9])e-0?([0-9]+)", "\\1E-\\2", x)
    colons <- gregexpr(":", x, fixed = TRUE)
    regmatches(x, colons) <- list(paste0(sprintf(comment, seq_along(colons[[1]]) / 7), ":"))
    sprintf("tree STATE_%d [&lnP=-1.5,posterior=-1.5] = [&R] %s", j * 100, x)
  }, "")
  con <- if (grepl("gz$", file)) gzfile(file, "w") else file(file, "w")
  writeLines(c("#NEXUS", "", "Begin taxa;", "\tDimensions ntax=9;", "\tTaxlabels",
               paste0("\t\t", labels), "\t\t;", "End;", "", "Begin trees;", "\tTranslate",
               paste0("\t\t", seq_along(labels), " ", labels, c(rep(",", 8), "")), "\t\t;",
               body, "End;"), con)
  close(con)
}

test_that("read_trees reads the trees ape reads, in every file form", {
  trees <- file_sample()
  dir <- tempfile()
  dir.create(dir)
  path <- function(x) file.path(dir, x)
  ape::write.nexus(trees, file = path("translate.nex"))
  ape::write.nexus(trees, file = path("plain.nex"), translate = FALSE)
  ape::write.tree(trees, file = path("trees.nwk"))
  write_beast_style(trees, path("beast.trees.gz"))
  write_beast_style(trees, path("mrbayes.t"), comment = "[&prob=%s,prob_stddev=0]")
  # a tree over two lines, node labels
  x <- readLines(path("translate.nex"))
  at <- grep("^\\s*TREE", x)[2]
  x[at] <- sub(",", ",\n", x[at], fixed = TRUE)
  writeLines(x, path("lines.nex"))
  # (ape reads no comment over two lines; this one reads as without it)
  x[at] <- sub("(", "([a comment\nover two lines]", x[at], fixed = TRUE)
  writeLines(x, path("comment.nex"))
  expect_identical(read_trees(path("comment.nex")), read_trees(path("lines.nex")))
  labelled <- lapply(trees, function(tr) { tr$node.label <- seq_len(tr$Nnode) / 10; tr })
  class(labelled) <- "multiPhylo"
  ape::write.tree(labelled, file = path("labels.nwk"))
  con <- bzfile(path("trees.nwk.bz2"), "w")
  writeLines(readLines(path("trees.nwk")), con)
  close(con)
  # quoted labels go through ape's reader
  x <- readLines(path("trees.nwk"))
  writeLines(gsub("([(,])(t[0-9]+)", "\\1'\\2 x'", x), path("quoted.nwk"))
  cases <- list(c("translate.nex", "nexus"), c("plain.nex", "nexus"), c("trees.nwk", "newick"),
                c("beast.trees.gz", "nexus"), c("mrbayes.t", "nexus"), c("lines.nex", "nexus"),
                c("labels.nwk", "newick"), c("trees.nwk.bz2", "newick"),
                c("quoted.nwk", "newick"))
  old <- options(tarnvole.chunk_trees = 7L)  # chunks end within the sample
  on.exit(options(old))
  for (case in cases) {
    f <- path(case[1])
    ref <- if (case[2] == "nexus") ape::read.nexus(f) else ape::read.tree(f)
    expect_length(ref, 23L)
    for (b in c(0, 4)) {
      s <- read_trees(f, burnin = b)
      expect_s3_class(s, "tarnvole_sample")
      expect_identical(unclass(s)[sample_parts], unclass(from_ape(ref, b))[sample_parts],
                       label = paste(case[1], "burn-in", b))
    }
    for (h in c("keep", "median")) {
      expect_identical(unclass(mcc_tree(f, burnin = 2, heights = h)),
                       unclass(mcc_tree(ref, burnin = 2, heights = h)), label = case[1])
    }
  }
})

test_that("blocks of the file may end anywhere: in a statement, a comment or a character", {
  trees <- file_sample()
  dir <- tempfile()
  dir.create(dir)
  beast <- file.path(dir, "beast.trees")
  write_beast_style(trees, beast, comment = "[&rate=%s,note=\u00e9t\u00e9]")
  # labels of two-byte characters in the translate block
  utf8 <- file.path(dir, "utf8.nex")
  x <- readLines(file.path(beast), encoding = "UTF-8")
  at <- grep("^\t\t[0-9]+ ", x)
  x[at] <- sub("(t[0-9]+)", "\\1\u00e9\u00e8", x[at])
  con <- file(utf8, "w", encoding = "UTF-8")
  writeLines(x, con)
  close(con)
  # a first block of more than a million characters that ends in a comment
  long <- file.path(dir, "long.trees")
  x <- readLines(beast)
  x[2] <- strrep(" ", 1.2e6)
  writeLines(x, long)
  cut <- regexpr("[&rate", paste(c(x, ""), collapse = "\n"), fixed = TRUE) + 3L
  old <- options(tarnvole.block_bytes = as.integer(cut))
  expect_identical(read_trees(long), read_trees(beast))
  options(old)
  # labels of two- and three-byte characters in the trees themselves (no
  # translate block): positions in the text are bytes, not characters
  plain <- file.path(dir, "utf8.tre")
  named <- lapply(unclass(trees), function(tr) {
    tr$tip.label <- paste0(tr$tip.label, "\u00e9\u4e2d")
    tr
  })
  class(named) <- "multiPhylo"
  ape::write.tree(named, plain)
  # the same two compressed, which are read through their blocks' bytes
  # rather than by seeking
  zipped <- paste0(c(utf8, plain), ".gz")
  for (i in 1:2) {
    con <- gzfile(zipped[i], "wb")
    writeBin(readBin(c(utf8, plain)[i], "raw", file.size(c(utf8, plain)[i])), con)
    close(con)
  }
  for (f in c(beast, utf8, plain, zipped)) {
    whole <- read_trees(f)
    ref <- if (f %in% c(plain, zipped[2])) ape::read.tree(f) else ape::read.nexus(f)
    expect_identical(unclass(whole)[sample_parts], unclass(from_ape(ref))[sample_parts])
    for (b in c(1L, 7L, 100L, 1000L)) {
      old <- options(tarnvole.block_bytes = b)
      expect_identical(read_trees(f), whole, label = sprintf("%s, blocks of %d bytes", basename(f), b))
      options(old)
    }
  }
})

test_that("tree statements of every spelling read as ape reads them, chunk by chunk", {
  # A statement whose tree follows its name and '=' with only white space
  # between, in ASCII and with no white space inside, is parsed where it
  # stands; any other is cut first. Each file mixes both kinds, so that
  # chunks of one, two and three trees hold either or both.
  trees <- file_sample()
  labels <- trees[[1]]$tip.label
  nwk <- vapply(unclass(trees), function(tr) ape::write.tree(tr, digits = 17), "")
  nwk <- sub(";$", "", nwk)
  # (the first tree opens with a tip, its labels' order read from it)
  rest <- sub(";$", "", ape::write.tree(ape::drop.tip(trees[[1]], labels[1]), digits = 17))
  nwk <- c(sprintf("(%s:0.5,%s:0.25)", labels[1], rest), nwk)
  spaced <- gsub(",", " ,\n", nwk, fixed = TRUE)
  # each row: the statement before its tree (%d its number), and its tree
  leads <- rbind(
    c("tree STATE_%d = [&R] ", "plain"),    # kept, its lead skipped
    c("\ttree t%d=", "plain"),              # kept, no white space at all
    c("TREE t%d =\n\t", "plain"),           # kept, a line break before the tree
    c("tree t%d:x = ", "plain"),            # cut: a ':' in the name
    c("tree t%d = ", "spaced"),             # cut: white space inside the tree
    c("tree \u00e9t\u00e9%d = ", "plain"),  # cut: other than ASCII in the name
    c("tree t(%d) = ", "plain")             # cut: parentheses in the name
  )
  dir <- tempfile()
  dir.create(dir)
  files <- character()
  for (first in seq_len(nrow(leads))) {
    rows <- (first - 1L + seq_along(nwk) - 1L) %% nrow(leads) + 1L
    body <- sprintf(paste0(leads[rows, 1], "%s;"), seq_along(nwk),
                    ifelse(leads[rows, 2] == "spaced", spaced, nwk))
    f <- file.path(dir, sprintf("leads%d.nex", first))
    con <- file(f, "w", encoding = "UTF-8")
    writeLines(c("#NEXUS", "begin trees;", body, "end;"), con)
    close(con)
    files <- c(files, f)
  }
  # Newick: text before a tree's '(' (white space, a comment) and white
  # space inside some trees
  f <- file.path(dir, "leads.nwk")
  writeLines(paste0(c(" ", "\n\t", "[a comment] ", "")[seq_along(nwk) %% 4 + 1],
                    ifelse(seq_along(nwk) %% 3 == 0, spaced, nwk), ";"), f)
  files <- c(files, f)
  for (f in files) {
    ref <- if (grepl("nwk$", f)) ape::read.tree(f) else ape::read.nexus(f)
    expect_length(ref, length(nwk))
    want <- unclass(from_ape(ref))[sample_parts]
    expect_identical(want$labels[1], labels[1])
    for (chunk in list(NULL, 1L, 2L, 3L)) {
      old <- options(tarnvole.chunk_trees = chunk)
      got <- read_trees(f)
      options(old)
      expect_identical(unclass(got)[sample_parts], want,
                       label = sprintf("%s in chunks of %s", basename(f), format(chunk)))
    }
  }
})

test_that("the BEAST posterior reads as ape reads it, burn-in by number or share", {
  f <- fixture("beast-posterior.trees.gz")
  ref <- beast_posterior()
  a <- read_trees(f, burnin = 250)
  expect_identical(unclass(a)[sample_parts], unclass(from_ape(ref, 250L))[sample_parts])
  expect_identical(unclass(read_trees(f, burnin = 0.1))[sample_parts], unclass(a)[sample_parts])
  expect_identical(dim(a$parents), c(19L, 2251L))
  # a sample read once summarises as the file does, burn-in counted from the file
  expect_identical(unclass(mcc_tree(read_trees(f, burnin = 200), burnin = 50)),
                   unclass(mcc_tree(f, burnin = 250)))
  expect_error(read_trees(f, burnin = 2501), "`burnin` = 2501 leaves none of the 2501 samples",
               fixed = TRUE)
  expect_error(read_trees(f, burnin = NA), "`burnin` must be a number of leading samples",
               fixed = TRUE)
})

test_that("branch lengths in every spelling read as as.numeric() reads them", {
  # each row: the lengths of a, b, the (a, b) clade, c, d and the (c, d) clade
  spell <- rbind(
    c("1", "2", "0.5", "1.5", "3", "0.25"),
    c("0.30000000000000004", "0.1", "1.0000000000000002", "2.2250738585072014e-308", "1e-320", "5."),
    c("1.25e-3", "1.25E-3", "1.25e+2", "125E-2", ".5", "00.5"),
    c("+0.75", "0x1.8p-1", "0X10", "1.2345678901234567890123", "0.0000000000000000000001", "7e"),
    c("123456789012345678901234567890", "9.999999999999999e22", "4.9e-324", "0", "0.0", "1E2")
  )
  f <- tempfile(fileext = ".nwk")
  writeLines(sprintf("((a:%s,b:%s):%s,(c:%s,d:%s):%s);", spell[, 1], spell[, 2], spell[, 3],
                     spell[, 4], spell[, 5], spell[, 6]), f)
  v <- matrix(as.numeric(spell), nrow(spell))
  # nodes by their clades: the root, (a, b), (c, d); tips a, b, c, d
  for (chunk in c(1L, 2L, 10L)) {
    old <- options(tarnvole.chunk_trees = chunk)
    s <- read_trees(f)
    options(old)
    expect_identical(s$times, rbind(0, v[, 3], v[, 6]), label = paste("chunks of", chunk))
    expect_identical(s$tip_times, rbind(v[, 3] + v[, 1], v[, 3] + v[, 2], v[, 6] + v[, 4],
                                        v[, 6] + v[, 5]), label = paste("chunks of", chunk))
  }
})

test_that("bad trees files are refused, naming the tree and the file", {
  dir <- tempfile()
  dir.create(dir)
  write <- function(name, ...) {
    f <- file.path(dir, name)
    writeLines(c(...), f)
    f
  }
  good <- "((a:1,b:1):1,(c:1.5,d:1.5):0.5);"
  cases <- list(
    list(write("empty.nex", "#NEXUS", "Begin trees;", "End;"), "holds no tree"),
    list(write("tips.nwk", good, good, "((a:1,b:1):1,(c:1.5,e:1.5):0.5);"),
         "tree 3 of `%s` has other tip labels than the first tree"),
    list(write("twice.nwk", good, "((a:1,b:1):1,(c:1.5,a:1.5):0.5);"),
         "tree 2 of `%s` has other tip labels than the first tree"),
    list(write("polytomy.nwk", good, "((a:1,b:1,c:1):1,d:2);"),
         "tree 2 of `%s` is not a rooted binary tree of 4 tips"),
    list(write("single.nwk", good, "(((a:1,b:1):1,(c:1.5,d:1.5):0.5):1);"),
         "tree 2 of `%s` is not a rooted binary tree of 4 tips"),
    list(write("open.nwk", good, "((a:1,b:1):1,(c:1.5,d:1.5):0.5;"),
         "tree 2 of `%s` is not a rooted binary tree of 4 tips"),
    list(write("length.nwk", good, "((a:1,b:1):1,(c:1.5,d):0.5);"),
         "tree 2 of `%s` has missing or negative branch lengths"),
    list(write("negative.nwk", good, good, "((a:1,b:-1):1,(c:1.5,d:1.5):0.5);"),
         "tree 3 of `%s` has missing or negative branch lengths"),
    list(write("two.nwk", "(a:1,b:1);", "(a:1);"), "tree 2 of `%s` is not a rooted binary tree of 2 tips"),
    list(write("empty.nwk", good, "((a:1,b:1):1,(c:1.5,d:):0.5);"),
         "tree 2 of `%s` has missing or negative branch lengths"),
    list(write("word.nwk", good, good, "((a:1,b:1x):1,(c:1.5,d:1.5):0.5);"),
         "tree 3 of `%s` has missing or negative branch lengths"),
    list(write("dquoted.nwk", good, "((a:1,b:\"1\"):1,(c:1.5,d:1.5):0.5);"),
         "tree 2 of `%s` has missing or negative branch lengths"),
    list(write("nan.nwk", good, "((a:1,b:NaN):1,(c:1.5,d:1.5):0.5);"),
         "tree 2 of `%s` has missing or negative branch lengths"),
    list(write("infinite.nwk", good, "((a:1,b:Inf):1,(c:1.5,d:1.5):0.5);"),
         "tree 2 of `%s` has infinite branch lengths"),
    list(write("quoted.nwk", "((a:1,'b':1):1,(c:1.5,d:1.5):0.5);", "((a:1,'b':1):1,(c:1.5,d:Inf):0.5);"),
         "tree 2 of `%s` has infinite branch lengths"),
    list(write("quote.nwk", "((a:1,'b''s':1):1,(c:1.5,d:1.5):0.5);"),
         "the first tree of `%s` has a tip label that ape reads as NA (such as a quoted label with a quote in it)"),
    list(write("quote2.nwk", "((a:1,'b':1):1,(c:1.5,d:1.5):0.5);", "((a:1,'b''s':1):1,(c:1.5,d:1.5):0.5);"),
         "tree 2 of `%s` has other tip labels than the first tree"),
    list(dir, "the trees file `%s` is a directory")
  )
  for (case in cases) {
    msg <- if (grepl("%s", case[[2]], fixed = TRUE)) sprintf(case[[2]], case[[1]]) else case[[2]]
    expect_error(mcc_tree(case[[1]]), msg, fixed = TRUE)
  }
  # a share of burn-in from a file without trees: the file is named
  expect_error(mcc_tree(cases[[1]][[1]], burnin = 0.5),
               sprintf("`%s` holds no tree", cases[[1]][[1]]), fixed = TRUE)
  expect_error(read_trees(file.path(dir, "none.trees")),
               sprintf("the trees file `%s` does not exist", file.path(dir, "none.trees")),
               fixed = TRUE)
  expect_error(read_trees(c("a", "b")), "`trees` must be the path of one trees file", fixed = TRUE)
})

# The plain reading of a tree in any edge order: the tip labels below each
# node (sorted, pasted) and each node's depth, walked up from every node.
plain_nodes <- function(tr) {
  N <- max(tr$edge)
  parent <- integer(N)
  parent[tr$edge[, 2]] <- tr$edge[, 1]
  len <- numeric(N)
  len[tr$edge[, 2]] <- tr$edge.length
  n <- length(tr$tip.label)
  below <- vector("list", N)
  depth <- numeric(N)
  for (v in seq_len(N)) {
    u <- v
    while (parent[u] > 0L) {
      depth[v] <- depth[v] + len[u]
      u <- parent[u]
    }
  }
  for (t in seq_len(n)) {
    u <- t
    repeat {
      below[[u]] <- c(below[[u]], tr$tip.label[t])
      if (parent[u] == 0L) break
      u <- parent[u]
    }
  }
  list(key = vapply(below, function(x) paste(sort(x), collapse = "|"), ""), depth = depth)
}

# The plain reading of the tie rule: the first sample that holds exactly
# the chosen clades.
first_of_topology <- function(trees, mcc) {
  want <- sort(plain_nodes(mcc)$key)
  for (j in seq_along(trees)) {
    if (identical(sort(plain_nodes(trees[[j]])$key), want)) return(j)
  }
}

test_that("the first sample of the best topology is the summary for every choice of heights", {
  set.seed(41)
  for (r in 1:40) {
    n <- sample(5:9, 1)
    topologies <- lapply(1:3, function(i) ape::rcoal(n, tip.label = paste0("t", seq_len(n))))
    m <- sample(15:30, 1)
    trees <- lapply(seq_len(m), function(j) {
      tr <- topologies[[sample(3, 1, prob = c(0.6, 0.25, 0.15))]]
      tr$edge.length <- tr$edge.length * runif(1, 0.5, 2)
      # internal nodes renumbered and edges shuffled: the same topology in
      # another numbering, so its clades are met in another order
      perm <- c(seq_len(n), n + 1L, n + 1L + sample(n - 2L))
      tr$edge[] <- perm[tr$edge]
      o <- sample(nrow(tr$edge))
      tr$edge <- tr$edge[o, ]
      tr$edge.length <- tr$edge.length[o]
      attr(tr, "order") <- NULL
      tr
    })
    b <- sample(0:5, 1)
    kept <- trees[seq_along(trees) > b]
    for (h in c("keep", "mean", "median")) {
      mcc <- mcc_tree(trees, burnin = b, heights = h)
      first <- first_of_topology(kept, mcc)
      expect_identical(mcc$mcc_index, first + b)
      if (h == "keep") {
        # the first sample's own heights
        own <- plain_nodes(kept[[first]])
        at <- match(plain_nodes(mcc)$key, own$key)
        expect_equal(mcc$node_height, max(own$depth[seq_len(n)]) - own$depth[at],
                     tolerance = 1e-12)
      }
    }
  }
})

# The plain reading of the annotations: for every clade of the summary, the
# heights of the nodes holding it in each kept sample, each sample's clades
# named by their tip labels.
plain_annotations <- function(trees, mcc) {
  keys <- clade_keys(mcc)
  heights <- vector("list", length(keys))
  for (tr in trees) {
    d <- ape::node.depth.edgelength(tr)
    h <- max(d[seq_along(tr$tip.label)]) - d
    at <- match(keys, clade_keys(tr))
    for (i in which(!is.na(at))) heights[[i]] <- c(heights[[i]], h[at[i]])
  }
  t(vapply(heights, function(x) {
    x <- sort(x)
    k <- length(x)
    w <- max(1, floor(0.95 * k + 0.5))
    starts <- seq_len(k - w + 1)
    lo <- starts[which.min(x[starts + w - 1] - x[starts])]
    c(sum(x) / k, stats::median(x), x[lo], x[lo + w - 1], k / length(trees))
  }, numeric(5)))
}

test_that("every clade's heights are those of the nodes that hold it, on random samples", {
  set.seed(52)
  cols <- c("height", "height_median", "height_hpd_lower", "height_hpd_upper", "posterior")
  for (r in 1:150) {
    n <- sample(4:8, 1)
    labels <- paste0("t", seq_len(n))
    pool <- lapply(1:sample(2:6, 1), function(i) ape::rcoal(n, tip.label = sample(labels)))
    trees <- lapply(seq_len(sample(5:25, 1)), function(j) {
      tr <- pool[[sample(length(pool), 1)]]
      tr$edge.length <- tr$edge.length * runif(length(tr$edge.length), 0.5, 2)  # not ultrametric
      tr
    })
    old <- options(tarnvole.chunk_trees = sample(c(3L, 100L), 1))
    mcc <- mcc_tree(trees, heights = "mean")
    options(old)
    ref <- plain_annotations(trees, mcc)
    expect_equal(as.matrix(mcc$annotations[cols]), ref, tolerance = 1e-12, ignore_attr = TRUE,
                 label = sprintf("sample %d", r))
  }
})

test_that("samples of one topology have one column of parents", {
  trees <- file_sample()
  s <- from_ape(trees)
  base <- which(seq_along(trees) %% 3 != 0)
  expect_identical(unique(apply(s$parents[, base], 2, paste, collapse = " ")),
                   paste(s$parents[, base[1]], collapse = " "))
  # every internal node has a lower number than its children
  n <- 9L
  internal <- (n + 2L):(2L * n - 1L)
  expect_true(all(s$parents[internal, ] < internal))
  expect_identical(s$parents[n + 1L, ], integer(length(trees)))
})

test_that("read from its file, a BEAST posterior with tied topologies summarises as TreeAnnotator", {
  f <- fixture("beast-posterior.trees.gz")
  s <- read_trees(f, burnin = 250)
  cols <- c("posterior", "height", "height_median", "height_hpd_lower", "height_hpd_upper")
  for (h in c("keep", "mean", "median")) {
    mcc <- mcc_tree(f, burnin = 250, heights = h)
    # many kept samples have the chosen topology; TreeAnnotator takes the first
    tied <- which(colSums(s$parents != s$parents[, mcc$mcc_index - 250L]) == 0L)
    expect_gt(length(tied), 100)
    expect_identical(mcc$mcc_index, tied[1] + 250L)
    ta <- read_annotated_nexus(fixture(sprintf("treeannotator-%s.tree", h)))
    at <- match(clade_keys(mcc), clade_keys(ta))
    expect_false(anyNA(at))
    for (col in cols) {
      theirs <- ta$annotations[[col]][at]
      given <- !is.na(theirs)
      expect_equal(mcc$annotations[[col]][given], theirs[given], tolerance = 1e-9,
                   label = paste(h, col))
    }
    expect_equal(ape::node.depth.edgelength(mcc), ape::node.depth.edgelength(ta)[at],
                 tolerance = 1e-9, label = paste(h, "node depths"))
  }
})

test_that("a trees file is summarised and written without loading ape", {
  skip_if_not_installed("callr")
  file <- test_path("fixtures", "beast-posterior.trees.gz")
  out <- callr::r(function(file) {
    tree <- tarnvole::mcc_tree(file, heights = "median")
    f <- tempfile(fileext = ".tree")
    tarnvole::write_annotated_nexus(tree, f)
    list(loaded = "ape" %in% loadedNamespaces(), tree = tree, text = readLines(f))
  }, args = list(file = file))
  expect_false(out$loaded)
  here <- mcc_tree(file, heights = "median")
  expect_identical(unclass(out$tree), unclass(here))
  f <- tempfile(fileext = ".tree")
  write_annotated_nexus(here, f)
  expect_identical(out$text, readLines(f))
})

test_that("a file with a NUL byte is refused by name, compressed or not", {
  text <- charToRaw("#NEXUS\nbegin trees;\ntree a = ((A:1,B:1):1,C:2);\ntree b = ((A:1,C:1):1,B:2);\nend;\n")
  text[40] <- as.raw(0L)
  dir <- tempfile()
  dir.create(dir)
  plain <- file.path(dir, "nul.trees")
  writeBin(text, plain)
  zipped <- file.path(dir, "nul.trees.gz")
  con <- gzfile(zipped, "wb")
  writeBin(text, con)
  close(con)
  for (f in c(plain, zipped)) {
    expect_error(read_trees(f), sprintf("`%s` holds a NUL byte, which no trees file has", f),
                 fixed = TRUE)
  }
})

test_that("trees read from their blocks as from their statements, good or bad", {
  # Blocks of whole tree statements are parsed where they stand; any tree
  # there that this reading does not expect sends its chunk's trees through
  # the statements as before. Each file: a trees block whose tree 8 is the
  # case, read in blocks of a few statements (all but the first block left
  # as they are) and whole (one block, its statements made one by one): the
  # same trees, or the same message, in chunks that start and end inside
  # blocks or not.
  good <- "((1:1,2:1.25):1,(3:1.5,4:0.5):2)"
  cases <- rbind(
    c("tree t%d = [&R] %s;", good, "ok"),
    c("tree t%d = %s;", "((1:1,2:1.25)x:1,(3:1.5,4:0.5)y:2)", "same"),       # node labels
    c("tree t%d = %s;", "((1:1,2:1.25):1,\n(3:1.5,4:0.5):2)", "ok"),        # a line break inside
    c("tree t%d = %s;", "((1:1,2:1.25):1,(3:1.5,4 :0.5):2)", "ok"),         # a blank after a label
    c("tree t%d = %s;", "((1:1,'2':1.25):1,(3:1.5,4:0.5):2)", "same"),      # a quoted label
    c("tree \u00e9%d = %s;", good, "ok"),                                   # a name not in ASCII
    c("tree t%d:x = %s;", good, "ok"),                                      # a ':' in the name
    c("tree t%d = %s;", "((1:1,2:1.25,3:1):1,4:0.5)", "bad"),               # not binary
    c("tree t%d = %s;", "((1:1,2:-1.25):1,(3:1.5,4:0.5):2)", "bad"),        # negative
    c("tree t%d = %s;", "((1:1,2:1.25):1,(3:1.5,4:Inf):2)", "bad"),         # infinite
    c("tree t%d = %s;", "((1:1,2:1.25):1,(3:1.5,4:0.5x):2)", "bad"),        # not a number
    c("tree t%d = %s;", "((1:1,2:1.25):1,(3:1.5,5:0.5):2)", "bad"),         # another tip
    c("tree t%d = %s;", "((1:1,2:1:25):1,(3:1.5,4:0.5):2)", "same"),        # two ':'
    c("tree t%d = %s;", "((1:1,2:1.25):1,(3:1.5,4:0.5):2", "bad"),          # not closed
    c("tree t%d = %s;", "((1:,2:1 2):1,(3:1.5,4:0.5):2)", "bad")            # as many numbers
  )
  dir <- tempfile()
  dir.create(dir)
  outcome <- function(f, burnin) {
    tryCatch(unclass(read_trees(f, burnin = burnin))[sample_parts],
             error = function(e) conditionMessage(e))
  }
  for (i in seq_len(nrow(cases))) {
    body <- sprintf("tree t%d = [&R] %s;", 1:12, good)
    body[8] <- sprintf(cases[i, 1], 8L, cases[i, 2])
    f <- file.path(dir, sprintf("case%d.trees", i))
    con <- file(f, "w", encoding = "UTF-8")
    writeLines(c("#NEXUS", "begin trees;", "\ttranslate", "\t\t1 A,", "\t\t2 B,", "\t\t3 C,",
                 "\t\t4 D", "\t\t;", paste0("\t", body), "end;"), con)
    close(con)
    for (b in c(0L, 3L)) {
      whole <- outcome(f, b)
      if (cases[i, 3] == "ok") {
        expect_identical(whole, unclass(from_ape(ape::read.nexus(f), b))[sample_parts],
                         label = sprintf("case %d", i))
      } else if (cases[i, 3] == "bad") {
        expect_true(is.character(whole) && grepl("tree 8 of", whole), label = sprintf("case %d", i))
      }
      for (bytes in c(150L, 400L)) {
        for (chunk in list(NULL, 2L, 5L)) {
          old <- options(tarnvole.block_bytes = bytes, tarnvole.chunk_trees = chunk)
          got <- outcome(f, b)
          options(old)
          expect_identical(got, whole, label = sprintf("case %d in blocks of %d bytes, chunks of %s",
                                                       i, bytes, format(chunk)))
        }
      }
    }
  }
})

test_that("a block is left as it is only where it holds tree statements that need no cutting", {
  tree <- "((A:1,B:1):1,C:2)"
  # each row: the block's text, whether it is left as it is, and its trees' first bytes
  cases <- list(
    list(sprintf("\ntree a = %s;\ntree b = %s;", tree, tree), TRUE, c(11L, 39L)),
    list(sprintf("tree a=%s;", tree), TRUE, 8L),
    list(sprintf("\tTREE a =\n\t%s;end;tree c = %s;", tree, tree), TRUE, 12L),  # after its end, none
    list(sprintf("tree a = %s;\ntree b = (A:1,B:1);", tree), TRUE, c(10L, 38L)),
    list(sprintf("tree a = %s;\nbegin other;", tree), TRUE, 10L),            # other statements skipped
    list(sprintf("tree \u00e9 = %s;", tree), FALSE),                         # other than ASCII
    list(sprintf("translate 1 A;tree a = %s;", tree), FALSE),
    list(sprintf("tree a:b = %s;", tree), FALSE),
    list(sprintf("tree a (b) = %s;", tree), FALSE),
    list(sprintf("tree a %s;", tree), FALSE),                                # no '='
    list(sprintf("tree %s = %s;", strrep("a", 100), tree), FALSE)             # a long name
  )
  for (case in cases) {
    b <- tarnvole:::tree_block(case[[1]])
    expect_identical(!is.null(b), case[[2]], label = case[[1]])
    if (case[[2]]) {
      expect_identical(b$trees$from, case[[3]], label = case[[1]])
      expect_identical(substring(case[[1]], b$trees$from, b$trees$to),
                       rep(c(tree, "(A:1,B:1)"), c(length(case[[3]]) - grepl("b = \\(A", case[[1]]),
                                                   grepl("b = \\(A", case[[1]]))),
                       label = case[[1]])
    }
  }
})
