# An R error raised inside a routine (by R code it runs, or by a calling
# handler that exits on a warning of a conversion) must leave nothing held:
# every call below fails after the routine has taken a fresh 800 kB object,
# so a call that kept it would add 240 MB over the 300 calls.
skip_if_not_installed("callr")

# Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB
# before it can be reused, which resident memory would count as kept: the
# child runs without it.
leak_env <- function() {
  env <- callr::rcmd_safe_env()
  asan <- Sys.getenv("ASAN_OPTIONS")
  if (nzchar(asan)) env["ASAN_OPTIONS"] <- paste0(asan, ":quarantine_size_mb=0")
  env
}

test_that("erroring calls release what they hold", {
  growth <- callr::r(function() {
    suppressPackageStartupMessages(library(tarnvole))
    R <- function(name) get(paste0("_tarnvole_", name), envir = asNamespace("tarnvole"))
    rss <- function() {
      invisible(gc())
      line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    huge <- c(1e10, 2)  # coerced to integer with a warning; taken last
    calls <- list(
      active_binding = function() {
        e <- new.env()
        e$big <- runif(1e5)
        makeActiveBinding("d", function() stop("unavailable"), e)
        try(.Call(R("likseqenv"), e, 3L, 1:2), silent = TRUE)
      },
      promise = function() {
        e <- new.env()
        e$big <- runif(1e5)
        delayedAssign("d", stop("unavailable"), assign.env = e)
        try(.Call(R("likseqenv"), e, 3L, 1:2), silent = TRUE)
      },
      warning_exit = function() {
        tryCatch(.Call(R("likseq"), 1:2, 1L, c(3L, 3L, 4L, 0L), runif(1e5), 1, huge[1]),
                 warning = function(w) NULL)
      },
      warning_exit_copy = function() {
        tryCatch(.Call(R("CCphylotree"), sample.int(5L, 2e5, TRUE), runif(1e5), huge),
                 warning = function(w) NULL)
      }
    )
    vapply(calls, function(f) {
      f()
      before <- rss()
      for (i in 1:300) f()
      rss() - before
    }, numeric(1))
  }, timeout = 300, env = leak_env())
  for (k in names(growth)) {
    expect_lt(growth[[k]], 40, label = paste(k, "growth in MB"))
  }
})
