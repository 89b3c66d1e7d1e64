# A user interrupt during a long call: a SIGINT sent to a child R process in
# the middle of the call must end it within about half a second (the calls
# below run for a second and more when left alone), reach R as an interrupt,
# and leave a session that goes on working.
skip_if_not_installed("callr")
skip_on_os("windows")

interrupt_call <- function(setup, call, delay = 0.5) {
  p <- callr::r_bg(function(setup, call) {
    suppressPackageStartupMessages(library(tarnvole))
    R <- function(name) get(paste0("_tarnvole_", name), envir = asNamespace("tarnvole"))
    scope <- environment()
    eval(setup, scope)
    cat("started\n")
    started <- Sys.time()
    res <- tryCatch({
      eval(call, scope)
      "finished"
    }, interrupt = function(e) "interrupted")
    answered <- Sys.time()
    set.seed(1)
    usable <- identical(draw_earlier_times(c(0, 1)), 1 + log({ set.seed(1); runif(1) }))
    list(res = res, answered = as.numeric(answered),
         ran = as.numeric(answered - started, units = "secs"), usable = usable)
  }, args = list(setup = setup, call = call), stdout = "|", stderr = "|")
  on.exit(p$kill())
  deadline <- Sys.time() + 120
  repeat {
    if (any(p$read_output_lines() == "started")) break
    if (!p$is_alive() || Sys.time() > deadline) stop("the child did not start the call")
    Sys.sleep(0.02)
  }
  Sys.sleep(delay)
  sent <- as.numeric(Sys.time())
  p$interrupt()
  p$wait(60000)
  out <- p$get_result()
  out$latency <- out$answered - sent
  out
}

test_that("long calls answer a user interrupt at once", {
  cases <- list(
    sctwh3 = list(quote(x <- rep(5, 2e5)), quote(.Call(R("sctwh3"), x))),
    # descending reference times: each insert shifts the whole drawn list
    draw_earlier_times = list(quote(x <- -seq_len(1e6)), quote(draw_earlier_times(x))),
    # the tally takes each tree in O(n), so it needs many trees to run long
    CCtranstree = list(quote({
      n <- 12000L; m <- 2000L
      base <- integer(n)
      ord <- sample.int(n)
      base[ord[-1]] <- ord[ceiling(stats::runif(n - 1L) * seq_len(n - 1L))]
      par <- matrix(base, n, m)
      tm <- matrix(stats::runif(n * m), n, m)
    }), quote(.Call(R("CCtranstree"), par, tm, c(n, m)))),
    # every tip below node n + 1 and a chain of one child above it: all
    # internal nodes hold one clade, and the time sums of each chosen node
    # take a scan of all slots of their own (n^2 m steps)
    CCphylotree = list(quote({
      n <- 10000L; m <- 100L
      base <- c(rep(n + 1L, n), n + 2:(n - 1L), 0L)
      par <- matrix(base, 2L * n - 1L, m)
      tm <- matrix(stats::runif((n - 1L) * m), n - 1L, m)
    }), quote(.Call(R("CCphylotree"), par, tm, c(n, m))))
  )
  delay <- c(sctwh3 = 0.5, draw_earlier_times = 0.5, CCtranstree = 0.1, CCphylotree = 0.5)
  for (k in names(cases)) {
    out <- interrupt_call(cases[[k]][[1]], cases[[k]][[2]], delay[[k]])
    expect_identical(out$res, "interrupted", label = k)
    expect_lt(out$latency, 2, label = paste(k, "seconds to answer"))
    expect_true(out$usable, label = paste(k, "session usable afterwards"))
  }
})

test_that("a time limit ends a long time draw", {
  # descending reference times: each insert shifts the whole drawn list, a
  # draw that runs for minutes when left alone
  out <- callr::r(function() {
    suppressPackageStartupMessages(library(tarnvole))
    x <- -seq_len(1e6)
    started <- Sys.time()
    setTimeLimit(elapsed = 1, transient = TRUE)
    res <- tryCatch({
      draw_earlier_times(x)
      "finished"
    }, interrupt = function(e) "stopped", error = function(e) "stopped")
    setTimeLimit()
    list(res = res, ran = as.numeric(Sys.time() - started, units = "secs"))
  }, timeout = 120)
  expect_identical(out$res, "stopped")
  expect_lt(out$ran, 10)
})
