// Maximum-clade-credibility consensus of a sample of phylogenetic trees.
#include "tarnvole.h"

#include "clades.h"

// [[Rcpp::export]]
std::vector<double> CCphylotree(const std::vector<int>& parents,
                                const std::vector<double>& times,
                                std::vector<int> dims) {
  return tarnvole::consensus(tarnvole::CladeKind::phylo, parents, times, dims);
}
