#!/usr/bin/env bash
# R CMD build and R CMD check --as-cran on a copy of the checkout, in a
# temporary directory that it prints and keeps (the tarball and
# tarnvole.Rcheck are there). Further arguments go to R CMD check (say
# --no-manual where LaTeX is missing).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"
tmp=$(mktemp -d)
copy_checkout "$tmp"
cd "$tmp"
echo "building and checking in $tmp"
R CMD build tarnvole
# _R_SHLIB_STRIP_: the check installs its library without debugging
# information, as `R CMD INSTALL --strip` does; R's default -g flag puts
# about 4 MB of it into the library, past the installed-size note's
# threshold. Only the debugging sections go (--strip-debug): the check reads
# the symbol table to see that the routines are registered.
_R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_CRAN_INCOMING_=false _R_SHLIB_STRIP_=true \
  R_STRIP_SHARED_LIB="strip --strip-debug" \
  R CMD check --as-cran "$@" tarnvole_*.tar.gz
