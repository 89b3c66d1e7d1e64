# Reading a file of posterior trees straight into the routines' format: the
# file is read a block of lines at a time, split into statements, and its
# trees are parsed a chunk at a time into parent and branch-length matrices,
# so that no more than one chunk of trees is ever held as text.

#' Read a sample of trees from a file into the routines' format
#'
#' Reads the trees of a NEXUS file (with or without a translate block; node
#' comments `[...]` as BEAST and MrBayes write them are skipped) or of a
#' Newick file (trees one after another, each ending with `;`), compressed
#' with gzip, bzip2 or xz or not. The file is read in chunks of trees, each
#' parsed straight into the matrices the consensus routine takes; leading
#' trees dropped as burn-in are counted but not parsed. The trees are those
#' [ape::read.nexus()] (or, for Newick, [ape::read.tree()]) reads from the
#' file, to the bit.
#'
#' Tip labels are those of the translate block, in its order, or, without
#' one, those of the first tree of the file in the order they appear. Every
#' tree must be rooted and binary, with branch lengths, over the same tips.
#' A burn-in given as a share below 1 needs the number of trees first, so the
#' file is then read twice.
#'
#' @param file The path of the trees file.
#' @param burnin Leading trees to drop: a number of them or, below 1, that
#'   share of them (rounded down).
#' @return A list of class `tarnvole_sample` that [mcc_tree()] takes: for m
#'   kept trees of n tips, `parents` ((2n-1) x m integer: column j the parent
#'   of every node of tree j, tips 1..n in the order of `labels`, 0 for the
#'   root), `times` ((n-1) x m: the depth below the root of each internal
#'   node n+1..2n-1), `tip_times` (n x m: the depth of each tip), `labels` and
#'   `offset`, the number of trees dropped. Internal nodes are numbered by
#'   their clades (by the lowest tip below them, the larger clade first), so
#'   trees of one topology have the same column of `parents`.
#' @seealso [mcc_tree()]
#' @examples
#' set.seed(1)
#' base <- ape::rcoal(6)
#' f <- tempfile(fileext = ".trees")
#' ape::write.nexus(c(base, ape::rcoal(6, tip.label = base$tip.label), base), file = f)
#' s <- read_trees(f, burnin = 1)
#' dim(s$parents)
#' mcc_tree(s)$mcc_index
#' @export
read_trees <- function(file, burnin = 0) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) {
    stop("`trees` must be the path of one trees file", call. = FALSE)
  }
  if (!file.exists(file)) {
    stop(sprintf("the trees file `%s` does not exist", file), call. = FALSE)
  }
  if (dir.exists(file)) {
    stop(sprintf("the trees file `%s` is a directory", file), call. = FALSE)
  }
  check_burnin(burnin)
  skip <- if (burnin > 0 && burnin < 1) {
    # a file without trees is refused below, by name
    m <- count_trees(file)
    if (m > 0L) burnin_count(burnin, m) else 0L
  } else {
    as.integer(floor(burnin))
  }
  reader <- trees_reader(file)
  on.exit(reader$close(), add = TRUE)
  first <- reader$next_trees(1L)
  if (!items_count(first)) stop(sprintf("`%s` holds no tree", file), call. = FALSE)
  tokens <- reader$translate
  labels <- if (is.null(tokens)) newick_tips(cut_lead(item_text(first[[1L]]))) else unname(tokens)
  n <- length(labels)
  # (ape reads some quoted labels, such as one with a quote in it, as NA)
  if (anyNA(labels)) {
    stop(sprintf("the first tree of `%s` has a tip label that ape reads as NA (such as a quoted label with a quote in it)",
                 file), call. = FALSE)
  }
  if (n < 2L || anyDuplicated(labels)) {
    stop(sprintf("the first tree of `%s` must have at least two tips, each named once", file),
         call. = FALSE)
  }
  # a tip's number: by its token in the translate block, else by its label
  tip_index <- function(x) {
    if (is.null(tokens)) return(match(x, labels))
    k <- match(x, names(tokens))
    if (anyNA(k)) k[is.na(k)] <- match(x[is.na(k)], labels)
    k
  }
  reader$push_back(first)
  # Chunks of chunk_trees(n) trees (about 200,000 nodes), or four times as
  # many where the file holds at least 64 such chunks (by the bytes per tree
  # read so far): R's collector runs several times in each chunk whatever
  # its size, and with the larger temporaries of larger chunks held at
  # those times its threshold stays higher, so it runs less often in all
  # (at 10,000 trees of 1,000 tips, half as many collections), while their
  # memory stays small beside the sample's. A smaller sample keeps the
  # smaller chunks, at the lower peak of memory they make.
  size <- chunk_trees(n)
  m_est <- reader$trees_estimate()
  if (is.null(getOption("tarnvole.chunk_trees")) && !is.na(m_est) && m_est >= 64 * size) {
    size <- 4L * size
  }
  # Each chunk's matrices are written to temporary files as they are made
  # and the sample is read back whole once its size is known. Chunks held
  # in a list and bound at the end would take twice the sample's memory at
  # the end, and, kept among the parser's temporaries, fragment it.
  parts <- c(parents = "integer", times = "double", tip_times = "double")
  spill <- vapply(names(parts), function(p) tempfile(paste0("tarnvole-", p, "-")), "")
  cons <- lapply(spill, base::file, "wb")
  on.exit({
    for (con in cons) close(con)
    unlink(spill)
  }, add = TRUE)
  seen <- 0L
  kept_trees <- 0L
  repeat {
    items <- reader$next_trees(size)
    m <- items_count(items)
    if (!m) break
    drop <- min(m, max(0L, skip - seen))
    seen <- seen + m
    if (drop == m) next
    # (a chunk is parsed in runs: trees read as statements, and trees left
    # in their blocks, which a chunk holds both of only where the file
    # changes between them)
    done_at <- seen - m + drop  # the number in the file of the tree before the run
    for (run in item_runs(items_drop(items, drop))) {
      at <- done_at + seq_len(items_count(run))  # their numbers in the file
      done_at <- at[length(at)]
      what <- function(j) sprintf("tree %d of `%s`", at[j], file)
      x <- parse_run(run, n, labels, tip_index, what)
      chunk <- sample_chunk(x$parents, n, what, len = x$len,
                            edge_class = if (is.null(x$edge_class)) seq_along(at) else x$edge_class,
                            child = x$child)
      for (p in names(parts)) writeBin(as.vector(chunk[[p]]), cons[[p]])
      kept_trees <- kept_trees + ncol(chunk$parents)
      rm(x, chunk)
    }
    rm(items, run)
    collect_young(as.double(kept_trees) * (2 * n - 1))
  }
  if (!kept_trees) {
    stop(sprintf("`burnin` = %s leaves none of the %d samples", format(burnin), seen),
         call. = FALSE)
  }
  for (con in cons) close(con)
  cons <- list()
  rows <- c(parents = 2L * n - 1L, times = n - 1L, tip_times = n)
  out <- lapply(names(parts), function(p) {
    x <- readBin(spill[[p]], parts[[p]], rows[[p]] * kept_trees)
    dim(x) <- c(rows[[p]], kept_trees)
    x
  })
  new_phylo_sample(out[[1L]], out[[2L]], out[[3L]], labels, skip)
}

