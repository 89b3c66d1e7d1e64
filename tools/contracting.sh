#!/usr/bin/env bash
# Builds the package and the C++ unit tests with flags that let the compiler
# fuse multiply-adds (-O2 -march=haswell, as a user's ~/.R/Makevars may set),
# then runs the tests that pin results to the bit: the literal likelihood
# walk, the full and incremental likelihood, the consensus formulas. Prints
# the tally over both as its last line. Skipped (0 passed, 0 failed) on a CPU
# without FMA, where such a build could not run.
set -uo pipefail
cd "$(dirname "$0")/.."
if ! grep -qw fma /proc/cpuinfo 2>/dev/null; then
  echo "no FMA on this CPU: contracting-flags pass skipped"
  echo "0 passed, 0 failed, 0 skipped"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
FLAGS="-O2 -march=haswell"
. tools/testlib.sh
install_with_flags "$tmp" "$FLAGS"
grep -q -- "-march=haswell" "$tmp/install.log" || { echo "the flags did not reach the build"; echo "0 passed, 1 failed"; exit 1; }
R_LIBS="$tmp/lib${R_LIBS:+:$R_LIBS}" \
  Rscript tools/run_r_tests.R "$tmp/r.tally" '^(bits|likseq|likseqenv|consensus)$' 2>&1 | tail -n 3
read -r rp rf rs < "$tmp/r.tally" 2>/dev/null || { rp=0; rf=1; rs=0; }

cpp_tests "$tmp/cpp" "$FLAGS"
echo "contracting-flags R tests: $rp passed, $rf failed; C++ tests: $cp_ passed, $cf failed"
echo "$((rp + cp_)) passed, $((rf + cf)) failed, $rs skipped"
[ $((rf + cf)) -eq 0 ]
