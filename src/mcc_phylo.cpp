// Maximum-clade-credibility consensus of a sample of phylogenetic trees.
#include <Rcpp.h>

#include "mcc_glue.h"

// [[Rcpp::export]]
SEXP CCphylotree(SEXP parents, SEXP times, SEXP dims) {
  return tarnvole::glue::consensus_routine(tarnvole::CladeKind::phylo, parents,
                                           times, dims);
}
