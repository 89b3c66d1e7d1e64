// Sequential earlier-time draw, fed by R's uniform generator inside the
// random-number scope of the call.
#include <Rcpp.h>

#include "earlier_times.h"

// [[Rcpp::export]]
Rcpp::NumericVector sctwh3(Rcpp::NumericVector times) {
  const R_xlen_t n = times.size();
  Rcpp::NumericVector out(n < 2 ? 0 : n - 1);
  auto unif = [] { return unif_rand(); };
  tarnvole::draw_earlier_times(times.begin(), static_cast<std::size_t>(n),
                               unif, out.begin());
  return out;
}
