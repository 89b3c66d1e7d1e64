// Incremental sequence log-likelihood on the model environment: reads the
// tree, rate, tip count, stored partial likelihoods and site counts, rebuilds
// the named blocks of "likarray" in place and binds "likarray" and
// "logLikseq" again.
#include <Rcpp.h>

#include "glue.h"
#include "pruning.h"

// Parameter kinds: Environment env, IntegerVector resetnodes, IntegerVector
// startnodes; the result is a numeric vector of length 1.
// [[Rcpp::export]]
SEXP likseqenv(SEXP env, SEXP resetnodes, SEXP startnodes) {
  using tarnvole::glue::arg;
  using tarnvole::glue::r_call;
  Rcpp::Environment e = tarnvole::glue::env_arg(env);
  const Rcpp::IntegerVector reset = arg<Rcpp::IntegerVector>(resetnodes);
  const Rcpp::IntegerVector start = arg<Rcpp::IntegerVector>(startnodes);

  // Reads in a fixed order: the first one that fails decides the message.
  // Each runs R code (promises, active bindings, as.list) that may raise.
  Rcpp::List d, v, p;
  Rcpp::NumericVector likarray;
  Rcpp::IntegerVector likarrayfreq, nodeparents;
  Rcpp::NumericVector nodetimes;
  double mu = 0;
  int nsamples = 0;
  r_call([&] { d = Rcpp::as<Rcpp::List>(e.get("d")); });
  r_call([&] { v = Rcpp::as<Rcpp::List>(e.get("v")); });
  r_call([&] { p = Rcpp::as<Rcpp::List>(e.get("p")); });
  r_call([&] { likarray = Rcpp::NumericVector(e.get("likarray")); });
  r_call([&] { likarrayfreq = Rcpp::IntegerVector(e.get("likarrayfreq")); });
  r_call([&] { nodeparents = Rcpp::as<Rcpp::IntegerVector>(v["nodeparents"]); });
  r_call([&] { nodetimes = Rcpp::as<Rcpp::NumericVector>(v["nodetimes"]); });
  r_call([&] { mu = Rcpp::as<double>(p["mu"]); });
  r_call([&] { Rcpp::as<int>(p["obs"]); });  // must be present; not used
  r_call([&] { nsamples = Rcpp::as<int>(d["nsamples"]); });

  // A locked environment refuses a new binding: let R say so now, in its own
  // words (defineVar raises and binds nothing), rather than after the update.
  r_call([&] {
    const SEXP sym = Rf_install("logLikseq");
    if (R_EnvironmentIsLocked(e) && !R_existsVarInFrame(e, sym)) {
      Rf_defineVar(sym, R_NilValue, e);
    }
  });

  // Updates "likarray" in place: the very vector bound in the environment
  // when it holds doubles, so no copy of the array is made. Every check, and
  // the only question about an interrupt, comes before the first write.
  const double loglik = tarnvole::likseqenv_core(
      likarray.begin(), likarray.size(), likarrayfreq.begin(),
      likarrayfreq.size(), nodeparents.begin(), nodeparents.size(),
      nodetimes.begin(), nodetimes.size(), mu, nsamples, reset.begin(),
      reset.size(), start.begin(), start.size(),
      tarnvole::glue::interrupt_check());

  r_call([&] { e.assign("likarray", likarray); });
  Rcpp::NumericVector stored;
  r_call([&] { stored = Rcpp::NumericVector::create(loglik); });
  r_call([&] { e.assign("logLikseq", stored); });
  return tarnvole::glue::result(loglik);
}
