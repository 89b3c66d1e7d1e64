# Annotated NEXUS trees, as tree viewers read them: every node followed by a
# comment [&key=value,...] with its posterior and height summaries.

# Labels that NEXUS readers take as they are: letters, digits, dots and
# hyphens, and no word that a reader may take for a command. Any other label
# is quoted, with its quotes doubled (an unquoted underscore would read as a
# space).
nexus_words <- c("begin", "end", "endblock", "translate", "tree", "utree", "taxlabels",
                 "dimensions", "ntax", "taxa", "trees")

nexus_name <- function(x) {
  plain <- grepl("^[A-Za-z0-9.-]+$", x) & !tolower(x) %in% nexus_words
  ifelse(plain, x, paste0("'", gsub("'", "''", x, fixed = TRUE), "'"))
}

num17 <- function(x) sprintf("%.17g", x)

# A string value of a node comment, in double quotes (a double quote or a
# bracket inside would end the value or the comment, so they become single
# quotes and parentheses).
comment_string <- function(x) {
  x <- gsub("\"", "'", x, fixed = TRUE)
  x <- chartr("[]", "()", x)
  paste0("\"", x, "\"")
}

node_comment <- function(a, v) {
  parts <- c(sprintf("posterior=%s", num17(a$posterior[v])),
             sprintf("height=%s", num17(a$height[v])),
             if (!is.na(a$height_median[v])) sprintf("height_median=%s", num17(a$height_median[v])),
             if (!is.na(a$height_hpd_lower[v]))
               sprintf("height_95%%_HPD={%s,%s}", num17(a$height_hpd_lower[v]),
                       num17(a$height_hpd_upper[v])),
             if (!is.null(a$host) && !is.na(a$host[v]))
               sprintf("host=%s", comment_string(as.character(a$host[v]))),
             if (!is.null(a$host_posterior) && !is.na(a$host_posterior[v]))
               sprintf("host_posterior=%s", num17(a$host_posterior[v])))
  paste0("[&", paste(parts, collapse = ","), "]")
}

# FigTree's settings block: the node bars over the HPD intervals of the
# heights, the posteriors at the nodes, a time axis that runs back from the
# youngest tip, and with hosts the branches coloured by host.
figtree_block <- function(hosts) {
  c("", "begin figtree;",
    "\tset nodeBars.isShown=true;",
    "\tset nodeBars.displayAttribute=\"height_95%_HPD\";",
    "\tset nodeLabels.isShown=true;",
    "\tset nodeLabels.displayAttribute=\"posterior\";",
    "\tset nodeLabels.significantDigits=2;",
    "\tset scaleAxis.isShown=true;",
    "\tset scaleAxis.reverseAxis=true;",
    "\tset scaleBar.isShown=false;",
    if (hosts) "\tset appearance.branchColorAttribute=\"host\";",
    "end;")
}

# A file argument: one path, or a connection.
check_file <- function(file) {
  if (!inherits(file, "connection") &&
      (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))) {
    stop(sprintf("`file` must be a file name (one string) or a connection, not %s",
                 shown(file)), call. = FALSE)
  }
}

