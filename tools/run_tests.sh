#!/usr/bin/env bash
# Builds and installs the package from a copy of the checkout, runs the R
# tests (and the likelihood tests again on the two-site path where the CPU
# would otherwise take the four-site one) and the C++ tests there, prints a
# line per pass and, as the last line, the tally over all of them.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy_checkout "$tmp"
install_copy "$tmp"
cd "$tmp/tarnvole"
lib=$tmp/lib
rp=0; rf=0; rs=0

R_LIBS="$lib${R_LIBS:+:$R_LIBS}" r_tests "R tests" "$tmp/r.tally"

# The likelihood tests again on the two-site path, which a CPU with AVX2
# does not run by default (the C++ tests compare every path directly)
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
  TARNVOLE_NO_AVX2=1 R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
    r_tests "R likelihood tests on the two-site path" "$tmp/r2.tally" '^(bits|likseq|likseqenv)$'
else
  echo "R likelihood tests on the two-site path: skipped, no AVX2 on this CPU (the pass above ran that path)"
fi

cpp_tests "$tmp/cpp"

passed=$((rp + cp_)); failed=$((rf + cf)); skipped=$((rs + cs))
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