# The number of trees in a file, read without parsing them.
count_trees <- function(file) {
  reader <- trees_reader(file)
  on.exit(reader$close())
  m <- 0L
  repeat {
    k <- items_count(reader$next_trees(1000L))
    if (!k) break
    m <- m + k
  }
  m
}

# An open trees file, read a block of bytes at a time. `next_trees(k)` gives
# up to k more trees (none when the file is done) as a list of items, each
# either the Newick text of trees (comments and white space removed, without
# the final ';'), with the attribute `lead`: for each, the bytes before its
# tree that are still there (see strip_tree()); or trees left in their block
# (see tree_block()). `translate` is the translate block (labels named by
# their tokens) once a NEXUS file's first tree was reached;
# `trees_estimate()`, about how many trees the file holds.
#
# Blocks of a few megabytes keep R's work per byte low (one pass of each
# regular expression over a long string instead of a call per line) while
# only a block of text is held at a time.
trees_reader <- function(file) {
  # A plain file is read by seeking: each block ends after its last ';' and
  # the next starts there, so no bytes are carried from block to block. A
  # compressed file (or one that cannot seek) is read through gzfile(),
  # which reads every kind R knows, its blocks cut and joined as bytes.
  plain <- plain_file(file)
  con <- if (plain) base::file(file, "rb") else gzfile(file, "rb")
  size <- if (plain) file.size(file) else NA_real_
  pos <- 0  # (plain files) the bytes read so far
  carry <- ""               # the text of an unfinished statement
  rest <- raw()             # bytes cut from the block's end
  start <- ""               # the file's first text, too short to tell its kind
  nexus <- NA               # a NEXUS file, or trees one after another
  in_trees <- FALSE
  done <- FALSE
  pending <- list()  # items of trees read, not given yet
  pending_n <- 0L    # the trees they hold
  given <- 0L  # trees given by next_trees(), less those pushed back
  self <- environment()
  translate <- NULL
  block_bytes <- getOption("tarnvole.block_bytes", 4194304L)  # (tests use small blocks)
  # The next block's text from a compressed file (NULL when none is ready).
  joined_block <- function() {
    more <- readBin(con, "raw", block_bytes)
    bytes <- if (length(rest)) join_raw(rest, more) else more
    rest <<- raw()
    if (!length(more)) {
      done <<- TRUE
      # a last line without its line break, and a ';' that ends a last
      # statement without one
      lines <- paste0(block_text(bytes), "\n;")
    } else {
      # A block is cut after its last ';' if one lies in its last megabyte,
      # and its tail starts the next block: a statement then seldom runs on
      # past a block (none carried as text, which would be copied with the
      # next block). Otherwise the block may end anywhere: an unfinished
      # statement is carried to the next block below. Only a block that may
      # end inside a multi-byte character is then cut after its last single
      # byte, so that its text is valid.
      L <- length(bytes)
      semi <- grepRaw(";", bytes, offset = max(1L, L - 1048575L), fixed = TRUE, all = TRUE)
      if (length(semi)) {
        last <- semi[length(semi)]
        if (last < L) {
          rest <<- raw_tail(bytes, last + 1L)
          bytes <- readBin(bytes, "raw", last)  # (a copy, far cheaper than indexing)
        }
      } else if (bytes[L] >= as.raw(128L)) {
        last <- 0L
        w <- 64L
        repeat {
          from <- max(1L, L - w + 1L)
          single <- which(bytes[from:L] < as.raw(128L))
          if (length(single)) {
            last <- from - 1L + single[length(single)]
            break
          }
          if (from == 1L) break
          w <- 2L * w
        }
        if (!last) {
          rest <<- bytes  # no single byte yet: read on
          return(NULL)
        }
        rest <<- raw_tail(bytes, last + 1L)
        bytes <- readBin(bytes, "raw", last)  # (a copy, far cheaper than indexing)
      }
      lines <- block_text(bytes)
    }
    lines
  }
  block_text <- function(bytes) {
    tryCatch(rawToChar(bytes), error = function(e) no_nul())
  }
  no_nul <- function() {
    stop(sprintf("`%s` holds a NUL byte, which no trees file has", file), call. = FALSE)
  }
  # The next block's text from a plain file: up to `block_bytes` bytes,
  # ending after the last ';' of its last megabyte if there is one, else
  # after its last single byte (so that no character is cut in two).
  plain_block <- function() {
    left <- size - pos
    want <- min(block_bytes, left)
    if (want < left) {
      # (its last 64 kB looked at first, then 256 kB, most often enough:
      # the last megabyte at once would be read for most blocks of a file
      # of longer trees)
      for (back in c(65536, 262144, 1048576)) {
        from <- max(0, want - back)
        seek(con, pos + from)
        probe <- readBin(con, "raw", want - from)
        semi <- grepRaw(";", probe, fixed = TRUE, all = TRUE)
        if (length(semi) || from == 0) break
      }
      single <- if (length(semi)) semi else which(probe < as.raw(128L))
      # (a megabyte without a single byte is no trees file; read it whole)
      want <- if (length(single)) from + single[length(single)] else left
      seek(con, pos)
    }
    # (readChar() stops at a NUL byte, with a warning; refused below)
    lines <- if (want > 0) suppressWarnings(readChar(con, want, useBytes = TRUE)) else ""
    if (nchar(lines, "bytes") != want) no_nul()
    pos <<- pos + want
    if (pos >= size) {
      done <<- TRUE
      # a last line without its line break, and a ';' that ends a last
      # statement without one
      lines <- paste0(lines, "\n;")
    }
    lines
  }
  read_block <- function() {
    lines <- if (plain) plain_block() else joined_block()
    if (is.null(lines)) return()
    if (is.na(nexus)) {
      # the file's kind, from its first six characters past white space
      # (or its first line, if shorter)
      lines <- paste0(start, lines)
      start <<- ""
      lead <- regexpr("[^[:space:]]", lines)
      if (lead < 0L) return()
      if (!done && nchar(lines) - lead < 5L && !grepl("\n", substring(lines, lead), fixed = TRUE)) {
        start <<- lines
        return()
      }
      nexus <<- grepl("^\\s*#nexus", lines, ignore.case = TRUE)
      if (nexus) lines <- sub("^\\s*#nexus", "", lines, ignore.case = TRUE)
    }
    # Text carried inside an open comment is joined before the comments go;
    # other carried text only to the block's first statement, so that the
    # block is not copied once more.
    joined <- grepl("[", carry, fixed = TRUE)
    text <- if (joined) paste0(carry, lines) else lines
    # (byte by byte: a bracket is never part of a longer character)
    text <- gsub("\\[[^]]*\\]", "", text, perl = TRUE, useBytes = TRUE)
    # a comment still open runs on into the next block
    open <- regexpr("\\[[^]]*$", text, perl = TRUE)
    tail <- ""
    if (open > 0L) {
      tail <- substr(text, open, nchar(text))  # (substring() stops at 1e6 characters)
      text <- substr(text, 1L, open - 1L)
    }
    # a block of whole statements inside a NEXUS trees block is kept as it
    # is, its trees found in it (most blocks of most files)
    if (nexus && in_trees && !nzchar(carry) && !nzchar(tail) && endsWith(text, ";")) {
      b <- tree_block(text)
      if (!is.null(b)) {
        if (b$end) done <<- TRUE
        add_trees(b$trees)
        return()
      }
    }
    parts <- strsplit(text, ";", fixed = TRUE)[[1L]]
    if (!length(parts)) parts <- ""
    if (!joined) parts[1L] <- paste0(carry, parts[1L])
    if (!endsWith(text, ";")) {
      tail <- paste0(parts[length(parts)], tail)
      parts <- parts[-length(parts)]
    }
    carry <<- tail
    statements(parts)
  }
  statements <- function(parts) {
    if (!nexus) {
      parts <- parts[grepl("(", parts, fixed = TRUE)]
      add_trees(strip_tree(parts, "^[^(]*", newick_as_is))
      return()
    }
    head <- substr(parts, 1L, 100L)
    word <- character(length(parts))
    lead <- regexpr("^\\s*[A-Za-z]+", head, perl = TRUE)
    word[lead > 0L] <- tolower(trimws(regmatches(head, lead)))
    trees <- integer()
    for (i in seq_along(parts)) {
      if (!in_trees) {
        in_trees <<- grepl("^\\s*begin\\s+trees\\s*$", head[i], ignore.case = TRUE)
      } else if (word[i] == "translate") {
        translate <<- parse_translate(parts[i])
      } else if (word[i] %in% c("tree", "utree")) {
        trees <- c(trees, i)
      } else if (word[i] %in% c("end", "endblock")) {
        done <<- TRUE
        break
      }
    }
    add_trees(strip_tree(parts[trees], "^[^=]*=", nexus_as_is))
  }
  add_trees <- function(x) {
    k <- item_count(x)
    if (!k) return()
    pending[[length(pending) + 1L]] <<- x
    pending_n <<- pending_n + k
  }
  next_trees <- function(k) {
    while (pending_n < k && !done) read_block()
    need <- min(k, pending_n)
    out <- list()
    while (need > 0L) {
      x <- pending[[1L]]
      m <- item_count(x)
      if (m > need) {
        pending[[1L]] <<- item_drop(x, need)
        x <- item_take(x, need)
        m <- need
      } else {
        pending[[1L]] <<- NULL
      }
      out[[length(out) + 1L]] <- x
      need <- need - m
      pending_n <<- pending_n - m
      given <<- given + m
    }
    out
  }
  push_back <- function(x) {
    pending <<- c(x, pending)
    pending_n <<- pending_n + items_count(x)
    given <<- given - items_count(x)
  }
  # The trees a plain file holds at the rate of bytes per tree read so far
  # (NA for other files, or before any was read).
  trees_estimate <- function() {
    if (!plain || pos <= 0) return(NA_real_)
    size / pos * (given + pending_n)
  }
  close <- function() base::close(con)
  self
}

