#!/usr/bin/env bash
# Builds the package and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (halting on the first report), in a copy of the
# checkout; runs the R test suite with the sanitizer runtime preloaded into
# R, then the C++ tests, and prints a line per pass and the tally over both
# as its last line.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
SAN="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
copy_checkout "$tmp"
install_copy "$tmp" "-g -O1 $SAN" "$SAN"
cd "$tmp/tarnvole"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
rp=0; rf=0; rs=0
R_PRELOAD="$asan $ubsan" R_LIBS="$tmp/lib${R_LIBS:+:$R_LIBS}" r_tests "sanitized R tests" "$tmp/r.tally"
if grep -q -E "ERROR: AddressSanitizer|runtime error:" "$tmp/r.tally.log"; then
  grep -E -A20 "ERROR: AddressSanitizer|runtime error:" "$tmp/r.tally.log" | head -n 40
  echo "sanitized R tests: a sanitizer report (counted as one more failure)"
  rf=$((rf + 1))
fi

cpp_tests "$tmp/cpp" "-g -O1 $SAN" "sanitized C++ tests"
echo "$((rp + cp_)) passed, $((rf + cf)) failed, $((rs + cs)) skipped"
[ $((rf + cf)) -eq 0 ]
