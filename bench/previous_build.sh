#!/usr/bin/env bash
# This build against an earlier commit of the package on what a user calls:
# mcc_tree() on a multiPhylo (with maxCladeCred() in the same process as a
# yardstick), the consensus routine on 10,000 trees of 1,000 tips, and one
# sampler step against the routine. Each build runs in its own processes,
# the two builds alternate, rounds times; both give the same results.
# Run from the repository root, pinned to one core:
#   taskset -c 1 bench/previous_build.sh 916da3e [rounds]
# MODES="distinct" (say) runs only some of mcc, routine, step, distinct, distinct200.
set -euo pipefail
commit=${1:?give the commit to compare with}
rounds=${2:-3}
tmp=$(mktemp -d)
trap 'git worktree remove --force "$tmp/src" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
git worktree add --detach "$tmp/src" "$commit" >/dev/null 2>&1
mkdir -p "$tmp/prev" "$tmp/now"
R CMD INSTALL -l "$tmp/prev" "$tmp/src" >"$tmp/prev.log" 2>&1
R CMD INSTALL --preclean -l "$tmp/now" . >"$tmp/now.log" 2>&1
rm -f src/*.o src/*.so
TARNVOLE_BENCH_DIR=$tmp Rscript bench/previous_build.R make
for r in $(seq "$rounds"); do
  for b in prev now; do
    for what in ${MODES:-mcc routine step distinct}; do
      R_LIBS="$tmp/$b" TARNVOLE_BENCH_DIR=$tmp Rscript bench/previous_build.R "$what" |
        sed "s/^/$b ($( [ $b = prev ] && echo "$commit" || git rev-parse --short HEAD)) /"
    done
  done
done