# A block of whole statements of a NEXUS trees block (comments removed) as
# it is: `trees`, the block's text with the places of its trees (`from`,
# each tree's '(', `to`, its last byte, `stmt`, its statement's first
# byte), and `end`, whether the block ends the trees block. NULL where the
# block is not simple enough to be read so, and its statements are made one
# by one as before: a block with other than ASCII, a translate statement,
# or a tree statement whose text before the tree is not as strip_tree()
# keeps it, or longer than 100 bytes. Statements other than trees before
# the end are skipped, as the reader skips them.
tree_block <- function(text) {
  # (R knows a text that is ASCII: its characters are counted at once)
  if (!isTRUE(nchar(text, "chars", allowNA = TRUE) == nchar(text, "bytes"))) return(NULL)
  semi <- as.vector(gregexpr(";", text, perl = TRUE, useBytes = TRUE)[[1L]])
  first <- c(1L, semi[-length(semi)] + 1L)
  last <- semi - 1L
  # (each statement's first word, as the reader takes it)
  head <- substring(text, first, pmin(first + 99L, last))
  word <- character(length(head))
  lead <- regexpr("^\\s*[A-Za-z]+", head, perl = TRUE)
  word[lead > 0L] <- tolower(trimws(regmatches(head, lead)))
  end <- match(TRUE, word %in% c("end", "endblock"))
  use <- if (is.na(end)) seq_along(word) else seq_len(end - 1L)
  if ("translate" %in% word[use]) return(NULL)
  trees <- use[word[use] %in% c("tree", "utree")]
  open <- as.vector(regexpr("(", head[trees], fixed = TRUE))
  if (any(open < 0L) || !all(grepl(nexus_lead, substr(head[trees], 1L, open), perl = TRUE))) {
    return(NULL)
  }
  x <- list(text = text, from = first[trees] + open - 1L, to = last[trees], stmt = first[trees])
  class(x) <- "tree_block"
  list(trees = x, end = !is.na(end))
}

