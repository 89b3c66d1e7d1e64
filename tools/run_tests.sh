#!/usr/bin/env bash
# Builds and installs the package, runs the R and the C++ tests and prints,
# as the last line, the tally over both.
set -uo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
lib=${TARNVOLE_LIB:-$tmp/lib}
mkdir -p "$lib"

rm -f src/*.o src/*.so
if ! R CMD INSTALL --preclean --no-test-load -l "$lib" . >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi
rm -f src/*.o src/*.so

R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run_r_tests.R "$tmp/r.tally"
read -r rp rf rs < "$tmp/r.tally" 2>/dev/null || { rp=0; rf=1; rs=0; }

# The likelihood tests again on the two-site path, which a CPU with AVX2
# does not run by default (the C++ tests compare both paths directly)
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
  TARNVOLE_NO_AVX2=1 R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
    Rscript tools/run_r_tests.R "$tmp/r2.tally" '^(bits|likseq|likseqenv)$' 2>&1 | tail -n 1
  read -r p2 f2 s2 < "$tmp/r2.tally" 2>/dev/null || { p2=0; f2=1; s2=0; }
  rp=$((rp + p2)); rf=$((rf + f2)); rs=$((rs + s2))
fi

. tools/testlib.sh
cpp_tests "$tmp/cpp"
echo "C++ tests: $cp_ passed, $cf failed"

passed=$((rp + cp_)); failed=$((rf + cf))
echo "$passed passed, $failed failed, $rs skipped"
[ "$failed" -eq 0 ]