#' Write a maximum-clade-credibility tree as annotated NEXUS
#'
#' Writes the tree with a translate table and, after every node, a comment
#' `[&posterior=...,height=...,height_median=...,height_95%_HPD={lo,hi}]` with
#' numbers to 17 significant digits, the form that FigTree and other tree
#' viewers read. When the annotations have a `host` column (as the tree of an
#' outbreak fit has), each node's comment also carries `host="..."` and, with
#' a `host_posterior` column, `host_posterior=...`. [ape::read.nexus()] reads the tree (and
#' drops the comments); [read_annotated_nexus()] reads both.
#'
#' Tip labels are written as they are when they hold only letters, digits,
#' dots and hyphens, and in single quotes otherwise (a quote inside is
#' doubled), so that commas, semicolons, spaces, underscores, line breaks and
#' words such as `translate` read back unchanged. Missing, empty and
#' repeated labels are refused.
#'
#' Unless `figtree = FALSE`, the file ends with a FigTree settings block that
#' shows the HPD intervals of the heights as node bars, the posteriors as node
#' labels and a time axis reversed to run back from the youngest tip, and that
#' colours the branches by host when the tree carries hosts.
#'
#' @param x A tree from [mcc_tree()].
#' @param file The file to write: a file name or a connection.
#' @param figtree Whether to add FigTree's settings block.
#' @return `file`, invisibly.
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(6)
#' trees <- c(base, ape::rcoal(6, tip.label = base$tip.label), base)
#' f <- tempfile(fileext = ".tree")
#' write_annotated_nexus(mcc_tree(trees, heights = "mean"), f)
#' read_annotated_nexus(f)$annotations
#' @export
write_annotated_nexus <- function(x, file, figtree = TRUE) {
  if (!inherits(x, "tarnvole_mcc")) {
    stop("`x` must be a tree from mcc_tree()", call. = FALSE)
  }
  check_file(file)
  if (!isTRUE(figtree) && !isFALSE(figtree)) {
    stop(sprintf("`figtree` must be TRUE or FALSE, not %s", shown(figtree)), call. = FALSE)
  }
  check_annotations(x, "write")
  labels <- x$tip.label
  bad <- which(is.na(labels) | !nzchar(labels))
  if (length(bad)) {
    stop(sprintf("tip %d of `x` has %s label; every tip needs a name of its own", bad[1L],
                 if (is.na(labels[bad[1L]])) "an NA" else "an empty"), call. = FALSE)
  }
  dup <- which(duplicated(labels))
  if (length(dup)) {
    stop(sprintf("`x` has the tip label %s more than once (tips %s); every tip needs a name of its own",
                 encodeString(labels[dup[1L]], quote = '"'),
                 paste(which(labels == labels[dup[1L]]), collapse = " and ")), call. = FALSE)
  }
  n <- length(labels)
  a <- annotations_by_node(x$annotations, n + x$Nnode)
  kids <- split(x$edge[, 2], factor(x$edge[, 1], levels = seq_len(n + x$Nnode)))
  len <- numeric(n + x$Nnode)
  len[x$edge[, 2]] <- x$edge.length
  # children before parents (each internal node after every node below it), so
  # each node's text is ready when its parent's is made; no recursion, so
  # deep trees stay within the stack
  text <- character(n + x$Nnode)
  text[seq_len(n)] <- as.character(seq_len(n))
  post <- children_first(kids, n + 1L)
  for (v in c(seq_len(n), post)) {
    if (v > n) text[v] <- paste0("(", paste(text[kids[[v]]], collapse = ","), ")")
    text[v] <- paste0(text[v], node_comment(a, v))
    if (v != n + 1L) text[v] <- paste0(text[v], ":", num17(len[v]))
  }
  names <- nexus_name(labels)
  lines <- c("#NEXUS", "", "Begin taxa;", sprintf("\tDimensions ntax=%d;", n),
             "\tTaxlabels", paste0("\t\t", names), "\t\t;", "End;", "",
             "Begin trees;", "\tTranslate",
             paste0("\t\t", seq_len(n), " ", names, c(rep(",", n - 1L), "")),
             "\t\t;", paste0("tree TREE1 = [&R] ", text[n + 1L], ";"), "End;",
             if (figtree) figtree_block(!is.null(a$host)))
  writeLines(lines, file)
  invisible(file)
}

# The tokens of NEXUS text: quoted words, comments, punctuation and plain
# words, in order. `quoted` tells a quoted word (taken as it is) from a
# plain one (which may be a command).
nexus_tokens <- function(text) {
  pat <- "'(?:[^']|'')*'|\\[[^]]*\\]|[(),;:=]|[^\\s(),;:=\\[\\]']+"
  tok <- regmatches(text, gregexpr(pat, text, perl = TRUE))[[1]]
  quoted <- startsWith(tok, "'")
  tok[quoted] <- gsub("''", "'", substr(tok[quoted], 2L, nchar(tok[quoted]) - 1L), fixed = TRUE)
  list(tok = tok, quoted = quoted, comment = !quoted & startsWith(tok, "["))
}