# Items of trees as the reader gives them (see trees_reader()): their
# numbers of trees, the first or all but the first m trees of one, the
# trees of a list of items but the first d, and a list of items as runs of
# one kind (a text of trees, or a list of blocks).
item_count <- function(x) if (inherits(x, "tree_block")) length(x$from) else length(x)
items_count <- function(x) sum(vapply(x, item_count, 0L))
item_subset <- function(x, i) {
  if (inherits(x, "tree_block")) {
    x$from <- x$from[i]
    x$to <- x$to[i]
    x$stmt <- x$stmt[i]
    return(x)
  }
  y <- x[i]
  attr(y, "lead") <- attr(x, "lead")[i]
  y
}
item_take <- function(x, m) item_subset(x, seq_len(m))
item_drop <- function(x, m) item_subset(x, seq_len(item_count(x))[-seq_len(m)])
items_drop <- function(x, d) {
  while (d > 0L) {
    m <- item_count(x[[1L]])
    if (m > d) {
      x[[1L]] <- item_drop(x[[1L]], d)
      break
    }
    x[[1L]] <- NULL
    d <- d - m
  }
  x
}
item_runs <- function(x) {
  block <- vapply(x, inherits, NA, "tree_block")
  run <- cumsum(c(TRUE, block[-1L] != block[-length(block)]))
  lapply(split(x, run), function(r) {
    if (inherits(r[[1L]], "tree_block")) {
      class(r) <- "tree_blocks"
      return(r)
    }
    y <- unlist(r, use.names = FALSE)
    attr(y, "lead") <- unlist(lapply(r, attr, "lead"), use.names = FALSE)
    y
  })
}
# The trees of an item (or of a run of blocks) as a text of trees, their
# statements made as the reader makes them.
item_text <- function(x) {
  if (inherits(x, "tree_blocks")) {
    x <- lapply(x, item_text)
    y <- unlist(x, use.names = FALSE)
    attr(y, "lead") <- unlist(lapply(x, attr, "lead"), use.names = FALSE)
    return(y)
  }
  if (!inherits(x, "tree_block")) return(x)
  strip_tree(substring(x$text, x$stmt, x$to), "^[^=]*=", nexus_as_is)
}

