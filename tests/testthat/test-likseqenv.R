likseqenv <- function(...) call_routine("likseqenv", ...)

snapshot <- function(env) {
  lapply(mget(ls(env, all.names = TRUE), envir = env), function(x) x)
}

test_that("a rebuild of the two-tip model gives the known value", {
  env <- two_tip_env()
  ll <- likseqenv(env, 3L, 1:2)
  expect_equal(ll, log(0.25 * 0.25 * (1 - exp(-1))), tolerance = 1e-14)
  expect_identical(env$logLikseq, ll)
  # a change of tip 2's time, then resetnodes 3 and startnodes 1, 2
  env$v$nodetimes[2] <- 1.7
  ll <- likseqenv(env, 3L, 1:2)
  expect_identical(ll, call_routine("likseq", c(1L, 2L), 1L, env$v$nodeparents,
                                    env$v$nodetimes, 1, 2L))
})

test_that("a full rebuild is identical to the whole-tree likelihood", {
  skip_if_not_installed("phangorn")
  set.seed(31)
  for (n in c(2, 3, 17, 80)) {
    tr <- random_lik_tree(n, extra = 4)
    aln <- random_alignment(tr$phylo, 40, 0.8, ambiguous = 0.05)
    env <- model_env(tr$nodeparents, aln, 0.8, times = tr$nodetimes)
    expect_identical(env$logLikseq, lik_of_env(env), info = paste("n =", n))
    # every internal node named, in a shuffled order
    internal <- seq_len(n - 1) + n
    internal <- internal[sample.int(length(internal))]
    expect_identical(likseqenv(env, internal, seq_len(n)), lik_of_env(env))
  }
})

test_that("random incremental updates match a fresh evaluation exactly", {
  skip_if_not_installed("phangorn")
  set.seed(77)
  tr <- random_lik_tree(40, extra = 6)
  aln <- random_alignment(tr$phylo, 60, 1.3, ambiguous = 0.05)
  env <- model_env(tr$nodeparents, aln, 1.3, times = tr$nodetimes)
  n <- 40L
  L <- 2L * n - 1L
  for (step in 1:60) {
    old <- env$v
    N <- length(old$nodetimes)
    move <- sample(c("time", "spr", "time_changed"), 1)
    if (move != "spr") {
      # move a non-root node's time within its parent and children
      k <- sample(setdiff(seq_len(N), which(old$nodeparents == 0L)), 1)
      lo <- old$nodetimes[old$nodeparents[k]]
      kids <- which(old$nodeparents == k)
      hi <- if (length(kids)) min(old$nodetimes[kids]) else lo + 1
      env$v$nodetimes[k] <- lo + runif(1) * (hi - lo)
      if (move == "time") {
        ll <- update_loglik(env, old_tree = old)
      } else {
        ll <- update_loglik(env, changed = k)
      }
    } else {
      # prune a node with its parent and regraft it on another branch
      env$v <- tarnvole:::propose_spr(old, n)$v
      ll <- update_loglik(env, old_tree = old)
    }
    expect_identical(ll, lik_of_env(env), info = paste("step", step, move))
    expect_identical(env$logLikseq, ll)
  }
})

test_that("one changed node gives the nodes of the general reading", {
  set.seed(8)
  tr <- ape::rcoal(30)
  env <- model_env(tr, random_alignment(tr, 20, 1), mu = 1)
  # double parents take the general reading
  general <- new.env()
  general$d <- env$d
  general$v <- env$v
  general$v$nodeparents <- as.double(env$v$nodeparents)
  for (k in seq_along(env$v$nodeparents)) {
    expect_identical(update_nodes(env, changed = k), update_nodes(general, changed = k),
                     info = paste("node", k))
  }
  expect_identical(update_nodes(env, changed = 7.9), update_nodes(general, changed = 7))
  # a branch the change made negative is refused by name
  env$v$nodetimes[5] <- env$v$nodetimes[env$v$nodeparents[5]] - 0.1
  expect_error(update_loglik(env, changed = 5),
               "`env$v$nodetimes` gives node 5 a branch of length -0.1", fixed = TRUE)
})

test_that("both vectors empty bring a stale logLikseq in line", {
  env <- two_tip_env()
  likseqenv(env, 3L, 1:2)
  want <- env$logLikseq
  env$logLikseq <- 12345
  expect_identical(likseqenv(env, integer(), integer()), want)
  expect_identical(env$logLikseq, want)
  # one tip: the result comes from the tip's block
  one <- new.env()
  one$d <- list(nsamples = 1L)
  one$v <- list(nodeparents = c(2L, 0L), nodetimes = c(1, 0))
  one$p <- list(mu = 1, obs = 0L)
  one$likarray <- c(1, 0, 0, 0, 1, 1, 1, 1)
  one$likarrayfreq <- c(3L, 2L)
  expect_identical(likseqenv(one, integer(), integer()), 3 * log(0.25))
})

