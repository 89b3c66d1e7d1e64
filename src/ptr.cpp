// Path from a host to the root of a transmission tree.
#include <Rcpp.h>

#include "treepath.h"

// [[Rcpp::export]]
std::vector<int> ptr(Rcpp::IntegerVector parents, int host) {
  std::vector<int> path;
  tarnvole::append_path_to_root(path, parents.begin(), parents.size(), host,
                                true, "parents", "host");
  return path;
}