# Whether a file is a regular file that no compressor wrote (by the first
# bytes of gzip, bzip2 and xz), which can be read by seeking.
plain_file <- function(file) {
  if (!isTRUE(utils::file_test("-f", file))) return(FALSE)
  con <- base::file(file, "rb")
  on.exit(close(con))
  magic <- readBin(con, "raw", 6L)
  starts <- function(x) length(magic) >= length(x) && identical(magic[seq_along(x)], x)
  !(starts(as.raw(c(0x1f, 0x8b))) || starts(charToRaw("BZh")) ||
      starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))))
}

# Two raw vectors joined, and the bytes of one from `from` on, as copies of
# memory through a raw connection: c() and indexing copy byte by byte, a few
# times slower on blocks of megabytes.
join_raw <- function(a, b) {
  con <- rawConnection(raw(), "r+b")
  on.exit(close(con))
  writeBin(a, con)
  writeBin(b, con)
  rawConnectionValue(con)
}
raw_tail <- function(x, from) {
  con <- rawConnection(x)
  on.exit(close(con))
  seek(con, from - 1)
  readBin(con, "raw", length(x) - from + 1L)
}

# Tree text as the parser takes it: the statements `x` without what comes
# before the tree (`lead`, a pattern anchored at the start) and without
# white space (labels with quotes keep theirs, and go through ape's reader).
# The lead goes first, by itself, with the white space right after it: one
# pattern for all white space would be tried at every byte of the text,
# several times slower. Only a tree with white space left inside it is
# copied once more.
#
# A statement that `as_is` matches (in ASCII, its lead without delimiters
# and right before the tree's '(', no white space after it) is kept as it
# is, with the attribute `lead` giving the bytes before that '(' (0 for the
# others): the parser skips them, and the statement is not copied at all.
# Most trees of most files are so.
strip_tree <- function(x, lead, as_is) {
  skip <- integer(length(x))
  # (a statement kept as it is holds no quote: only the others are looked at)
  kept <- grepl(as_is, x, perl = TRUE)
  plain <- kept
  plain[!kept] <- !grepl("'", x[!kept], fixed = TRUE)
  skip[kept] <- regexpr("(", x[kept], fixed = TRUE) - 1L
  cut <- plain & !kept
  y <- sub(paste0(lead, "[[:space:]]*"), "", x[cut], perl = TRUE)
  inside <- grepl("[[:space:]]", y, perl = TRUE)
  y[inside] <- gsub("[[:space:]]+", "", y[inside], perl = TRUE)
  x[cut] <- y
  x[!plain] <- trimws(sub(lead, "", x[!plain], perl = TRUE))
  attr(x, "lead") <- skip
  x
}
# (ASCII but for '=', '(', ')', ',', ':' and quotes, then '=', white space, '(' and
# no white space, quote or other than ASCII to the end; for Newick, no '='
# needed)
ascii_lead <- "[\\x09-\\x0d\\x20-\\x26\\x2a\\x2b\\x2d-\\x39\\x3b\\x3c\\x3e-\\x7e]"
nexus_as_is <- paste0("^", ascii_lead, "*=[\\x09-\\x0d\\x20]*+\\([\\x21-\\x26\\x28-\\x7e]*\\z")
newick_as_is <- paste0("^(?:", ascii_lead, "|=)*+\\([\\x21-\\x26\\x28-\\x7e]*\\z")
# (the text of such a statement up to its tree's '(')
nexus_lead <- paste0("^", ascii_lead, "*=[\\x09-\\x0d\\x20]*+\\(\\z")

# The tree text of statements kept as they are by strip_tree(), without
# the bytes before the tree (`lead`, ASCII, so as many characters).
cut_lead <- function(x, lead = attr(x, "lead")) {
  at <- which(lead > 0L)
  x[at] <- substring(x[at], lead[at] + 1L, nchar(x[at]))
  attributes(x) <- NULL
  x
}

