// Whole-tree Jukes-Cantor sequence log-likelihood.
#include <Rcpp.h>

#include "pruning.h"

// [[Rcpp::export]]
double likseq(Rcpp::IntegerVector tipcodes, Rcpp::IntegerVector likarrayfreq,
              Rcpp::IntegerVector nodeparents, Rcpp::NumericVector nodetimes,
              double mu, int nsamples) {
  // The core derives the site count as the tipcodes length divided by nsamples, so 12 codes for 3
  // tips mean 4 sites, stored tip after tip.
  return tarnvole::likseq_core(
      tipcodes.begin(), tipcodes.size(), likarrayfreq.begin(),
      likarrayfreq.size(), nodeparents.begin(), nodeparents.size(),
      nodetimes.begin(), nodetimes.size(), mu, nsamples);
}
