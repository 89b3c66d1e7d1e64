#!/usr/bin/env bash
# Installs what the package needs on a fresh Debian machine: R packages come
# from Debian (Rcpp 1.0.10 in particular), plus the C++ test toolchain. Asks
# apt only for what is missing, so once everything is installed it needs no
# network; the package index is refreshed only when an install fails
# without it.
# Usage: tools/setup.sh [demo|test|check|fuzz]; check adds what
# `R CMD check --as-cran` needs beyond the tests (qpdf, and LaTeX for the
# PDF manual); fuzz adds clang-14 and its runtimes (libclang-rt-14-dev),
# without which the fuzz harnesses of tests/fuzz/ compile but do not link.
set -euo pipefail
what=${1:-test}
pkgs=(r-base-dev r-cran-rcpp r-cran-ape r-cran-phangorn)
if [ "$what" = test ] || [ "$what" = check ]; then
  pkgs+=(r-cran-testthat r-cran-callr r-cran-knitr r-cran-rmarkdown pandoc
        libgtest-dev g++ make)
fi
if [ "$what" = check ]; then
  pkgs+=(qpdf texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
        texlive-fonts-extra)
fi
if [ "$what" = fuzz ]; then
  pkgs=(clang-14 libclang-rt-14-dev make)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
install() { DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}"; }
install || { $sudo_cmd apt-get update && install; }
