// Whole-tree Jukes-Cantor sequence log-likelihood.
#include <Rcpp.h>

#include "glue.h"
#include "pruning.h"

// Parameter kinds: IntegerVector tipcodes, IntegerVector likarrayfreq,
// IntegerVector nodeparents, NumericVector nodetimes, double mu,
// int nsamples; the result is a numeric vector of length 1.
// [[Rcpp::export]]
SEXP likseq(SEXP tipcodes, SEXP likarrayfreq, SEXP nodeparents,
            SEXP nodetimes, SEXP mu, SEXP nsamples) {
  using tarnvole::glue::arg;
  const Rcpp::IntegerVector codes = arg<Rcpp::IntegerVector>(tipcodes);
  const Rcpp::IntegerVector freq = arg<Rcpp::IntegerVector>(likarrayfreq);
  const Rcpp::IntegerVector parents = arg<Rcpp::IntegerVector>(nodeparents);
  const Rcpp::NumericVector times = arg<Rcpp::NumericVector>(nodetimes);
  const double rate = arg<double>(mu);
  const int n = arg<int>(nsamples);
  return tarnvole::glue::result(tarnvole::likseq_core(
      codes.begin(), codes.size(), freq.begin(), freq.size(), parents.begin(),
      parents.size(), times.begin(), times.size(), rate, n,
      tarnvole::glue::interrupt_check()));
}
