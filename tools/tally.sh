# Sourced by the test scripts: builds and runs the C++ unit tests and counts
# them. cpp_tests BUILD_DIR [CXXFLAGS] sets cp_ (passed) and cf (failed); a
# build failure or a crash counts as failed.
cpp_tests() {
  local build=$1 flags=${2:-} log=$1.log total
  cp_=0; cf=0
  if ! make -s -C tests/cpp BUILD="$build" ${flags:+CXXFLAGS="$flags"} >"$log.build" 2>&1; then
    cat "$log.build"; cf=1; return
  fi
  "$build/unit_tests" --gtest_brief=1 >"$log" 2>&1
  tail -n 3 "$log"
  cp_=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)
  cf=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)
  total=$(sed -n 's/^\[==========\] \([0-9]*\) test.*ran.*/\1/p' "$log" | tail -n 1)
  cp_=${cp_:-0}; cf=${cf:-0}; total=${total:-0}
  # a crash leaves no summary: count what did not report as passed
  [ $((cp_ + cf)) -lt "$total" ] && cf=$((total - cp_))
  [ "$total" -eq 0 ] && cf=$((cf + 1))
  return 0
}
