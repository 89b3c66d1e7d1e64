# A tour of tarnvole's routines.
library(tarnvole)

cat("== Path to root in a transmission tree ==\n")
parents <- c(0, 1, 1, 2, 4, 3)
for (h in seq_along(parents)) {
  cat(sprintf("host %d: %s\n", h, paste(path_to_root(parents, h), collapse = " -> ")))
}

cat("\n== Random earlier times below reference times ==\n")
set.seed(2026)
ref <- c(0, 10, 9, 12, 11.5)
cat("reference times:", ref[-1], "\n")
cat("drawn times:    ", format(draw_earlier_times(ref), digits = 4), "\n")
