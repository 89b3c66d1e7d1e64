// The R side of the two consensus routines: the same conversions and the same
// engine, for phylogenetic or transmission trees.
#ifndef TARNVOLE_MCC_GLUE_H
#define TARNVOLE_MCC_GLUE_H

#include <Rcpp.h>

#include "clades.h"
#include "glue.h"

namespace tarnvole {
namespace glue {

// Parameter kinds: const std::vector<int>& parents, const
// std::vector<double>& times, std::vector<int> dims; the result is a numeric
// vector.
inline SEXP consensus_routine(CladeKind kind, SEXP parents, SEXP times,
                              SEXP dims) {
  const std::vector<int> par = arg<std::vector<int>>(parents);
  const std::vector<double> tim = arg<std::vector<double>>(times);
  const std::vector<int> dim = arg<std::vector<int>>(dims);
  return result(consensus(kind, par, tim, dim, interrupt_check()));
}

}  // namespace glue
}  // namespace tarnvole

#endif
