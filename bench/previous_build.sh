#!/usr/bin/env bash
# This build against an earlier commit of the package on what a user calls:
# mcc_tree() on a multiPhylo (with maxCladeCred() in the same process as a
# yardstick), the consensus routine on 10,000 trees of 1,000 tips, and one
# sampler step against the routine. Each build runs in its own processes,
# the two builds alternate, rounds times; both give the same results.
# Run from the repository root, pinned to one core:
#   taskset -c 1 bench/previous_build.sh 916da3e [rounds]
# MODES="distinct" (say) runs only some of mcc, routine, step, distinct,
# distinct200, kernels, kernels_sse2 (the last two: the likelihood kernels,
# the second with TARNVOLE_NO_AVX2=1).
set -euo pipefail
commit=${1:?give the commit to compare with}
rounds=${2:-3}
now_label="$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . || echo ' + changes')"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src" "$tmp/prev" "$tmp/now"
git archive "$commit" | tar -xf - -C "$tmp/src"
R CMD INSTALL -l "$tmp/prev" "$tmp/src" >"$tmp/prev.log" 2>&1
# this build from a copy of the checkout, so that nothing is built inside it
mkdir -p "$tmp/copy"
tar --exclude=.git -cf - . | tar -xf - -C "$tmp/copy"
R CMD INSTALL -l "$tmp/now" "$tmp/copy" >"$tmp/now.log" 2>&1
# the scripts too come from the copy, so that edits during the run do not count
cd "$tmp/copy"
R_LIBS="$tmp/now" TARNVOLE_BENCH_DIR=$tmp Rscript bench/previous_build.R make
for r in $(seq "$rounds"); do
  for b in prev now; do
    for what in ${MODES:-mcc routine step distinct}; do
      no_avx2=""
      [ "$what" = kernels_sse2 ] && no_avx2=1
      TARNVOLE_NO_AVX2=$no_avx2 R_LIBS="$tmp/$b" TARNVOLE_BENCH_DIR=$tmp \
        Rscript bench/previous_build.R "$what" |
        sed "s/^/$b ($( [ $b = prev ] && echo "$commit" || echo "$now_label")) /" |
        tee -a "$tmp/all.txt"
    done
  done
done
# the kernels' figures over the rounds: medians per build, and this build
# against the previous one round by round
Rscript bench/previous_build.R summary "$tmp/all.txt"