#' Read an annotated NEXUS tree
#'
#' Reads the first tree of a NEXUS file written by [write_annotated_nexus()]
#' or by other tree summarisers, with the numbers of its node comments. Tip
#' labels are taken through the translate table when there is one; quoted
#' labels may hold any character.
#'
#' @param file A NEXUS file (a file name or a connection) holding a trees
#'   block whose tree has nodes that carry comments `[&key=value,...]`.
#' @return An ape `phylo` with `annotations`, a data frame with one row per
#'   node (ape node numbers): `node`, `posterior`, `height`, `height_median`,
#'   `height_hpd_lower` and `height_hpd_upper` (`NA` where the comment has no
#'   such key), and `host` and `host_posterior` when the comments name hosts.
#' @examples
#' set.seed(1)
#' # labels that need quotes in NEXUS
#' labels <- c("case 1, ward 'B'", "case_2", "translate", "d", "e")
#' base <- ape::rcoal(5, tip.label = labels)
#' trees <- c(base, ape::rcoal(5, tip.label = labels), base)
#' f <- tempfile(fileext = ".tree")
#' write_annotated_nexus(mcc_tree(trees), f)
#' back <- read_annotated_nexus(f)
#' back$tip.label
#' back$annotations
#' @export
read_annotated_nexus <- function(file) {
  check_file(file)
  if (is.character(file) && !file.exists(file)) {
    stop(sprintf("`file` (%s) does not exist", file), call. = FALSE)
  }
  what <- if (is.character(file)) file else summary(file)$description
  lines <- readLines(file, warn = FALSE)
  tk <- nexus_tokens(paste(lines, collapse = "\n"))
  tok <- tk$tok
  word <- ifelse(tk$quoted | tk$comment, "", tolower(tok))
  nt <- length(tok)
  none <- function() stop(sprintf("`file` (%s) holds no tree", what), call. = FALSE)
  # the trees block: from "begin trees;" to its "end;"
  b <- which(word == "begin" & c(word[-1L], "") == "trees")
  if (!length(b)) none()
  i <- b[1L] + 2L
  translate <- NULL
  repeat {
    while (i <= nt && (tk$comment[i] || tok[i] == ";")) i <- i + 1L
    if (i > nt || word[i] %in% c("end", "endblock")) none()
    if (word[i] == "translate") {
      # pairs of key and label, separated by commas, up to the semicolon
      stop_at <- match(TRUE, tok[i:nt] == ";" & !tk$quoted[i:nt]) + i - 1L
      if (is.na(stop_at)) none()
      body <- which(!tk$comment[(i + 1L):(stop_at - 1L)]) + i
      body <- body[!(tok[body] == "," & !tk$quoted[body])]
      if (length(body) %% 2L) {
        stop(sprintf("`file` (%s) has a translate table that does not pair keys with labels",
                     what), call. = FALSE)
      }
      translate <- stats::setNames(tok[body[c(FALSE, TRUE)]], tok[body[c(TRUE, FALSE)]])
      i <- stop_at + 1L
    } else if (word[i] %in% c("tree", "utree")) {
      eq <- match(TRUE, tok[i:nt] == "=" & !tk$quoted[i:nt]) + i - 1L
      end <- match(TRUE, tok[i:nt] == ";" & !tk$quoted[i:nt]) + i - 1L
      if (is.na(eq) || is.na(end) || eq > end) none()
      break
    } else {
      # another command of the block: skip to its semicolon
      while (i <= nt && !(tok[i] == ";" && !tk$quoted[i])) i <- i + 1L
    }
  }
  tree <- parse_newick_tokens(tok[(eq + 1L):(end - 1L)], tk$quoted[(eq + 1L):(end - 1L)],
                              tk$comment[(eq + 1L):(end - 1L)], what)
  if (!is.null(translate)) {
    hit <- match(tree$tip.label, names(translate))
    tree$tip.label[!is.na(hit)] <- translate[hit[!is.na(hit)]]
  }
  comments <- tree$comments
  tree$comments <- NULL
  field <- function(key) {
    pat <- paste0("[&,]", key, "=([^],{}]+)")
    vapply(comments, function(cm) {
      m <- regmatches(cm, regexec(pat, cm, perl = TRUE))[[1]]
      if (length(m)) as.numeric(m[2]) else NA_real_
    }, numeric(1), USE.NAMES = FALSE)
  }
  hpd <- vapply(comments, function(cm) {
    m <- regmatches(cm, regexec("height_95%_HPD=\\{([^,]+),([^}]+)\\}", cm, perl = TRUE))[[1]]
    if (length(m)) as.numeric(m[2:3]) else c(NA_real_, NA_real_)
  }, numeric(2), USE.NAMES = FALSE)
  N <- length(comments)
  tree$annotations <- data.frame(node = seq_len(N), posterior = field("posterior"),
                                 height = field("height"),
                                 height_median = field("height_median"),
                                 height_hpd_lower = hpd[1, ], height_hpd_upper = hpd[2, ])
  host <- vapply(comments, function(cm) {
    m <- regmatches(cm, regexec("[&,]host=(\"[^\"]*\"|[^],]+)", cm, perl = TRUE))[[1]]
    if (length(m)) sub("^\"(.*)\"$", "\\1", m[2]) else NA_character_
  }, "", USE.NAMES = FALSE)
  if (any(!is.na(host))) {
    tree$annotations$host <- host
    tree$annotations$host_posterior <- field("host_posterior")
  }
  tree
}

