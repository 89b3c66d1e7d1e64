// Path from a host to the root of a transmission tree.
#include <Rcpp.h>

#include "glue.h"
#include "treepath.h"

// Parameter kinds: IntegerVector parents, int host; the result is an integer
// vector.
// [[Rcpp::export]]
SEXP ptr(SEXP parents, SEXP host) {
  using tarnvole::glue::arg;
  const Rcpp::IntegerVector par = arg<Rcpp::IntegerVector>(parents);
  const int start = arg<int>(host);
  std::vector<int> path;
  tarnvole::append_path_to_root(path, par.begin(), par.size(), start, true,
                                "parents", "host");
  return tarnvole::glue::result(path);
}