# The translate block of a NEXUS file: its labels named by their tokens
# (quotes removed, as ape removes them).
parse_translate <- function(x) {
  x <- sub("^\\s*translate", "", x, ignore.case = TRUE)
  pairs <- trimws(strsplit(x, ",", fixed = TRUE)[[1L]])
  pairs <- pairs[nzchar(pairs)]
  key <- sub("\\s.*$", "", pairs)
  value <- gsub("['\"]", "", sub("^\\S+\\s+", "", pairs))
  stats::setNames(value, key)
}

# The tip labels of one tree, in the order they appear.
newick_tips <- function(x) {
  if (grepl("'", x, fixed = TRUE)) return(read_tree_by_ape(paste0(x, ";"))$tip.label)
  del <- gregexpr("[(),]", x, perl = TRUE)[[1L]]
  if (del[1L] < 0L) return(character())
  ty <- substring(x, del, del)
  text <- substring(x, del + 1L, c(del[-1L] - 1L, nchar(x)))
  tip <- ty != ")" & c(ty[-1L], "") != "("
  sub(":.*$", "", text[tip])
}

# Parents (N x k, internal nodes numbered in the order of their opening
# parentheses, tips by `tip_index` of their labels) and branch lengths by
# node of k trees of n tips given as Newick text without the final ';'.
# Tree j is named by `what(j)` in messages. The text is cut into tokens by
# one regular expression, one token per delimiter: the delimiter with the
# label after it and the ':' that ends the label, if there is one; the
# branch lengths, the numbers after those ':', are read as one stream of
# numbers; each node's parent is the last opening parenthesis one level up.
# Text that this reading does not expect goes to ape's reader, tree by tree.
parse_trees <- function(text, n, labels, tip_index, what, lead = integer(length(text))) {
  by_ape <- function() parse_trees_by_ape(cut_lead(text, lead), n, labels, tip_index, what)
  # (statements kept as they are hold neither quotes nor other than ASCII:
  # only the others are looked at)
  cut <- lead == 0L
  if (any(grepl("'", text[cut], fixed = TRUE))) return(by_ape())
  N <- 2L * n - 1L
  k <- length(text)
  # The trees' bytes one after another, every position a byte position
  # there. A text with other than ASCII characters is taken as bytes, so
  # that substring() counts bytes too (its labels are marked back below).
  bytes <- nchar(text, "bytes")
  wide <- any(nchar(text[cut], "chars") != bytes[cut])
  tx <- text
  if (wide) Encoding(tx) <- "bytes"
  # (integer positions where they fit, as they do for any chunk of trees:
  # half the memory of doubles in every step below)
  start <- c(0, cumsum(as.double(bytes)))
  if (start[k + 1L] < .Machine$integer.max) start <- as.integer(start)
  start <- start[seq_len(k)]
  # every token in one pass of one regular expression (byte positions, as
  # the byte of each is read): `at` where it starts, `size` its bytes; a
  # ':' that no label ends is a token by itself, which this reading refuses
  hits <- gregexpr("[(),][^(),:]*+:?|:", tx, perl = TRUE, useBytes = TRUE)
  at <- unlist(hits, use.names = FALSE)
  size <- unlist(lapply(hits, attr, "match.length"), use.names = FALSE)
  tree <- rep.int(seq_len(k), lengths(hits))
  rm(hits)
  if (min(at) < 0L) {  # a tree without delimiters, refused below
    found <- at > 0L
    at <- at[found]
    size <- size[found]
    tree <- tree[found]
  }
  at <- at + rep.int(start, tabulate(tree, k))
  raw <- unlist(lapply(tx, charToRaw), use.names = FALSE)
  # (the bytes before the trees kept with their statements: no delimiter)
  if (any(lead > 0L)) raw[sequence(lead, from = start + 1L)] <- as.raw(32L)
  b <- token_bytes(raw, at, size)
  # the bytes of the branch lengths are kept for scan(), all others made
  # blanks: the tokens, the text before the first one too
  raw[sequence(size, from = at)] <- as.raw(32L)
  if (length(at) && at[1L] > 1L) raw[seq_len(at[1L] - 1L)] <- as.raw(32L)
  parse_tokens(raw, b$byte, b$ends_colon, at, size, tree, tx, start, start + bytes, wide, n, labels,
               tip_index, what, by_ape)
}

