# A summary edited after mcc_tree() made it no longer matches its
# annotations: print(), plot() and write_annotated_nexus() refuse it and say
# what changed. Annotation rows in another order are the same annotations.

test_that("each edit of a summary is refused with what changed", {
  set.seed(6)
  base <- ape::rcoal(6)
  trees <- c(base, ape::rcoal(6, tip.label = base$tip.label), base)
  mcc <- mcc_tree(trees, heights = "median")
  n <- 6L
  root <- n + 1L
  edit <- function(f) {
    x <- mcc
    f(x)
  }
  above <- mcc$edge[order(mcc$edge[, 2]), ]  # the edge above each node, by node
  was_len <- mcc$edge.length[order(mcc$edge[, 2])]
  cases <- list(
    doubled = list(function(x) { x$edge.length <- 2 * x$edge.length; x },
                   sprintf("its branch lengths changed (the branch above node 1 is now %s, was %s)",
                           format(2 * was_len[1], digits = 7), format(was_len[1], digits = 7))),
    compute.brlen = list(function(x) ape::compute.brlen(x, 1),
                         sprintf("its branch lengths changed (the branch above node 1 is now 1, was %s)",
                                 format(was_len[1], digits = 7))),
    node_height = list(function(x) { x$node_height[root] <- 9; x },
                       sprintf("its node heights changed ($node_height: node %d is now 9, was %s)",
                               root, format(mcc$node_height[root], digits = 7))),
    tip_labels = list(function(x) { x$tip.label[1:2] <- x$tip.label[2:1]; x },
                      sprintf("its tip labels changed (tip 1 is now \"%s\", was \"%s\")",
                              mcc$tip.label[2], mcc$tip.label[1])),
    annotation = list(function(x) { x$annotations$height_hpd_upper[root] <- 99; x },
                      sprintf("its annotations changed (`height_hpd_upper` of node %d is now 99, was %s)",
                              root, format(mcc$annotations$height_hpd_upper[root], digits = 7))),
    node_key = list(function(x) { x$annotations$node[2] <- 1L; x },
                    "its annotations no longer have one row for each node (see the `node` column)"),
    dropped_column = list(function(x) { x$annotations$time_sd <- NULL; x },
                          "its annotation columns changed (now node, posterior, height, height_median, height_hpd_lower, height_hpd_upper, time_mean)"),
    edges = list(function(x) { x$edge[1:2, 2] <- x$edge[2:1, 2]; x },
                 "its edges are no longer those that the annotations describe"),
    drop.tip = list(function(x) ape::drop.tip(x, mcc$tip.label[1]),
                    "its annotations describe 11 nodes but it has 9 (5 tips)"),
    no_annotations = list(function(x) { x$annotations <- NULL; x }, "it carries no annotations")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (k in names(cases)) {
    x <- edit(cases[[k]][[1]])
    for (what in c("print", "plot", "write")) {
      call <- switch(what, print = quote(print(x)), plot = quote(plot(x)),
                     write = quote(write_annotated_nexus(x, tempfile())))
      msg <- tryCatch({ eval(call); "no error" }, error = conditionMessage)
      expect_identical(msg, sprintf("cannot %s this maximum-clade-credibility tree: %s since mcc_tree() made it (summarise the trees again, or drop the class to use it as a plain phylo)",
                                    what, cases[[k]][[2]]), label = paste(k, what))
    }
  }
})

test_that("annotation rows in another order, or edges in another order, are no edit", {
  set.seed(6)
  base <- ape::rcoal(6)
  trees <- c(base, ape::rcoal(6, tip.label = base$tip.label), base)
  mcc <- mcc_tree(trees, heights = "median")
  shuffled <- mcc
  shuffled$annotations <- mcc$annotations[rev(seq_len(nrow(mcc$annotations))), ]
  expect_output(print(shuffled), "Maximum-clade-credibility tree")
  expect_identical(capture.output(print(shuffled)), capture.output(print(mcc)))
  expect_output(print(ape::reorder.phylo(mcc, "postorder")), "Maximum-clade-credibility")
  # plot() and the writer take each node's row by its key
  N <- nrow(mcc$annotations)
  expect_equal(tarnvole:::annotations_by_node(shuffled$annotations, N), mcc$annotations,
               ignore_attr = "row.names")
  grDevices::pdf(NULL)
  expect_identical(plot(shuffled), shuffled)
  grDevices::dev.off()
  f1 <- tempfile(); f2 <- tempfile()
  write_annotated_nexus(mcc, f1)
  write_annotated_nexus(shuffled, f2)
  expect_identical(readLines(f1), readLines(f2))
})

test_that("the host annotations of a fit's summary are checked like the others", {
  sim <- simulate_outbreak(4, sites = 200, mu = 1e-3, slope = 1, R = 1, seed = 2)
  fit <- infer_outbreak(sim$data$sequences, sim$data$times, generation = c(shape = 4, mean = 10),
                        sampling = c(shape = 3, mean = 6), iterations = 40, burnin = 10, seed = 1,
                        progress = FALSE)
  mcc <- mcc_tree(fit)
  root <- length(mcc$tip.label) + 1L
  a <- mcc$annotations
  other <- setdiff(fit$hosts, a$host[root])[1L]
  cases <- list(
    host = list(function(x) { x$annotations$host[root] <- other; x },
                sprintf("its annotations changed (`host` of node %d is now %s, was %s)", root, other,
                        a$host[root])),
    host_posterior = list(function(x) { x$annotations$host_posterior[root] <- 0.5; x },
                          sprintf("its annotations changed (`host_posterior` of node %d is now 0.5, was %s)",
                                  root, format(a$host_posterior[root], digits = 7))),
    no_host = list(function(x) { x$annotations$host <- NULL; x },
                   "its annotation columns changed (now node, posterior, height, height_median, height_hpd_lower, height_hpd_upper, time_mean, time_sd, host_posterior)")
  )
  for (k in names(cases)) {
    x <- cases[[k]][[1]](mcc)
    msg <- tryCatch({ write_annotated_nexus(x, tempfile()); "no error" }, error = conditionMessage)
    expect_identical(msg, sprintf("cannot write this maximum-clade-credibility tree: %s since mcc_tree() made it (summarise the trees again, or drop the class to use it as a plain phylo)",
                                  cases[[k]][[2]]), label = k)
  }
  # rows in another order are the same annotations, hosts included
  shuffled <- mcc
  shuffled$annotations <- a[rev(seq_len(nrow(a))), ]
  f1 <- tempfile(); f2 <- tempfile()
  on.exit(unlink(c(f1, f2)))
  write_annotated_nexus(mcc, f1)
  write_annotated_nexus(shuffled, f2)
  expect_identical(readLines(f1), readLines(f2))
  expect_true(any(grepl("host_posterior=", readLines(f1), fixed = TRUE)))
})
