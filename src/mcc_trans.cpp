// Maximum-clade-credibility consensus of a sample of transmission trees.
#include "tarnvole.h"

#include "clades.h"

// [[Rcpp::export]]
std::vector<double> CCtranstree(const std::vector<int>& parents,
                                const std::vector<double>& times,
                                std::vector<int> dims) {
  return tarnvole::consensus(tarnvole::CladeKind::trans, parents, times, dims);
}
