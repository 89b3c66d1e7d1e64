# Malformed input for every registered routine, each call in a child R
# process: a crash there fails the test instead of ending the session. Every
# case must end in an R error whose message names the problem; likseqenv's
# stored array must come out unchanged.
skip_if_not_installed("callr")

run_isolated <- function(expr) {
  make_env <- two_tip_env
  environment(make_env) <- globalenv()  # sent to the child on its own
  callr::r(function(expr, make_env) {
    suppressPackageStartupMessages(library(tarnvole))
    env <- make_env()
    scope <- list2env(list(env = env, big = .Machine$integer.max, R = function(name) {
      get(paste0("_tarnvole_", name), envir = asNamespace("tarnvole"))
    },
    tree = ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);"),
    aln = rbind(a = c("a", "c"), b = c("a", "g"), c = c("t", "c"))))
    # a braced case sets up first; its last expression is the call
    if (is.call(expr) && identical(expr[[1]], as.name("{"))) {
      for (k in seq_len(length(expr) - 2L) + 1L) eval(expr[[k]], scope)
      expr <- expr[[length(expr)]]
    }
    before <- env$likarray + 0
    msg <- tryCatch({
      eval(expr, scope)
      "no error"
    }, error = function(e) conditionMessage(e))
    list(message = msg, unchanged = identical(env$likarray, before))
  }, args = list(expr = expr, make_env = make_env), timeout = 120)
}

big <- .Machine$integer.max

