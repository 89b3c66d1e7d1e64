#!/usr/bin/env bash
# Builds the package and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (halting on the first report), runs the R test
# suite with the sanitizer runtime preloaded into R, then the C++ tests, and
# prints the tally over both as its last line.
set -uo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
SAN="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
. tools/testlib.sh
install_with_flags "$tmp" "-g -O1 $SAN" "$SAN"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
LD_PRELOAD="$asan $ubsan" R_LIBS="$tmp/lib${R_LIBS:+:$R_LIBS}" \
  Rscript tools/run_r_tests.R "$tmp/r.tally" 2>&1 | tee "$tmp/r.log" | tail -n 5
# what failed, in full
grep -E -A15 "^(Failure|Error) \(" "$tmp/r.log" | head -n 80
read -r rp rf rs < "$tmp/r.tally" 2>/dev/null || { rp=0; rf=1; rs=0; }
if grep -q -E "ERROR: AddressSanitizer|runtime error:" "$tmp/r.log"; then
  grep -E -A20 "ERROR: AddressSanitizer|runtime error:" "$tmp/r.log" | head -n 40
  rf=$((rf + 1))
fi

cpp_tests "$tmp/cpp" "-g -O1 $SAN"
echo "sanitized R tests: $rp passed, $rf failed; sanitized C++ tests: $cp_ passed, $cf failed"
echo "$((rp + cp_)) passed, $((rf + cf)) failed, $rs skipped"
[ $((rf + cf)) -eq 0 ]
