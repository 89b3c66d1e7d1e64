#!/bin/sh
# The README quick start as a newcomer runs it: a fresh clone of this
# checkout's HEAD, the package installed into an empty library, the quick
# start's R code taken from README.md and run by Rscript on one core.
# Usage, from the repository root: bench/quickstart.sh [core] > bench/results/quickstart.txt
set -e
core=${1:-0}
repo=$(git rev-parse --show-toplevel)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git clone -q "$repo" "$tmp/src"
mkdir "$tmp/lib"
R CMD INSTALL -l "$tmp/lib" "$tmp/src" > "$tmp/install.log" 2>&1
# the first R block after the "Quick start" heading, without its output lines
awk '/^## Quick start/ {q = 1} q && /^```r/ {c = 1; next} c && /^```/ {exit} c && !/^#>/ {print}' \
  "$tmp/src/README.md" > "$tmp/quickstart.R"
echo "# README quick start as a newcomer runs it: fresh clone of $(git -C "$repo" rev-parse --short HEAD), installed into an empty library, run with Rscript pinned to core $core, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
cd "$tmp"
R_LIBS="$tmp/lib" /usr/bin/time -p taskset -c "$core" Rscript quickstart.R 2>&1