# Parents and branch lengths by node (as parse_trees() gives them) of the
# trees of a run of blocks (see tree_block()), or NULL where the run holds
# anything else than trees that strip_tree() keeps as they are and that are
# rooted and binary, over the tips of the first tree, with branch lengths:
# then its trees are read as statements (see item_text()), as the reader
# made them before, with their messages. Each block's tokens are found by
# one pass over it (a block's trees that a chunk starts or ends inside are
# looked for over all of it), with white space, quotes and other than
# printable ASCII as tokens of their own, refused inside a tree.
parse_blocks <- function(blocks, n, labels, tip_index, what) {
  texts <- vapply(blocks, `[[`, "", "text")
  bytes <- nchar(texts, "bytes")
  start <- c(0, cumsum(as.double(bytes)))
  if (start[length(start)] >= .Machine$integer.max) return(NULL)
  start <- as.integer(start)
  from <- unlist(lapply(seq_along(blocks), function(b) blocks[[b]]$from + start[b]), use.names = FALSE)
  to <- unlist(lapply(seq_along(blocks), function(b) blocks[[b]]$to + start[b]), use.names = FALSE)
  block <- rep.int(seq_along(blocks), vapply(blocks, item_count, 0L))
  k <- length(from)
  hits <- gregexpr("[(),][^(),:\\x01-\\x20'\\x7f-\\xff]*+:?|[:\\x01-\\x20'\\x7f-\\xff]", texts,
                   perl = TRUE, useBytes = TRUE)
  at <- unlist(hits, use.names = FALSE)
  size <- unlist(lapply(hits, attr, "match.length"), use.names = FALSE)
  at <- at + rep.int(start[seq_along(blocks)], lengths(hits))
  rm(hits)
  if (min(size) < 1L) return(NULL)  # (a block without tokens, which no block of trees is)
  # the tokens inside the trees, each tree's one after another (the
  # tokens are in increasing places: each tree's, those from the first at
  # or after its '(' to the last up to its end)
  first <- findInterval(from - 1L, at) + 1L
  per <- findInterval(to, at) - first + 1L
  inside <- sequence(per, from = first)
  at <- at[inside]
  size <- size[inside]
  tree <- rep.int(seq_len(k), per)
  rm(inside)
  raw <- unlist(lapply(texts, charToRaw), use.names = FALSE)
  # all bytes but the trees' made blanks (the statements' text before
  # their trees, the ';', and the other trees of blocks a chunk starts or
  # ends inside)
  gap <- c(from, length(raw) + 1L) - c(0L, to) - 1L
  raw[sequence(gap, from = c(0L, to) + 1L)] <- as.raw(32L)
  b <- token_bytes(raw, at, size)
  raw[sequence(size, from = at)] <- as.raw(32L)
  if (length(at) && at[1L] > 1L) raw[seq_len(at[1L] - 1L)] <- as.raw(32L)
  tryCatch(parse_tokens(raw, b$byte, b$ends_colon, at, size, tree, texts[block], start[block], to,
                        FALSE, n, labels, tip_index, what, function() NULL),
           error = function(e) NULL)
}

# A run of items (see item_runs()) parsed as parse_trees() parses text.
parse_run <- function(run, n, labels, tip_index, what) {
  x <- if (inherits(run, "tree_blocks")) parse_blocks(run, n, labels, tip_index, what)
  if (is.null(x)) {
    run <- item_text(run)
    x <- parse_trees(run, n, labels, tip_index, what, attr(run, "lead"))
  }
  x
}

# The bytes of the tokens at `at` of `size` bytes in `raw`: `byte`, each
# token's first, and `ends_colon`, whether its last is ':'. Each caller
# then makes the tokens and the text before the first blanks in its own
# `raw`, which is changed where it is (an argument changed would be copied).
token_bytes <- function(raw, at, size) {
  list(byte = raw[at], ends_colon = raw[at + size - 1L] == as.raw(58L))
}