test_that("the stored array is updated in place, without a copy", {
  env <- two_tip_env()
  shared <- env$likarray
  addr <- tracemem(env$likarray)
  untracemem(env$likarray)
  likseqenv(env, 3L, 1:2)
  expect_identical(tracemem(env$likarray), addr)
  untracemem(env$likarray)
  expect_identical(shared, env$likarray)  # the other reference sees it too
  expect_false(all(env$likarray[, , 3] == 1))
})

test_that("an integer likarray is converted and the original left alone", {
  env <- two_tip_env()
  orig <- as.integer(env$likarray)
  env$likarray <- orig
  ll <- likseqenv(env, 3L, 1:2)
  expect_type(env$likarray, "double")
  expect_identical(orig, c(1L, 0L, 0L, 0L, 0L, 1L, 0L, 0L, 1L, 1L, 1L, 1L))
  expect_equal(ll, log(0.25 * 0.25 * (1 - exp(-1))), tolerance = 1e-14)
})

test_that("model-environment reads fail in order with their messages", {
  nc <- "Not compatible with requested type: [type=%s; target=%s]."
  cases <- list(
    list(function(e) rm("likarray", envir = e), sprintf(nc, "NULL", "double")),
    list(function(e) e$likarray <- "x", sprintf(nc, "character", "double")),
    list(function(e) rm("likarrayfreq", envir = e), sprintf(nc, "NULL", "integer")),
    list(function(e) e$v$nodetimes <- NULL, "Index out of bounds: [index='nodetimes']."),
    list(function(e) e$v$nodeparents <- list(1), sprintf(nc, "list", "integer")),
    list(function(e) e$v <- unname(e$v), "Object was created without names."),
    list(function(e) rm("v", envir = e), "Object was created without names."),
    list(function(e) { rm("d", envir = e); e$p$mu <- NULL }, "Index out of bounds: [index='mu']."),
    list(function(e) names(e$p)[1] <- "Mu", "Index out of bounds: [index='mu']."),
    list(function(e) e$p$mu <- c(1, 2), "Expecting a single value: [extent=2]."),
    list(function(e) e$p$mu <- "1", sprintf(nc, "character", "double")),
    list(function(e) e$p$obs <- NULL, "Index out of bounds: [index='obs']."),
    list(function(e) e$p$obs <- integer(), "Expecting a single value: [extent=0]."),
    list(function(e) e$d$nsamples <- c(5, 6), "Expecting a single value: [extent=2]."),
    list(function(e) rm("d", envir = e), "Object was created without names."),
    list(function(e) e$p <- quote(f(x)), "Could not convert using R function: as.list.")
  )
  for (case in cases) {
    env <- two_tip_env()
    case[[1]](env)
    before <- snapshot(env)
    err <- tryCatch(likseqenv(env, 3L, 1:2), error = function(e) e)
    expect_s3_class(err, "C++Error")
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(snapshot(env), before)
  }
})

test_that("reads convert types and look in the frame only, forcing promises", {
  env <- two_tip_env()
  env$d$nsamples <- 2       # double, read as 2L
  env$p$mu <- 1L            # integer, read as 1.0
  env$p <- c(env$p, list(mu = 99))  # a second "mu": the first one counts
  want <- log(0.25 * 0.25 * (1 - exp(-1)))
  expect_equal(likseqenv(env, 3L, 1:2), want, tolerance = 1e-14)

  parent <- two_tip_env()
  child <- new.env(parent = parent)
  err <- tryCatch(likseqenv(child, 3L, 1:2), error = function(e) e)
  expect_identical(conditionMessage(err),
                   "Not compatible with requested type: [type=NULL; target=double].")

  env <- two_tip_env()
  arr <- env$likarray
  rm("likarray", envir = env)
  delayedAssign("likarray", arr + 0, assign.env = env)
  expect_equal(likseqenv(env, 3L, 1:2), want, tolerance = 1e-14)
})

test_that("an environment argument that names nothing fails to convert", {
  err <- tryCatch(likseqenv("no_such_environment_anywhere", 3L, 1:2),
                  error = function(e) e)
  expect_identical(conditionMessage(err),
                   "Cannot convert object to an environment: [type=character; target=ENVSXP].",
                   info = rcpp_info())
})

