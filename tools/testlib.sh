# Sourced by the test scripts (run_tests.sh, sanitize.sh, contracting.sh).
#
# Every build happens in a copy of the checkout under a temporary directory,
# so the checkout itself is never built in or cleaned: two runs at once in
# one clone do not meet.

# copy_checkout DIR: copies the working tree (uncommitted edits included,
# without .git and build products) to DIR/tarnvole.
copy_checkout() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$1/tarnvole"
  tar -C "$root" --exclude-vcs --exclude='*.o' --exclude='*.so' --exclude='*.tar.gz' \
      --exclude='./tests/cpp/build' --exclude='./tests/fuzz/build' --exclude='./*.Rcheck' \
      -cf - . | tar -xf - -C "$1/tarnvole"
}

# install_copy DIR [CXXFLAGS [LDFLAGS]]: installs the package from DIR/tarnvole
# into DIR/lib, with those flags when given (through a user Makevars in DIR);
# on failure prints the log and the tally line of one failure and exits.
install_copy() {
  local dir=$1 flags=${2:-} ldflags=${3:-}
  mkdir -p "$dir/lib"
  if [ -n "$flags" ]; then
    printf 'CXXFLAGS = %s\nCXX11FLAGS = %s\nCXX14FLAGS = %s\n' "$flags" "$flags" "$flags" \
      > "$dir/Makevars"
    [ -n "$ldflags" ] && printf 'LDFLAGS = %s\n' "$ldflags" >> "$dir/Makevars"
  else
    : > "$dir/Makevars"
  fi
  if ! R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --no-test-load -l "$dir/lib" "$dir/tarnvole" \
       >"$dir/install.log" 2>&1; then
    cat "$dir/install.log"; echo "0 passed, 1 failed, 0 skipped"; exit 1
  fi
}

# r_tests LABEL TALLY [FILTER]: runs the R tests of the copy in the current
# directory against the package that R_LIBS puts first (with R_PRELOAD, if
# set, as LD_PRELOAD of R alone), prints "LABEL: N passed, N failed, N
# skipped" and adds the counts to rp, rf, rs.
r_tests() {
  local label=$1 tally=$2 filter=${3:-} p f s
  LD_PRELOAD="${R_PRELOAD:-}" Rscript tools/run_r_tests.R "$tally" ${filter:+"$filter"} \
    >"$tally.log" 2>&1
  # what failed, in full
  grep -E -A15 "^(Failure|Error) \(" "$tally.log" | head -n 80
  grep "^\[ FAIL" "$tally.log" | tail -n 1
  read -r p f s < "$tally" 2>/dev/null || { p=0; f=1; s=0; tail -n 20 "$tally.log"; }
  echo "$label: $p passed, $f failed, $s skipped"
  rp=$((rp + p)); rf=$((rf + f)); rs=$((rs + s))
}

# cpp_tests BUILD_DIR [CXXFLAGS [LABEL]]: builds the C++ unit tests of the copy in
# the current directory and runs each test in a process of its own, so that
# one that crashes (say a fuzz replay that aborts) is counted as failed and
# named, and the others still report. Sets cp_ (passed), cf (failed) and cs
# (skipped), prints the failures, the reasons for skips and the count line.
cpp_tests() {
  local build=$1 flags=${2:-} label=${3:-C++ tests} suite="" line name rc reason
  local -a names=()
  cp_=0; cf=0; cs=0
  if ! make -s -C tests/cpp BUILD="$build" ${flags:+CXXFLAGS="$flags"} >"$build.build.log" 2>&1; then
    cat "$build.build.log"; cf=1
    echo "$label: 0 passed, 1 failed (the build), 0 skipped"
    return 0
  fi
  while IFS= read -r line; do
    case $line in
      " "*) names+=("$suite${line%%#*}") ;;
      *.) suite=$line ;;
    esac
  done < <("$build/unit_tests" --gtest_list_tests 2>/dev/null)
  names=("${names[@]// /}")
  if [ ${#names[@]} -eq 0 ]; then
    echo "$label: none listed"; cf=1
    echo "$label: 0 passed, 1 failed, 0 skipped"
    return 0
  fi
  for name in "${names[@]}"; do
    "$build/unit_tests" --gtest_filter="$name" >"$build.one.log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
      cf=$((cf + 1))
      if [ $rc -gt 128 ]; then
        echo "C++ test $name crashed (signal $((rc - 128))):"
      else
        echo "C++ test $name failed:"
      fi
      tail -n 25 "$build.one.log"
    elif grep -q '^\[  SKIPPED \] 1 test' "$build.one.log"; then
      cs=$((cs + 1))
      reason=$(grep -A1 ': Skipped$' "$build.one.log" | tail -n 1)
      echo "C++ test $name skipped: ${reason:-no reason given}"
    elif grep -q '^\[  PASSED  \] 1 test' "$build.one.log"; then
      cp_=$((cp_ + 1))
    else
      cf=$((cf + 1))
      echo "C++ test $name did not report:"; tail -n 25 "$build.one.log"
    fi
  done
  echo "$label: $cp_ passed, $cf failed, $cs skipped (each in its own process)"
}
