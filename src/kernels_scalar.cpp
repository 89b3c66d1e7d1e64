// The kernels one site at a time: the reference that the vector kernels
// follow lane by lane, and the path of builds without SSE2.
#include "kernels.h"  // last: no fused multiply-adds below

namespace tarnvole {
namespace scalar {

void combine_rows(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F) {
  double f[4], g[4];
  for (size_t k = 0; k < F; ++k, out += 4, a += 4, b += 4) {
    site_factor(a, ea, f);
    site_factor(b, eb, g);
    for (int s = 0; s < 4; ++s) out[s] = f[s] * g[s];
  }
}

void tip_step_rows(double* blk, double ea, const TipFactors& tb, const int* cb, size_t F) {
  double f[4];
  for (size_t k = 0; k < F; ++k, blk += 4) {
    site_factor(blk, ea, f);
    const double* y = tb.at(cb[k]);
    for (int s = 0; s < 4; ++s) blk[s] = f[s] * y[s];
  }
}

void cherry_rows(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                 const int* cb, size_t F) {
  for (size_t k = 0; k < F; ++k, out += 4) {
    const double* x = ta.at(ca[k]);
    const double* y = tb.at(cb[k]);
    for (int s = 0; s < 4; ++s) out[s] = x[s] * y[s];
  }
}

}  // namespace scalar
}  // namespace tarnvole