# The parse of tokens (see parse_trees()): `raw`, the bytes of the trees
# one after another with only their branch lengths left; `byte` and
# `ends_colon` (see token_bytes()); `at`, `size` and `tree`, each token's
# place, its bytes and its tree; `tx`, the text that holds each tree, and
# `local_of`, the place of that text's first byte, `end_of`, that of the
# tree's last byte; `wide`, whether the text was taken as bytes. `by_ape()`
# is what a chunk gives that holds a token other than a delimiter with its
# label (such as a ':' after a label's own) or any other text that this
# reading does not expect.
parse_tokens <- function(raw, byte, ends_colon, at, size, tree, tx, local_of, end_of, wide, n,
                         labels, tip_index, what, by_ape) {
  N <- 2L * n - 1L
  k <- length(tx)
  open <- byte == as.raw(40L)
  close <- byte == as.raw(41L)
  if (sum(open) + sum(close) + sum(byte == as.raw(44L)) != length(at)) return(by_ape())
  colon <- which(ends_colon)
  D <- length(at)
  rm(byte)
  lev <- cumsum(open - close)  # the depth after each token
  # a tree is one pair of parentheses at depth 1 and all else inside it
  last <- cumsum(tabulate(tree, k))
  opens <- which(open)
  # (depth 0 only at each tree's last token: k of them in all)
  zero <- lev == 0L
  if (min(lev) < 0L || !all(zero[last]) || sum(zero) != k ||
      any(tabulate(tree[opens], k) != n - 1L)) {
    bad <- lev < 0L | (lev == 0L & !(seq_len(D) %in% last))
    j <- c(tree[which(bad)], which(lev[last] != 0L | tabulate(tree[opens], k) != n - 1L))
    not_binary(what(min(j)), n)
  }
  rm(zero)
  # tips: the text after a '(' or ',' that no '(' follows
  tip <- !close
  tip[opens - 1L] <- FALSE
  tips <- which(tip)
  rm(tip)
  if (any(tabulate(tree[tips], k) != n)) not_binary(what(which(tabulate(tree[tips], k) != n)[1L]), n)
  closes <- which(close)
  # internal nodes: n + 1, n + 2, ... in the order of their '(' in each tree
  # (`number` and `slot`, each token's own, 0 but for '(')
  tree_open <- tree[opens]
  number <- integer(D)
  number[opens] <- seq_along(opens) - (n - 1L) * (tree_open - 1L) + n
  slot <- integer(D)
  slot[opens] <- (tree_open - 1L) * N + number[opens]
  rm(tree_open)
  # `up[i]`, the last '(' at token i's depth up to it (itself if a '('),
  # for every token at once: the tokens sorted by depth, in their order
  # within each depth (the sort is stable), each takes the last '(' before
  # it in that order, the running maximum of their sorted places. In a tree
  # that passed the checks above, one is always in its own depth.
  o <- order(lev, method = "radix")
  place <- seq_len(D) * open[o]
  up <- integer(D)
  up[o] <- c(NA_integer_, o)[cummax(place) + 1L]
  rm(o, place, lev)
  # (each tree's first '(' opens it, number n + 1: the checks above leave
  # n - 1 of them in each tree)
  first_open <- (seq_len(k) - 1L) * (n - 1L) + 1L
  inner <- opens[-first_open]
  root_slot <- slot[opens[first_open]]
  # a '(' hangs from the last '(' one level up, that of the token before
  # it (unless it opens the tree); a tip from the last '(' at its depth; a
  # ')' closes the last '(' one level below it, that of the token before it
  parents <- integer(N * k)
  parents[slot[inner]] <- number[up[inner - 1L]]
  # a tip's label runs to its ':' or to the next delimiter
  ends <- at[tips] + size[tips] - 1L - ends_colon[tips]
  tips_tree <- tree[tips]
  local <- local_of[tips_tree]
  label <- substring(tx[tips_tree], at[tips] + 1L - local, ends - local)
  if (wide) Encoding(label) <- "unknown"
  t <- tip_index(label)
  tslot <- (tips_tree - 1L) * N + t
  # (a tip twice in a tree counted, cheaper than anyDuplicated())
  if (anyNA(t) || max(tabulate(tslot, N * k)) > 1L) {
    j <- tips_tree[which(is.na(t) | duplicated(tslot))[1L]]
    stop(sprintf("%s has other tip labels than the first tree", what(j)), call. = FALSE)
  }
  parents[tslot] <- number[up[tips]]
  # branch lengths: the number after each ':' belongs to the node whose
  # token holds it, a tip's its '(' or ',', an internal node's its ')'
  node <- integer(D)
  node[tips] <- tslot
  node[closes] <- slot[up[closes - 1L]]
  rm(up, slot, number, ends_colon)
  owner <- node[colon]
  if (any(owner == 0L) || max(tabulate(owner, N * k)) > 1L) return(by_ape())
  # The lengths are read by scan() from the bytes where only they are left,
  # each between blanks: R converts each with the routine as.numeric() uses,
  # and no string is made for each (whose making and collection took longer
  # than the reading). A length that is empty or no number gives fewer
  # values or an error; then the chunk's lengths are cut out of the text and
  # read by as.numeric() as before, which gives such a length as NA, refused
  # below by name.
  con <- rawConnection(raw)
  num <- tryCatch(scan(con, double(), quote = "", quiet = TRUE), error = function(e) NULL)
  close(con)
  rm(raw)
  if (length(num) != length(colon)) {
    local <- local_of[tree[colon]]
    # (a root's length, after the tree's last token, runs to its end)
    num <- suppressWarnings(as.numeric(substring(
      tx[tree[colon]], at[colon] + size[colon] - local,
      pmin(c(at, .Machine$integer.max)[colon + 1L] - 1L, end_of[tree[colon]]) - local)))
  }
  len <- rep(NA_real_, N * k)
  len[owner] <- num
  len[root_slot] <- 0  # the root's own length is not a branch
  check_lengths(len, N, what)
  dim(parents) <- dim(len) <- c(N, k)
  list(parents = parents, len = len)
}

# One tree's Newick text read by ape. ape reads some quoted labels (one with
# a quote in it) as NA, with R's coercion warning; the caller refuses such a
# label by name, so that warning is not passed on.
read_tree_by_ape <- function(text) {
  withCallingHandlers(ape::read.tree(text = text), warning = function(w) {
    if (identical(conditionMessage(w), "NAs introduced by coercion")) invokeRestart("muffleWarning")
  })
}

# Trees with quoted labels, read one at a time by ape.
parse_trees_by_ape <- function(text, n, labels, tip_index, what) {
  trees <- lapply(seq_along(text), function(j) {
    tr <- tryCatch(read_tree_by_ape(paste0(text[j], ";")),
                   error = function(e) not_binary(what(j), n))
    if (is.null(tr) || !inherits(tr, "phylo")) not_binary(what(j), n)
    t <- tip_index(tr$tip.label)
    if (length(t) != n || anyNA(t) || anyDuplicated(t)) {
      stop(sprintf("%s has other tip labels than the first tree", what(j)), call. = FALSE)
    }
    tr$tip.label <- labels[t]
    tr
  })
  phylo_chunk(trees, labels, FALSE, what)
}
