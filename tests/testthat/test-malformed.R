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
    }))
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
  }, args = list(expr = expr, make_env = make_env))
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
  list(quote(.Call(R("ptr"), c(2L, 3L, 1L), 1L)), "never reaches a root (a cycle)")
)

test_that("malformed input ends in an R error that names the problem", {
  for (case in cases) {
    res <- run_isolated(case[[1]])
    expect_true(grepl(case[[2]], res$message, fixed = TRUE),
                info = paste(deparse(case[[1]]), "->", res$message))
    expect_true(res$unchanged, info = deparse(case[[1]]))
  }
})
