# Sourced by the test scripts.
#
# install_with_flags DIR CXXFLAGS [LDFLAGS]: installs the package into DIR/lib
# built with those flags (through a user Makevars in DIR); on failure prints
# the log and the tally line of one failure and exits.
install_with_flags() {
  local dir=$1 flags=$2 ldflags=${3:-}
  printf 'CXXFLAGS = %s\nCXX11FLAGS = %s\nCXX14FLAGS = %s\n' "$flags" "$flags" "$flags" \
    > "$dir/Makevars"
  [ -n "$ldflags" ] && printf 'LDFLAGS = %s\n' "$ldflags" >> "$dir/Makevars"
  mkdir -p "$dir/lib"
  rm -f src/*.o src/*.so
  if ! R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --preclean --no-test-load -l "$dir/lib" . \
       >"$dir/install.log" 2>&1; then
    cat "$dir/install.log"; echo "0 passed, 1 failed"; exit 1
  fi
  rm -f src/*.o src/*.so
}

# cpp_tests BUILD_DIR [CXXFLAGS]: builds and runs the C++ unit tests and sets
# cp_ (passed) and cf (failed); a build failure or a crash counts as failed.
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