# A Newick tree from its tokens (comments included): tips numbered 1..n in
# the order they appear, the root n + 1 and the other internal nodes after
# it in the order they open, edges in that order, as ape reads a tree. Each
# node takes the comments that follow it (before or after its branch
# length), joined.
parse_newick_tokens <- function(tok, quoted, comment, what) {
  bad <- function(why) {
    stop(sprintf("`file` (%s) holds a tree that cannot be read: %s", what, why), call. = FALSE)
  }
  nt <- length(tok)
  punct <- !quoted & !comment & tok %in% c("(", ")", ",", ":")
  kind <- integer(0)        # per node: 0 tip, 1 internal
  label <- character(0)
  comm <- character(0)
  parent <- integer(0)
  len <- numeric(0)
  stack <- integer(0)
  last <- 0L  # the node that the next label, length or comment belongs to
  after_close <- FALSE
  new_node <- function(k) {
    kind[length(kind) + 1L] <<- k
    label[length(label) + 1L] <<- ""
    comm[length(comm) + 1L] <<- ""
    parent[length(parent) + 1L] <<- if (length(stack)) stack[length(stack)] else 0L
    len[length(len) + 1L] <<- NA_real_
    length(kind)
  }
  i <- 1L
  while (i <= nt) {
    t <- tok[i]
    if (comment[i]) {
      if (last) comm[last] <- paste0(comm[last], t)
    } else if (punct[i] && t == "(") {
      v <- new_node(1L)
      stack <- c(stack, v)
      last <- v
      after_close <- FALSE
    } else if (punct[i] && t == ")") {
      if (!length(stack)) bad("a parenthesis closes that was not opened")
      last <- stack[length(stack)]
      stack <- stack[-length(stack)]
      after_close <- TRUE
    } else if (punct[i] && t == ",") {
      after_close <- FALSE
      last <- 0L
    } else if (punct[i] && t == ":") {
      i <- i + 1L
      while (i <= nt && comment[i]) {
        if (last) comm[last] <- paste0(comm[last], tok[i])
        i <- i + 1L
      }
      x <- suppressWarnings(as.numeric(tok[i]))
      if (i > nt || !last || is.na(x)) bad(sprintf("a branch length is %s", if (i > nt) "missing" else tok[i]))
      len[last] <- x
    } else {
      if (after_close) {
        label[last] <- t  # an internal node's label, dropped below
      } else {
        last <- new_node(0L)
        label[last] <- t
      }
      after_close <- FALSE
    }
    i <- i + 1L
  }
  if (length(stack)) bad("a parenthesis is not closed")
  if (!length(kind) || sum(parent == 0L) != 1L) bad("it has no single root")
  tips <- which(kind == 0L)
  inner <- which(kind == 1L)
  n <- length(tips)
  num <- integer(length(kind))
  num[tips] <- seq_len(n)
  root <- which(parent == 0L)
  num[inner] <- n + order(order(inner != root, inner))
  child <- setdiff(seq_along(kind), root)
  tree <- list(edge = cbind(num[parent[child]], num[child]), tip.label = label[tips],
               Nnode = length(inner))
  storage.mode(tree$edge) <- "integer"
  if (!all(is.na(len[child]))) tree$edge.length <- len[child]
  tree$comments <- character(length(kind))
  tree$comments[num] <- comm
  class(tree) <- "phylo"
  tree
}
