# Annotated NEXUS trees, as tree viewers read them: every node followed by a
# comment [&key=value,...] with its posterior and height summaries.

nexus_name <- function(x) {
  plain <- grepl("^[A-Za-z0-9_.-]+$", x)
  ifelse(plain, x, paste0("'", gsub("'", "''", x, fixed = TRUE), "'"))
}

num17 <- function(x) sprintf("%.17g", x)

node_comment <- function(a) {
  parts <- c(sprintf("posterior=%s", num17(a$posterior)),
             sprintf("height=%s", num17(a$height)),
             if (!is.na(a$height_median)) sprintf("height_median=%s", num17(a$height_median)),
             if (!is.na(a$height_hpd_lower))
               sprintf("height_95%%_HPD={%s,%s}", num17(a$height_hpd_lower),
                       num17(a$height_hpd_upper)))
  paste0("[&", paste(parts, collapse = ","), "]")
}

#' Write a maximum-clade-credibility tree as annotated NEXUS
#'
#' Writes the tree with a translate table and, after every node, a comment
#' `[&posterior=...,height=...,height_median=...,height_95\%_HPD={lo,hi}]` with
#' numbers to 17 significant digits, the form that FigTree and other tree
#' viewers read. [ape::read.nexus()] reads the tree (and drops the comments);
#' [read_annotated_nexus()] reads both.
#'
#' @param x A tree from [mcc_tree()].
#' @param file The file to write.
#' @return `file`, invisibly.
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(6)
#' trees <- c(base, ape::rcoal(6, tip.label = base$tip.label), base)
#' f <- tempfile(fileext = ".tree")
#' write_annotated_nexus(mcc_tree(trees, heights = "mean"), f)
#' read_annotated_nexus(f)$annotations
#' @export
write_annotated_nexus <- function(x, file) {
  if (!inherits(x, "tarnvole_mcc")) {
    stop("`x` must be a tree from mcc_tree()", call. = FALSE)
  }
  check_annotations(x, "write")
  n <- length(x$tip.label)
  a <- x$annotations
  kids <- split(x$edge[, 2], factor(x$edge[, 1], levels = seq_len(n + x$Nnode)))
  len <- numeric(n + x$Nnode)
  len[x$edge[, 2]] <- x$edge.length
  # children before parents (each node after the last edge below it), so
  # each node's text is ready when its parent's is made; no recursion, so
  # deep trees stay within the stack
  text <- character(n + x$Nnode)
  text[seq_len(n)] <- as.character(seq_len(n))
  parent <- ape::reorder.phylo(x, "postorder")$edge[, 1]
  post <- rev(unique(rev(parent)))
  for (v in c(seq_len(n), post)) {
    if (v > n) text[v] <- paste0("(", paste(text[kids[[v]]], collapse = ","), ")")
    text[v] <- paste0(text[v], node_comment(a[v, ]))
    if (v != n + 1L) text[v] <- paste0(text[v], ":", num17(len[v]))
  }
  names <- nexus_name(x$tip.label)
  lines <- c("#NEXUS", "", "Begin taxa;", sprintf("\tDimensions ntax=%d;", n),
             "\tTaxlabels", paste0("\t\t", names), "\t\t;", "End;", "",
             "Begin trees;", "\tTranslate",
             paste0("\t\t", seq_len(n), " ", names, c(rep(",", n - 1L), "")),
             "\t\t;", paste0("tree TREE1 = [&R] ", text[n + 1L], ";"), "End;")
  writeLines(lines, file)
  invisible(file)
}

#' Read an annotated NEXUS tree
#'
#' Reads the first tree of a NEXUS file written by [write_annotated_nexus()]
#' or by other tree summarisers, with the numbers of its node comments.
#'
#' @param file A NEXUS file holding a tree whose nodes carry comments
#'   `[&key=value,...]`.
#' @return An ape `phylo` with `annotations`, a data frame with one row per
#'   node (ape node numbers): `node`, `posterior`, `height`, `height_median`,
#'   `height_hpd_lower` and `height_hpd_upper` (`NA` where the comment has no
#'   such key).
#' @export
read_annotated_nexus <- function(file) {
  lines <- readLines(file, warn = FALSE)
  at <- grep("^\\s*tree\\s", lines, ignore.case = TRUE)
  if (!length(at)) stop(sprintf("`file` (%s) holds no tree", file), call. = FALSE)
  newick <- sub("^[^=]*=\\s*", "", lines[at[1]])
  newick <- sub("^\\[&[RrUu]\\]\\s*", "", newick)
  # every comment becomes a placeholder label that ape keeps in its place
  where <- gregexpr("\\[&[^]]*\\]", newick)
  comments <- regmatches(newick, where)[[1]]
  regmatches(newick, where) <- list(sprintf("__c%d", seq_along(comments)))
  tree <- ape::read.tree(text = newick)
  n <- length(tree$tip.label)
  N <- n + tree$Nnode
  id <- function(lab) {
    k <- suppressWarnings(as.integer(sub("^.*__c([0-9]+)$", "\\1", lab)))
    ifelse(grepl("__c[0-9]+$", lab), k, NA_integer_)
  }
  cid <- c(id(tree$tip.label), id(if (is.null(tree$node.label)) rep("", tree$Nnode) else tree$node.label))
  tree$tip.label <- sub("__c[0-9]+$", "", tree$tip.label)
  tree$node.label <- NULL
  # the translate table, when there is one
  tr_at <- grep("^\\s*translate\\s*$", lines, ignore.case = TRUE)
  if (length(tr_at)) {
    end <- tr_at[1] + which(grepl(";", lines[-seq_len(tr_at[1])]))[1]
    body <- paste(lines[(tr_at[1] + 1L):end], collapse = " ")
    body <- sub(";.*$", "", body)
    pairs <- trimws(strsplit(body, ",")[[1]])
    key <- sub("\\s.*$", "", pairs)
    value <- sub("^\\S+\\s+", "", pairs)
    value <- gsub("''", "'", sub("^'(.*)'$", "\\1", value))
    hit <- match(tree$tip.label, key)
    tree$tip.label[!is.na(hit)] <- value[hit[!is.na(hit)]]
  }
  field <- function(key) {
    pat <- paste0("[&,]", key, "=([^],{}]+)")
    vapply(cid, function(k) {
      if (is.na(k)) return(NA_real_)
      m <- regmatches(comments[k], regexec(pat, comments[k], perl = TRUE))[[1]]
      if (length(m)) as.numeric(m[2]) else NA_real_
    }, numeric(1))
  }
  hpd <- vapply(cid, function(k) {
    if (is.na(k)) return(c(NA_real_, NA_real_))
    m <- regmatches(comments[k], regexec("height_95%_HPD=\\{([^,]+),([^}]+)\\}", comments[k], perl = TRUE))[[1]]
    if (length(m)) as.numeric(m[2:3]) else c(NA_real_, NA_real_)
  }, numeric(2))
  tree$annotations <- data.frame(node = seq_len(N), posterior = field("posterior"),
                                 height = field("height"),
                                 height_median = field("height_median"),
                                 height_hpd_lower = hpd[1, ], height_hpd_upper = hpd[2, ])
  tree
}
