// Maximum-clade-credibility consensus of a sample of transmission trees.
#include <Rcpp.h>

#include "mcc_glue.h"

// [[Rcpp::export]]
SEXP CCtranstree(SEXP parents, SEXP times, SEXP dims) {
  return tarnvole::glue::consensus_routine(tarnvole::CladeKind::trans, parents,
                                           times, dims);
}
