# Bad input to the exported R functions, as careful and careless users pass
# it: each case is refused before anything is computed, with a message that
# names what the user wrote. The messages are matched whole.

tree3 <- ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);")
aln3 <- rbind(a = c("a", "c"), b = c("a", "g"), c = c("t", "c"))

# a small posterior sample and a sampler run to spoil
set.seed(11)
base8 <- ape::rcoal(8)
trees8 <- c(base8, ape::rcoal(8, tip.label = base8$tip.label), base8)
env3 <- model_env(tree3, aln3, mu = 1)
run3 <- tree_sampler(env3, 40, thin = 4)
with_entry <- function(x, i, name, value) {
  x[[i]][[name]] <- value
  x
}
# and a sample in the routines' format, as read_trees() gives it
sample8 <- local({
  f <- tempfile(fileext = ".trees")
  ape::write.nexus(trees8, file = f)
  on.exit(unlink(f))
  read_trees(f)
})
spoilt_sample <- function(what, i, value) {
  s <- sample8
  if (is.null(i)) s[what] <- list(value) else s[[what]][i] <- value
  s
}
spoilt <- function(what, i, value) {
  s <- run3$states
  s[[what]][i] <- value
  s
}

bad_inputs <- list(
  # path_to_root(): entries and host as the user gave them
  list(quote(path_to_root(c(0, 1e10), 2)),
       "`parents[2]` is 1e+10, not a host number in 1..2 (or below 1 for the root)"),
  list(quote(path_to_root(c(0, 1.5, 2), 3)),
       "`parents[2]` is 1.5, not a host number in 1..3 (or below 1 for the root)"),
  list(quote(path_to_root(c(0, 1), NA_integer_)),
       "`host` must be a single host number in 1..2, not NA"),
  list(quote(path_to_root(c(0, 1), 3)), "`host` must be a single host number in 1..2, not 3"),
  list(quote(path_to_root(c(0, 1), 1.5)), "`host` must be a single host number in 1..2, not 1.5"),
  list(quote(path_to_root("1", 1)), "`parents` must be a numeric vector of parent host numbers"),
  list(quote(path_to_root(c(2, 1), 1)),
       "parents: the path from host 1 never reaches a root (a cycle)"),
  # transmission samples: fractional, missing, out of range, self-infection,
  # cycles, index cases, no samples
  list(quote(infector_probabilities(cbind(c(0, 1.5, 1)))),
       "`parents[2, 1]` is 1.5, not a host of the 3 rows (or 0 for the index case)"),
  list(quote(mcc_transmission(cbind(c(0, 1.5, 1)), cbind(c(0, 1, 2)))),
       "`parents[2, 1]` is 1.5, not a host of the 3 rows (or 0 for the index case)"),
  list(quote(infector_probabilities(cbind(c(0, 1, 1), c(0, NA, 1)))),
       "`parents[2, 2]` is NA: give the infector's host number, or 0 for the index case"),
  list(quote(infector_probabilities(cbind(c(0, 1, 4)))),
       "`parents[3, 1]` is 4, not a host of the 3 rows (or 0 for the index case)"),
  list(quote(infector_probabilities(cbind(c(0, 2, 1)))),
       "`parents[2, 1]` is 2: a host cannot infect itself"),
  list(quote(infector_probabilities(cbind(c(0, 1, 1), c(0, 3, 2)))),
       "`parents[, 2]` has a cycle of infections: 3 infected 2 infected 3"),
  list(quote(mcc_transmission(cbind(c(0, 3, 4, 2)), cbind(c(0, 1, 2, 3)))),
       "`parents[, 1]` has a cycle of infections: 3 infected 2 infected 4 infected 3"),
  list(quote(infector_probabilities(cbind(c(0, 0, 1)))),
       "`parents[, 1]` has 2 index cases (hosts 1, 2); a transmission tree has exactly one"),
  list(quote(infector_probabilities(cbind(c(-1, 0, 1)))),
       "`parents[, 1]` has 2 index cases (hosts 1, 2); a transmission tree has exactly one"),
  list(quote(infector_probabilities(matrix(0, 3, 0))),
       "`parents` is a 3 x 0 matrix: it needs at least one host (row) and one sampled tree (column)"),
  list(quote(infector_probabilities(data.frame(a = 0))),
       "`parents` must be a numeric matrix: one row per host, one column per sampled tree, not an object of class data.frame"),
  list(quote(mcc_transmission(cbind(c(0, 1)), cbind(c(0, 1), c(0, 1)))),
       "`times` must be a numeric matrix of the same shape as `parents` (2 x 1)"),
  # mcc_tree(): branch lengths the conversion would take as numbers, states
  # with bad times or parents, arguments
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "edge.length", factor(trees8[[2]]$edge.length)))),
       sprintf("`trees[[2]]$edge.length` must be finite numbers, not a factor (%s, ...)",
               paste(format(trees8[[2]]$edge.length[1:3], digits = 15), collapse = ", "))),
  list(quote(mcc_tree(with_entry(unclass(trees8), 3, "edge.length", replace(trees8[[3]]$edge.length, 4, Inf)))),
       "`trees[[3]]$edge.length` must be finite numbers, not Inf"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "edge.length", c(trees8[[2]]$edge.length, 1, 2)))),
       "`trees[[2]]` has 16 branch lengths for its 14 edges"),
  list(quote(mcc_tree(spoilt("times", 2, NA))),
       "`trees$times[2, 1]` is NA; node times must be finite numbers"),
  list(quote(mcc_tree(spoilt("times", 1, -5))),
       sprintf("`trees$times[1, 1]` is -5, before the time %s of its parent (node %d): a negative branch",
               format(run3$states$times[run3$states$parents[1], 1]), run3$states$parents[1])),
  list(quote(mcc_tree(spoilt("parents", 1, NA))),
       "`trees$parents[1, 1]` is NA, not a node number in 1..5 (or 0 for the root)"),
  list(quote(mcc_tree(spoilt("parents", 1, 9L))),
       "`trees$parents[1, 1]` is 9, not a node number in 1..5 (or 0 for the root)"),
  # a sample from read_trees(), edited: what the summary would index by
  list(quote(mcc_tree(spoilt_sample("parents", 1, NA))),
       "`trees$parents[1, 1]` is NA, not the parent of node 1 in a sample from read_trees() (the root is node 9, every other node's parent an internal node numbered before it)"),
  list(quote(mcc_tree(spoilt_sample("parents", 20, 10.5))),
       "`trees$parents[5, 2]` is 10.5, not the parent of node 5 in a sample from read_trees() (the root is node 9, every other node's parent an internal node numbered before it)"),
  list(quote(mcc_tree(spoilt_sample("parents", 10, 12L))),
       "`trees$parents[10, 1]` is 12, not the parent of node 10 in a sample from read_trees() (the root is node 9, every other node's parent an internal node numbered before it)"),
  list(quote(mcc_tree(spoilt_sample("times", 2, Inf))),
       "`trees$times[2, 1]` is Inf; node depths must be finite numbers"),
  list(quote(mcc_tree(spoilt_sample("tip_times", NULL, NULL))),
       "`trees$tip_times` must be a numeric matrix of the depths of the 8 tips in each of the 3 trees, not NULL"),
  list(quote(mcc_tree(spoilt_sample("labels", NULL, letters[1:7]))),
       "`trees$parents` must be a numeric matrix of 13 rows, the nodes of trees of 7 tips, one column per tree, not a 15 x 3 integer matrix"),
  list(quote(mcc_tree(spoilt_sample("offset", NULL, NA))),
       "`trees$offset` must be the number of trees dropped before the sample, not NA"),
  list(quote(mcc_tree(trees8, heights = "max")),
       "`heights` must be one of \"keep\", \"mean\", \"median\", not \"max\""),
  list(quote(mcc_tree(trees8, burnin = 3)), "`burnin` = 3 leaves none of the 3 samples"),
  list(quote(mcc_tree(structure(list(parents = matrix(0L, 15, 0), times = matrix(0, 15, 0),
                                     labels = letters[1:8]), class = "tarnvole_states"))),
       "`trees` holds no sampled trees"),
  list(quote(mcc_tree(c(trees8, ape::collapse.singles(ape::di2multi(trees8[[2]], 0.5))))),
       "`trees[[4]]` must be rooted and binary (see ape::multi2di())"),
  list(quote(mcc_tree(c(trees8, ape::rtree(8, tip.label = base8$tip.label, rooted = FALSE)))),
       "`trees[[4]]` must be rooted and binary (see ape::multi2di())"),
  # a tree whose tips are matched by label, with node numbers that would
  # index outside the tips' map or be rounded down, and a spoilt node count
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "edge", replace(trees8[[2]]$edge, 17, 0L)))),
       "`trees[[2]]$edge[3, 2]` is 0, not a node number in 1..15"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "edge", replace(trees8[[2]]$edge, 17, 40L)))),
       "`trees[[2]]$edge[3, 2]` is 40, not a node number in 1..15"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "edge", replace(trees8[[2]]$edge, 1, 9.5)))),
       "`trees[[2]]$edge[1, 1]` is 9.5, not a node number in 1..15"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "Nnode", NULL))),
       "`trees[[2]]$Nnode` must be the number of internal nodes, not NULL"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "Nnode", 6.5))),
       "`trees[[2]]$Nnode` must be the number of internal nodes, not 6.5"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "Nnode", 1e10))),
       "`trees[[2]]$Nnode` must be the number of internal nodes, not 1e+10"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 2, "edge", cbind(trees8[[2]]$edge, 1L)))),
       "`trees[[2]]$edge` must be a two-column matrix of node numbers, not a 14 x 3 integer matrix"),
  # and where the tips are in the first tree's order
  list(quote(mcc_tree(with_entry(unclass(trees8), 3, "edge", replace(trees8[[3]]$edge, 17, Inf)))),
       "`trees[[3]]$edge[3, 2]` is Inf, not a node number in 1..15"),
  list(quote(mcc_tree(with_entry(unclass(trees8), 3, "edge",
                                 matrix(as.character(trees8[[3]]$edge), ncol = 2L)))),
       "`trees[[3]]$edge` must be a two-column matrix of node numbers, not a 14 x 2 character matrix"),
  # dated trees with a spoilt edge matrix
  list(quote(seq_loglik(with_entry(list(t = tree3), "t", "edge", replace(tree3$edge, 2, NA))$t, aln3, 1)),
       "`tree$edge[2, 1]` is NA, not a node number in 1..5"),
  list(quote(seq_loglik(with_entry(list(t = tree3), "t", "edge", as.vector(tree3$edge))$t, aln3, 1)),
       "`tree$edge` must be a two-column matrix of node numbers, not c(4, 5, 5, ...) (8 values)"),
  list(quote(tree_nodes(with_entry(list(t = tree3), "t", "edge.length", factor(tree3$edge.length))$t)),
       "`tree$edge.length` must be 4 numbers, one per edge, not a factor (0.5, 1, 1, ...)"),
  list(quote(seq_loglik(tree3, aln3[, 0, drop = FALSE], 1)),
       "`data` must hold at least one sequence and one site"),
  list(quote(seq_loglik(tree3, list(1), 1)),
       "`data` must be a DNAbin matrix, a phyDat object or a character matrix, not an object of class list"),
  # the model environment and the sampler
  list(quote(tree_sampler(list2env(list(d = env3$d, v = env3$v, p = env3$p,
                                        logLikseq = NA_real_)), 10)),
       "`env$logLikseq` must hold the log-likelihood of the tree in `env` (see update_loglik())"),
  list(quote(update_loglik(new.env(), changed = 1)), "`env$p$mu` must be a single number"),
  list(quote(update_nodes(new.env(), changed = 1)),
       "`env$d$nsamples` must hold the number of tips (see model_env())"),
  list(quote(update_nodes(env3, old_tree = 1)),
       "`old_tree` must be the tree before the change: a list with `nodeparents` and `nodetimes` of one length (the former `env$v`)"),
  list(quote(update_loglik(env3, changed = "some")),
       "`changed` must be node numbers of the tree or \"all\", not \"some\""),
  list(quote(model_env(tree3, aln3, 1, env = NULL)), "`env` must be an environment to fill, not NULL"),
  list(quote(tree_sampler(list2env(list(v = env3$v)), 10)),
       "`env` must be a model environment from model_env()"),
  # files, labels and plots
  list(quote(read_annotated_nexus("no/such.tree")), "`file` (no/such.tree) does not exist"),
  list(quote(write_annotated_nexus(mcc_tree(trees8), NA)),
       "`file` must be a file name (one string) or a connection, not NA"),
  list(quote(read_annotated_nexus(character())),
       "`file` must be a file name (one string) or a connection, not an empty character vector"),
  list(quote(plot(mcc_tree(trees8), digits = NULL)),
       "`digits` must be a whole number from 0 to 6, not NULL"),
  list(quote(plot(mcc_tree(trees8), supports = "some")),
       "`supports` must be one of \"uncertain\", \"all\", not \"some\""),
  list(quote(plot(mcc_tree(trees8), youngest = "2020")),
       "`youngest` must be NULL or one finite number (the time of the youngest tip), not \"2020\""),
  list(quote(nodes_to_phylo(1:3, c(0, 0, 0), "a")),
       "`tip.label` must be a character vector of two or more tip labels, not \"a\"")
)

test_that("bad input is refused with a message that names what was passed", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in bad_inputs) {
    msg <- tryCatch({
      eval(case[[1]])
      "no error"
    }, error = conditionMessage)
    expect_identical(msg, case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("values that were taken before are still taken", {
  # any value below 1 is the index case, and a whole double is a host
  expect_identical(path_to_root(c(0, 1, 2), 3), 3:1)
  expect_identical(path_to_root(c(-4, 1, 2), 3), 3:1)
  expect_identical(path_to_root(c(NA, 1, 2), 3), 3:1)
  p <- cbind(c(0, 1, 1), c(-1, 1, 2))
  expect_equal(unclass(infector_probabilities(p))[, "index"], c(1, 0, 0), ignore_attr = TRUE)
})
