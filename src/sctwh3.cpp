// Sequential earlier-time draw, fed by R's uniform generator inside the
// random-number scope of the call.
#include <Rcpp.h>

#include "earlier_times.h"
#include "glue.h"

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