cases <- list(
  # likseq: tipcodes, likarrayfreq, nodeparents, nodetimes, mu, nsamples
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 9L, 0L), c(1, 1, 0.5, 0), 1, 2L)),
       "nodeparents: node 3 has parent 9, outside 0..4"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L, 3L), c(1, 1, 0.5, 0), 1, 2L)),
       "exactly one root"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 1L, 4L, 0L), c(1, 1, 0.5, 0), 1, 2L)),
       "tip 1 has 1 children"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L, 0L, 6L, 5L), c(1, 1, 0.5, 0, 0, 0), 1, 2L)),
       "cycle"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L), c(1, 1, 0.5, 0), 1, 2L)),
       "nodeparents: 3 entries, fewer than the 4 of nodetimes"),
  list(quote(.Call(R("likseq"), 1:2, integer(), c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0), 1, 2L)),
       "likarrayfreq: 0 site counts"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0), 1, 0L)),
       "nsamples: the number of tips must be at least 1, got 0"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0), 1, NA_integer_)),
       "nsamples: the number of tips must be at least 1"),
  list(quote(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0), 1, big)),
       "tipcodes: 2 codes, fewer than one site"),
  # likseqenv: stored state and node vectors
  list(quote(.Call(R("likseqenv"), env, 4L, 1:2)), "resetnodes: entry 1 is 4"),
  list(quote(.Call(R("likseqenv"), env, c(3L, NA), 1:2)), "resetnodes: entry 2 is -2147483648"),
  list(quote(.Call(R("likseqenv"), env, 3L, c(1L, 1L, 2L))), "startnodes: node 1 is named twice"),
  list(quote(.Call(R("likseqenv"), env, 3L, 0:1)), "startnodes: entry 1 is 0"),
  list(quote(.Call(R("likseqenv"), env, 3L, 1L)), "resetnodes: node 3 would receive 1 arrivals, not 2"),
  list(quote(.Call(R("likseqenv"), env, integer(), 3L)), "startnodes: the likelihood parent of node 3"),
  list(quote({ env$likarray <- env$likarray[1:5]; .Call(R("likseqenv"), env, 3L, 1:2) }),
       "likarray: 5 entries, fewer than 4*F*(2n-1) = 12"),
  list(quote({ env$d$nsamples <- big; .Call(R("likseqenv"), env, 3L, 1:2) }),
       "nodetimes: 4 nodes"),
  list(quote({ env$v$nodeparents <- c(3L, 3L, 7L, 0L); .Call(R("likseqenv"), env, 3L, 1:2) }),
       "nodeparents: node 3 has parent 7"),
  # consensus routines
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 0L), c(1, 2), 3L)), "dims: 1 entries"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 0L), c(1, 2), c(0L, 1L))), "dims: n must be at least 2"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 0L), c(1, 2), c(3L, 0L))), "dims: m must be at least 1"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 0L), c(1, 2), c(3L, 4L))), "parents: 5 entries, fewer than the 20"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 0L), c(1, 2), c(big, big))), "dims:"),
  list(quote(.Call(R("CCphylotree"), c(4L, 2L, 5L, 5L, 0L), c(1, 2), c(3L, 1L))), "has the tip 2 as its parent"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 8L, 5L, 0L), c(1, 2), c(3L, 1L))), "above the node count 5"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 4L), c(1, 2), c(3L, 1L))), "cycle"),
  list(quote(.Call(R("CCphylotree"), c(4L, 4L, 5L, 5L, 0L), 1, c(3L, 1L))), "times: 1 entries"),
  list(quote(.Call(R("CCtranstree"), c(2L, 3L, 1L), c(1, 2, 3), c(3L, 1L))), "cycle"),
  list(quote(.Call(R("CCtranstree"), c(0L, 4L), c(1, 2), c(2L, 1L))), "above the node count 2"),
  list(quote(.Call(R("CCtranstree"), 0L, 1, c(1L, -1L))), "dims: m must be at least 1"),
  # path to root
  list(quote(.Call(R("ptr"), c(0L, 1L), 3L)), "host 3 is outside 1..2"),
  list(quote(.Call(R("ptr"), c(0L, 9L), 2L)), "a parent entry is 9, above the length 2"),
  list(quote(.Call(R("ptr"), c(2L, 3L, 1L), 1L)), "never reaches a root (a cycle)"),
  # an environment argument that as.environment() turns into something else
  list(quote(.Call(R("likseqenv"), c(2L, 2L), 3L, 1:2)),
       "Cannot convert object to an environment: [type=integer; target=ENVSXP]."),
  list(quote({
    registerS3method("as.environment", "notenv", function(x) 42)
    .Call(R("likseqenv"), structure(list(), class = "notenv"), 3L, 1:2)
  }), "Cannot convert object to an environment: [type=list; target=ENVSXP]."),
  # R errors raised while the routine reads or converts
  list(quote({ rm("p", envir = env)
               makeActiveBinding("p", function() stop("no parameters today"), env)
               .Call(R("likseqenv"), env, 3L, 1:2) }), "no parameters today"),
  list(quote({ rm("likarrayfreq", envir = env)
               delayedAssign("likarrayfreq", stop("a broken promise"), assign.env = env)
               .Call(R("likseqenv"), env, 3L, 1:2) }), "a broken promise"),
  list(quote(tryCatch(.Call(R("likseq"), c(1, 1e10), 1L, c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0), 1, 2L),
                      warning = function(w) stop("warned: ", conditionMessage(w)))),
       "warned: NAs introduced by coercion to integer range"),
  # a count of NA among the sites read
  list(quote(.Call(R("likseq"), 1:2, NA_integer_, c(3L, 3L, 4L, 0L), c(1, 1, 0.5, 0), 1, 2L)),
       "likarrayfreq: the count of site 1 is NA"),
  list(quote({ env$likarrayfreq <- NA; .Call(R("likseqenv"), env, 3L, 1:2) }),
       "likarrayfreq: the count of site 1 is NA"),
  # a locked environment cannot take the new "logLikseq"
  list(quote({ lockEnvironment(env); .Call(R("likseqenv"), env, 3L, 1:2) }),
       "cannot add bindings to a locked environment"),
  # R functions: cycles of pass-through nodes, branch lengths and rates
  list(quote(nodes_to_phylo(c(3L, 3L, 5L, 5L, 4L, 0L), c(1, 1, 0.5, 0.3, 0.2, 0), c("a", "b"))),
       "nodeparents: pass-through node 5 has 2 children, not 1"),
  # nodes_to_phylo() on parent vectors that once reached ape (an NA parent
  # made it ask for gigabytes and end the session)
  list(quote({ x <- tree_nodes(tree); x$nodeparents[2] <- NA
               nodes_to_phylo(x$nodeparents, x$nodetimes, c("a", "b", "c")) }),
       "`nodeparents[2]` is NA, not a node number in 1..6 (or 0 for the root)"),
  list(quote({ x <- tree_nodes(tree); x$nodeparents[2] <- 9L
               nodes_to_phylo(x$nodeparents, x$nodetimes, c("a", "b", "c")) }),
       "`nodeparents[2]` is 9, not a node number in 1..6 (or 0 for the root)"),
  list(quote({ x <- tree_nodes(tree); x$nodeparents[2] <- 1L
               nodes_to_phylo(x$nodeparents, x$nodetimes, c("a", "b", "c")) }),
       "nodeparents: tip 1 has 1 children, not 0"),
  list(quote({ x <- tree_nodes(tree); x$nodeparents[2] <- 4L
               nodes_to_phylo(x$nodeparents, x$nodetimes, c("a", "b", "c")) }),
       "nodeparents: internal node 4 has 3 children, not 2"),
  list(quote({ x <- tree_nodes(tree); x$nodetimes[1] <- 0.2
               nodes_to_phylo(x$nodeparents, x$nodetimes, c("a", "b", "c")) }),
       "`nodetimes` gives node 1 a branch of length -0.3; branch lengths must not be negative or missing"),
  list(quote({ x <- tree_nodes(tree); x$nodetimes[1] <- Inf
               nodes_to_phylo(x$nodeparents, x$nodetimes, c("a", "b", "c")) }),
       "`nodetimes[1]` is Inf; node times must be finite numbers"),
  list(quote({ env$v <- list(nodeparents = c(3L, 3L, 5L, 5L, 4L, 0L),
                             nodetimes = c(1, 1, 0.5, 0.3, 0.2, 0))
               update_loglik(env, changed = 1L) }),
       "`nodeparents` has a cycle of pass-through nodes above node 3"),
  list(quote({ tree$edge.length[2] <- -0.5; seq_loglik(tree, aln, 1) }),
       "`tree` has a branch of length -0.5 (edge 2)"),
  list(quote(seq_loglik(c(4L, 4L, 5L, 5L, 6L, 0L), aln, 1, times = c(1, 0.2, 1.5, 0.5, 0, 0))),
       "`times` gives node 2 a branch of length -0.3"),
  list(quote(model_env(tree, aln, mu = -1)), "`mu` must be a finite rate of zero or more, not -1"),
  list(quote(seq_loglik(tree, aln, mu = NA_real_)), "`mu` must be a finite rate of zero or more, not NA"),
  list(quote(seq_loglik(tree, aln, mu = Inf)), "`mu` must be a finite rate of zero or more, not Inf"),
  list(quote({ env$v$nodetimes[1] <- 0.2; update_loglik(env, changed = 1L) }),
       "`env$v$nodetimes` gives node 1 a branch of length -0.3"),
  list(quote({ env$v$nodetimes[1] <- NA; update_loglik(env, changed = 1L) }),
       "`env$v$nodetimes` gives node 1 a branch of length NA"),
  # the changed node's own branch is fine, its children's are not
  list(quote({ env$v$nodetimes[3] <- 1.25; update_loglik(env, changed = 3L) }),
       "`env$v$nodetimes` gives node 1 a branch of length -0.25"),
  list(quote({ env$p$mu <- NaN; update_loglik(env, changed = 1L) }),
       "`env$p$mu` must be a finite rate of zero or more, not NaN"),
  list(quote(tree_sampler(model_env(ape::read.tree(text = "((a:1,b:1):0.5,c:1.5);"), aln, 1), 10, thin = 0)),
       "`thin` must be a whole number of 1 or more")
)

test_that("malformed input ends in an R error that names the problem", {
  for (case in cases) {
    res <- run_isolated(case[[1]])
    expect_true(grepl(case[[2]], res$message, fixed = TRUE),
                info = paste(deparse(case[[1]]), "->", res$message))
    expect_true(res$unchanged, info = deparse(case[[1]]))
  }
})
