#!/usr/bin/env bash
# Builds the package and the C++ unit tests, in a copy of the checkout, with
# flags that let the compiler fuse multiply-adds (-O2 -march=haswell, as a
# user's ~/.R/Makevars may set), then runs the tests that pin results to the
# bit: the literal likelihood walk, the full and incremental likelihood, the
# consensus formulas. Prints a line per pass and the tally over both as its
# last line. Skipped, and says so, on a CPU that lacks what -march=haswell
# uses (FMA among it), where such a build could not run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"
for f in fma avx2 bmi1 bmi2 movbe f16c; do
  if ! grep -qw "$f" /proc/cpuinfo 2>/dev/null; then
    echo "contracting-flags pass: skipped, this CPU has no ${f^^}, which a -march=haswell build uses"
    echo "0 passed, 0 failed, 0 skipped"
    exit 0
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
FLAGS="-O2 -march=haswell"
copy_checkout "$tmp"
install_copy "$tmp" "$FLAGS"
grep -q -- "-march=haswell" "$tmp/install.log" || { echo "the flags did not reach the build"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }
cd "$tmp/tarnvole"
rp=0; rf=0; rs=0
R_LIBS="$tmp/lib${R_LIBS:+:$R_LIBS}" \
  r_tests "contracting-flags R tests" "$tmp/r.tally" '^(bits|likseq|likseqenv|consensus)$'

cpp_tests "$tmp/cpp" "$FLAGS" "contracting-flags C++ tests"
echo "$((rp + cp_)) passed, $((rf + cf)) failed, $((rs + cs)) skipped"
[ $((rf + cf)) -eq 0 ]
