// Random ascending set of earlier times, drawn one per reference time with a
// hazard that grows with the number of times already drawn below the current
// point. Pure C++: the uniform source is a parameter.
#ifndef TARNVOLE_EARLIER_TIMES_H
#define TARNVOLE_EARLIER_TIMES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "checks.h"  // InterruptCheck

namespace tarnvole {

// Ascending order with NaN after every number: a strict weak ordering, so the
// sorted insert stays well defined when NaN is present.
inline bool less_nan_last(long double a, long double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// E = -ln(u) for the first u in (0, 1) from `unif`, in double precision.
template <class Uniform>
long double exponential_amount(Uniform& unif) {
  double u;
  do {
    u = unif();
  } while (u <= 0.0 || u >= 1.0);
  return static_cast<long double>(-std::log(u));
}

// Draws one time for each of x[1] .. x[n-1] (x[0] is never read), in that
// order, and writes the n-1 drawn times ascending to out. For n < 2 nothing is
// drawn and nothing written. `unif` returns doubles, as R's unif_rand.
// `interrupt` is called now and then, between two draws: once per 2^24 units
// of work, a unit being one step of the walk or one entry shifted by an insert.
template <class Uniform>
void draw_earlier_times(const double* x, std::size_t n, Uniform& unif,
                        double* out,
                        const InterruptCheck& interrupt = InterruptCheck()) {
  if (n < 2) return;
  std::vector<long double> a;  // the drawn list, ascending, NaN last
  a.reserve(n - 1);
  InterruptPoller poll(interrupt, std::size_t(1) << 24);  // walk steps and shifted entries
  for (std::size_t i = 1; i < n; ++i) {
    const long double t = x[i];
    const std::size_t K = a.size();
    // m: a[0] and the entries after it strictly below t, or 0 when a[0] > t.
    // "t > a[k]" holds for a prefix of the sorted list, so search for its end.
    std::size_t m = 0;
    if (K > 0 && !(a[0] > t)) {
      m = std::partition_point(a.begin() + 1, a.end(),
                               [t](long double v) { return t > v; }) -
          a.begin();
    }
    long double E = exponential_amount(unif);
    // Walk down the segments [p_(r-1), p_r] of rate r+1, with p_m = t. The
    // bound above and the rate are carried from step to step (the rate
    // counts down by exact steps of 1), so a step costs a load, one
    // subtraction for the width, one product and the subtraction from E.
    std::size_t r = m;
    long double hi = t;
    long double rate = static_cast<long double>(m + 1);
    while (r >= 1) {
      const long double lo = a[r - 1];
      const long double W = rate * (hi - lo);
      if (!(E > W)) break;
      E = E - W;
      hi = lo;
      rate = rate - 1.0L;
      --r;
    }
    // Stopped in segment r: p_r - E / (r + 1). Walked through: below p_0
    // (t when m = 0) at rate 1, p_0 - E.
    const long double w = (r >= 1) ? hi - E / rate : hi - E;
    // the insert shifts every entry above w: on reference times in random
    // order that, not the walk, is the work of a step, so both are counted
    const auto at = std::upper_bound(a.begin(), a.end(), w, less_nan_last);
    poll.tick(1 + m - r + static_cast<std::size_t>(a.end() - at));
    a.insert(at, w);
  }
  for (std::size_t k = 0; k < a.size(); ++k) out[k] = static_cast<double>(a[k]);
}

}  // namespace tarnvole

#endif
