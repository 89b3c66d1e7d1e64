#!/usr/bin/env bash
# Rounds of bench/memory.R on one trees file: in each round the routine on
# prebuilt vectors, mcc_tree() from the file and from the multiPhylo, each
# in a fresh process, one after another; then each one's median growth and
# range, and mcc_tree()'s growth over the routine's. Inputs are made first
# (`bench/memory.R make`) unless they exist. Run from the repository root:
#   taskset -c 6 bench/memory.sh <trees file> [rounds]
set -euo pipefail
file=${1:?give the trees file}
rounds=${2:-3}
[ -f "$file.sample.rds" ] && [ -f "$file.multiphylo.rds" ] || Rscript bench/memory.R make "$file"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for r in $(seq "$rounds"); do
  for what in routine file multiphylo; do
    Rscript bench/memory.R "$what" "$file" | tee -a "$out"
  done
done
Rscript -e '
x <- readLines(commandArgs(TRUE)[1])
what <- sub(" .*", "", x)
g <- as.numeric(sub(".*growth *([0-9.]+) MB.*", "\\1", x))
r <- g[what == "routine"]
for (w in c("routine", "file", "multiphylo")) {
  v <- g[what == w]
  cat(sprintf("%-10s growth median %4.0f MB (%.0f-%.0f); over the routine, round by round: %s\n", w,
              median(v), min(v), max(v), if (w == "routine") "-" else
              sprintf("%.2f (%.2f-%.2f)", median(v / r), min(v / r), max(v / r))))
}' "$out"
