// Maximum-clade-credibility consensus of a sample of phylogenetic trees and
// of a sample of transmission trees: the same conversions and the same
// engine, for either kind of tree.
#include <Rcpp.h>

#include "clade_engine.h"
#include "glue.h"

namespace {

// Parameter kinds: const std::vector<int>& parents, const
// std::vector<double>& times, std::vector<int> dims; the result is a numeric
// vector.
SEXP consensus_routine(tarnvole::CladeKind kind, SEXP parents, SEXP times,
                       SEXP dims) {
  using tarnvole::glue::arg;
  const std::vector<int> par = arg<std::vector<int>>(parents);
  const std::vector<double> tim = arg<std::vector<double>>(times);
  const std::vector<int> dim = arg<std::vector<int>>(dims);
  return tarnvole::glue::result(tarnvole::consensus(
      kind, par, tim, dim, tarnvole::glue::interrupt_check()));
}

}  // namespace

// [[Rcpp::export]]
SEXP CCphylotree(SEXP parents, SEXP times, SEXP dims) {
  return consensus_routine(tarnvole::CladeKind::phylo, parents, times, dims);
}

// [[Rcpp::export]]
SEXP CCtranstree(SEXP parents, SEXP times, SEXP dims) {
  return consensus_routine(tarnvole::CladeKind::trans, parents, times, dims);
}
