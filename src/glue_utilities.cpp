// The two small routines: the path from a host to the root of a
// transmission tree, and the sequential earlier-time draw fed by R's uniform
// generator inside the random-number scope of the call.
#include <Rcpp.h>

#include "earlier_times.h"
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

// Parameter kind: NumericVector times; the result is a new numeric vector.
// [[Rcpp::export]]
SEXP sctwh3(SEXP times) {
  const Rcpp::NumericVector x = tarnvole::glue::arg<Rcpp::NumericVector>(times);
  const R_xlen_t n = x.size();
  Rcpp::NumericVector out;
  tarnvole::glue::r_call([&] { out = Rcpp::NumericVector(n < 2 ? 0 : n - 1); });
  auto unif = [] { return unif_rand(); };
  tarnvole::draw_earlier_times(x.begin(), static_cast<std::size_t>(n), unif,
                               out.begin(), tarnvole::glue::interrupt_check());
  return out;
}