test_that("locked bindings fail at write-back, after the update", {
  env <- two_tip_env()
  lockBinding("likarray", env)
  err <- tryCatch(likseqenv(env, 3L, 1:2), error = function(e) e)
  expect_identical(conditionMessage(err), "Binding is locked: likarray.")
  expect_s3_class(err, "Rcpp::binding_is_locked")
  expect_false(all(env$likarray[, , 3] == 1))  # already updated
  expect_false(exists("logLikseq", envir = env, inherits = FALSE))

  env <- two_tip_env()
  env$logLikseq <- 0
  lockBinding("logLikseq", env)
  err <- tryCatch(likseqenv(env, 3L, 1:2), error = function(e) e)
  expect_identical(conditionMessage(err), "Binding is locked: logLikseq.")
  expect_identical(env$logLikseq, 0)
  expect_false(all(env$likarray[, , 3] == 1))
})

test_that("node vectors that break the contract are rejected before any change", {
  # four tips: ((1,2)5,(3,4)6)7, root 8
  mk <- function() {
    env <- new.env()
    env$d <- list(nsamples = 4L)
    env$v <- list(nodeparents = c(5L, 5L, 6L, 6L, 7L, 7L, 8L, 0L),
                  nodetimes = c(2, 2, 2, 2, 1, 1, 0, 0))
    env$p <- list(mu = 1, obs = 1L)
    env$likarray <- array(c(diag(4), rep(1, 12)), c(4, 1, 7))
    env$likarrayfreq <- 1L
    env
  }
  cases <- list(
    list(4L, 1:2, "resetnodes: entry 1 is 4, not an internal node (5..7)"),
    list(8L, 1:2, "resetnodes: entry 1 is 8, not an internal node (5..7)"),
    list(c(5L, NA), 1:2, "resetnodes: entry 2 is -2147483648"),
    list(5:7, c(1:4, 0L), "startnodes: entry 5 is 0, not a likelihood node (1..7)"),
    list(5:7, c(1:4, 8L), "startnodes: entry 5 is 8, not a likelihood node (1..7)"),
    list(5:7, c(1:4, 5L), "startnodes: node 5 is also in resetnodes"),
    list(5:7, c(1:4, 1L), "startnodes: node 1 is named twice"),
    list(5L, 1:2, "resetnodes: not closed upwards: node 5 is named but its likelihood parent 7 is not"),
    list(c(5L, 7L), c(1:3), "startnodes: the likelihood parent of node 3 is not in resetnodes"),
    list(c(5L, 7L), c(1:2, 6L, 6L), "startnodes: node 6 is named twice"),
    list(c(5L, 7L), 1:2, "resetnodes: node 7 would receive 1 arrivals, not 2"),
    list(integer(), 7L, "startnodes: the likelihood parent of node 7 is not in resetnodes"),
    list(5:7, 1:3, "resetnodes: node 6 would receive 1 arrivals, not 2")
  )
  for (case in cases) {
    env <- mk()
    before <- env$likarray + 0
    expect_error(likseqenv(env, case[[1]], case[[2]]), case[[3]], fixed = TRUE)
    expect_identical(env$likarray, before)
  }
  # accepted: repeated reset entries, and the closed set with its children
  env <- mk()
  ll <- likseqenv(env, c(7L, 5L, 6L, 5L), 1:4)
  expect_identical(ll, call_routine("likseq", 1:4, 1L, env$v$nodeparents,
                                    env$v$nodetimes, 1, 4L))
  expect_identical(likseqenv(env, c(5L, 7L), c(1:2, 6L)), ll)
})

test_that("validation failures of the stored state leave likarray unchanged", {
  cases <- list(
    list(function(e) e$likarray <- e$likarray[1:11],
         "likarray: 11 entries, fewer than 4*F*(2n-1) = 12"),
    list(function(e) e$likarrayfreq <- integer(), "likarrayfreq: no site (length 0)"),
    list(function(e) e$d$nsamples <- 0L, "nsamples: the number of tips must be at least 1, got 0"),
    list(function(e) e$v$nodeparents <- c(3L, 3L, 9L, 0L), "nodeparents: node 3 has parent 9, outside 0..4"),
    list(function(e) e$v$nodeparents <- c(3L, 3L, 4L), "nodeparents: 3 entries, fewer than the 4 of nodetimes")
  )
  for (case in cases) {
    env <- two_tip_env()
    case[[1]](env)
    before <- env$likarray + 0
    expect_error(likseqenv(env, 3L, 1:2), case[[2]], fixed = TRUE)
    expect_identical(env$likarray, before)
  }
})
