#!/bin/sh
# Installs the programs that bench/peers.R compares the outbreak sampler with:
# outbreaker2 (CRAN), coda (Debian) and TransPhylo (CRAN's archive). They are
# used by the benchmarks only and stay out of DESCRIPTION.
#
# Usage: sh bench/install_peers.sh [LIBRARY]    (default /work/lib-peers)
# Run as root (apt-get). Dependencies come from Debian's r-cran-* packages
# wherever Debian has one; only what Debian lacks is built from CRAN.
set -eu
LIB=${1:-/work/lib-peers}
mkdir -p "$LIB"

# Debian packages: coda, the stub simulator's phangorn, and every dependency of
# outbreaker2 and TransPhylo that Debian ships.
apt-get update -qq
apt-get install -y --no-install-recommends \
  r-cran-coda r-cran-ape r-cran-phangorn r-cran-rcpp r-cran-ggplot2 \
  r-cran-magrittr r-cran-htmlwidgets r-cran-htmltools r-cran-jsonlite

# From CRAN what Debian lacks: visNetwork (an import of outbreaker2), then
# outbreaker2 itself. dependencies = FALSE so nothing Debian has is rebuilt.
R_LIBS="$LIB" Rscript -e '
  lib <- commandArgs(TRUE)[1]
  options(repos = c(CRAN = "https://cloud.r-project.org"))
  for (p in c("visNetwork", "outbreaker2"))
    if (!requireNamespace(p, lib.loc = c(lib, .libPaths()), quietly = TRUE))
      install.packages(p, lib = lib, dependencies = FALSE)
  stopifnot(requireNamespace("outbreaker2", lib.loc = lib))
  cat("outbreaker2", format(packageVersion("outbreaker2", lib.loc = lib)), "\n")
' "$LIB"

# TransPhylo is no longer on CRAN: a release from CRAN's archive, with R's own
# installer. Its imports (ape, Rcpp) are already in place from Debian. The
# archive's listing is not served here, and of the releases tried (1.0 to
# 1.5.1) only 1.4.5 is, the others answer 404; a failure is reported and
# leaves outbreaker2 installed (bench/peers.R then skips TransPhylo).
# Another release: TP_VERSION=x.y.z sh bench/install_peers.sh.
TP_VERSION=${TP_VERSION:-1.4.5}
R_LIBS="$LIB" Rscript -e '
  lib <- commandArgs(TRUE)[1]; v <- commandArgs(TRUE)[2]
  url <- sprintf(
    "https://cran.r-project.org/src/contrib/Archive/TransPhylo/TransPhylo_%s.tar.gz", v)
  if (!requireNamespace("TransPhylo", lib.loc = lib, quietly = TRUE))
    install.packages(url, lib = lib, repos = NULL, type = "source")
  if (requireNamespace("TransPhylo", lib.loc = lib, quietly = TRUE)) {
    cat("TransPhylo", format(packageVersion("TransPhylo", lib.loc = lib)), "\n")
  } else {
    cat("TransPhylo could not be installed from", url, "\n")
    quit(status = 2)
  }
' "$LIB" "$TP_VERSION" || echo "install_peers.sh: TransPhylo not installed (see above)" >&2
