# Peak memory of mcc_tree() against the consensus routine alone on the same
# sample, each in a fresh process: the growth of the peak resident memory
# above what the process holds once its input is loaded (the peak is reset
# through /proc/self/clear_refs first). Linux only.
#   Rscript bench/memory.R make <trees file>   # writes the inputs next to the file
#   Rscript bench/memory.R <routine|file|multiphylo> <trees file>
# routine: CCphylotree on the matrices read_trees() gives (prebuilt vectors);
# file: mcc_tree(<trees file>, heights = "median"); multiphylo: the same on
# the multiPhylo that ape::read.nexus() gives.
what <- commandArgs(TRUE)[1]
file <- commandArgs(TRUE)[2]
suppressPackageStartupMessages(library(tarnvole))
status <- function(key) {
  x <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", x)) / 1024  # MB
}
inputs <- paste0(file, c(".sample.rds", ".multiphylo.rds"))
if (what == "make") {
  s <- read_trees(file)
  saveRDS(list(parents = s$parents, times = s$times), inputs[1], compress = FALSE)
  rm(s)
  saveRDS(ape::read.nexus(file), inputs[2], compress = FALSE)
  quit()
}
x <- switch(what, routine = readRDS(inputs[1]), multiphylo = readRDS(inputs[2]), file = file)
invisible(gc())
base <- status("VmRSS")
writeLines("5", "/proc/self/clear_refs")  # the peak starts again from here
t <- system.time(res <- switch(what,
  routine = tarnvole:::CCphylotree(x$parents, x$times, c((nrow(x$parents) + 1L) %/% 2L, ncol(x$parents))),
  mcc_tree(x, heights = "median")))[["elapsed"]]
peak <- status("VmHWM")
cat(sprintf("%-10s resident with the input %7.0f MB, peak %7.0f MB, growth %7.0f MB, %.1f s\n",
            what, base, peak, peak - base, t))
