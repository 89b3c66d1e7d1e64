# Runs the testthat suite against the installed package and writes the tally
# of test blocks (passed, failed, skipped) to the file given as the first
# argument. A second argument keeps only the test files whose name (without
# "test-" and ".R") matches that regular expression.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else stdout()
filter <- if (length(args) > 1L) args[[2]] else NULL
res <- testthat::test_dir("tests/testthat", package = "tarnvole", filter = filter,
                          load_package = "installed", stop_on_failure = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
writeLines(sprintf("%d %d %d", passed, failed, skipped), out)
