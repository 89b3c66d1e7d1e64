// Incremental sequence log-likelihood on the model environment: reads the
// tree, rate, tip count, stored partial likelihoods and site counts, rebuilds
// the named blocks of "likarray" in place and binds "likarray" and
// "logLikseq" again.
#include <Rcpp.h>

#include "pruning.h"

// [[Rcpp::export]]
double likseqenv(Rcpp::Environment env, Rcpp::IntegerVector resetnodes,
                 Rcpp::IntegerVector startnodes) {
  // Reads in a fixed order: the first one that fails decides the message.
  Rcpp::List d = Rcpp::as<Rcpp::List>(env.get("d"));
  Rcpp::List v = Rcpp::as<Rcpp::List>(env.get("v"));
  Rcpp::List p = Rcpp::as<Rcpp::List>(env.get("p"));
  Rcpp::NumericVector likarray(env.get("likarray"));
  Rcpp::IntegerVector likarrayfreq(env.get("likarrayfreq"));
  Rcpp::IntegerVector nodeparents = Rcpp::as<Rcpp::IntegerVector>(v["nodeparents"]);
  Rcpp::NumericVector nodetimes = Rcpp::as<Rcpp::NumericVector>(v["nodetimes"]);
  const double mu = Rcpp::as<double>(p["mu"]);
  Rcpp::as<int>(p["obs"]);  // must be present; its value is not used
  const int nsamples = Rcpp::as<int>(d["nsamples"]);

  // Updates "likarray" in place: the very vector bound in the environment
  // when it holds doubles, so no copy of the array is made.
  const double loglik = tarnvole::likseqenv_core(
      likarray.begin(), likarray.size(), likarrayfreq.begin(),
      likarrayfreq.size(), nodeparents.begin(), nodeparents.size(),
      nodetimes.begin(), nodetimes.size(), mu, nsamples, resetnodes.begin(),
      resetnodes.size(), startnodes.begin(), startnodes.size());

  env.assign("likarray", likarray);
  env.assign("logLikseq", Rcpp::NumericVector::create(loglik));
  return loglik;
}
