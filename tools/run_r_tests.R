# Runs the testthat suite against the installed package and writes the tally
# of test blocks (passed, failed, skipped) to the file given as argument.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else stdout()
res <- testthat::test_dir("tests/testthat", package = "tarnvole",
                          load_package = "installed", stop_on_failure = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
writeLines(sprintf("%d %d %d", passed, failed, skipped), out)
