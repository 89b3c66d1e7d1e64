#!/usr/bin/env bash
# Installs what the package needs on a fresh Debian machine: R packages come
# from Debian (Rcpp 1.0.10 in particular), plus the C++ test toolchain.
# Usage: tools/setup.sh [demo|test]
set -euo pipefail
what=${1:-test}
pkgs=(r-base-dev r-cran-rcpp r-cran-ape r-cran-phangorn)
if [ "$what" = test ]; then
  pkgs+=(r-cran-testthat r-cran-callr r-cran-knitr r-cran-rmarkdown pandoc
        libgtest-dev g++ make)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"
fi
