#!/usr/bin/env bash
# Installs the package from a copy of the checkout (nothing is built inside
# the checkout), into the library given as the first argument or R's default.
# Usage: tools/install.sh [LIB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/testlib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy_checkout "$tmp"
R CMD INSTALL ${1:+-l "$1"} "$tmp/tarnvole"
