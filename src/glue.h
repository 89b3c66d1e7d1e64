// What the six registered routines share between R and the pure core.
//
// R reports an error (and a warning that a calling handler turns into an
// exit, and a failed allocation) by a longjmp. A jump straight over C++
// frames would skip their destructors: the R objects that Rcpp preserves for
// a call, the std::vector copies and the random-number scope would never be
// released. So every R API call that can raise runs in `r_call()`, under R's
// unwind protection: when R jumps, control comes back here as a C++
// exception (Rcpp::LongjumpException) that unwinds the C++ frames, and the
// export frame then resumes R's own jump unchanged.
//
// For the same reason the routines take their arguments as SEXP and convert
// them here, each in its own protected call, with Rcpp's own conversions:
// the accepted values, the messages and the no-copy rules are those of the
// Rcpp parameter kinds named at each routine.
#ifndef TARNVOLE_GLUE_H
#define TARNVOLE_GLUE_H

#include <Rcpp.h>
// Rcpp::unwindProtect; Rcpp.h leaves it out under RCPP_NO_UNWIND_PROTECT,
// which keeps Rcpp's own evaluation of R code on tryCatch.
#include <Rcpp/unwindProtect.h>

#include <algorithm>  // std::min
#include <exception>  // std::exception_ptr, to carry C++ errors out of R's frames
#include <vector>

#include "checks.h"

namespace tarnvole {
namespace glue {

namespace detail {

template <class F>
struct Job {
  F* f;
  std::exception_ptr error;
};

// Runs the job from inside R_UnwindProtect. A C++ exception must not cross
// R's C frames, so it is caught here and thrown again once they are left.
template <class F>
SEXP run_job(void* data) {
  Job<F>* job = static_cast<Job<F>*>(data);
  try {
    (*job->f)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return R_NilValue;
}

}  // namespace detail

// Runs f() (which returns nothing and keeps no object with a destructor alive
// across an R API call that may jump) under R's unwind protection.
template <class F>
void r_call(F f) {
  detail::Job<F> job{&f, nullptr};
  Rcpp::unwindProtect(&detail::run_job<F>, &job);
  if (job.error) std::rethrow_exception(job.error);
}

// An argument converted to one of Rcpp's parameter kinds, as the export frame
// converts it (IntegerVector, NumericVector, std::vector<int>,
// std::vector<double>, int, double).
template <class T>
T arg(SEXP x) {
  T out;
  r_call([&] { out = Rcpp::as<T>(x); });
  return out;
}

// The std::vector kinds: coerced as R vectors first and copied afterwards,
// outside R, so that a jump during the coercion leaves no C++ copy behind.
// A long copy asks about an interrupt between chunks.
template <class V>
std::vector<typename V::stored_type> copy_vector(SEXP x) {
  const V v = arg<V>(x);
  const std::size_t chunk = std::size_t(1) << 20;
  std::vector<typename V::stored_type> out;
  out.reserve(v.size());
  for (auto it = v.begin(); it != v.end();) {
    const std::size_t k = std::min<std::size_t>(chunk, v.end() - it);
    out.insert(out.end(), it, it + k);
    it += k;
    if (it != v.end()) Rcpp::checkUserInterrupt();
  }
  return out;
}

template <>
inline std::vector<int> arg<std::vector<int>>(SEXP x) {
  return copy_vector<Rcpp::IntegerVector>(x);
}

template <>
inline std::vector<double> arg<std::vector<double>>(SEXP x) {
  return copy_vector<Rcpp::NumericVector>(x);
}

// An environment argument: the argument itself, or what as.environment()
// makes of it, which must then be an environment.
inline Rcpp::Environment env_arg(SEXP x) {
  Rcpp::Environment env;
  r_call([&] { env = Rcpp::Environment(x); });
  if (!Rf_isEnvironment(env)) {
    throw Rcpp::not_compatible(
        "Cannot convert object to an environment: [type=%s; target=ENVSXP].",
        Rf_type2char(TYPEOF(x)));
  }
  return env;
}

// The R value of a result, made under protection (allocation may fail).
template <class T>
SEXP result(const T& value) {
  SEXP out = R_NilValue;
  r_call([&] { out = Rcpp::wrap(value); });
  return out;
}

// Lets a long loop of the core answer a user interrupt: Rcpp asks R from a
// top-level context and throws Rcpp::internal::InterruptedException, which
// unwinds the core and reaches R through the export frame.
inline void check_interrupt(void*) { Rcpp::checkUserInterrupt(); }

inline InterruptCheck interrupt_check() {
  InterruptCheck c;
  c.check = &check_interrupt;
  return c;
}

}  // namespace glue
}  // namespace tarnvole

#endif
