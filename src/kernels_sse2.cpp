// The kernels two sites at a time with SSE2: one lane per site, each running
// the operations of site_factor(). An odd last site goes through the scalar
// kernels.
#include "pruning.h"  // TARNVOLE_HAVE_SSE2

#if TARNVOLE_HAVE_SSE2

#include <emmintrin.h>
#include <xmmintrin.h>  // _mm_prefetch

#include "kernels.h"  // last: no fused multiply-adds below

namespace tarnvole {
namespace sse2 {

namespace {

// The factors of sites k and k + 1 of a block in rows, as their rows again
// (states 1-2 and 3-4 of site k, then of site k + 1).
struct Factor2 {
  __m128d k01, k23, j01, j23;
};

inline Factor2 site_factor2(const double* c, __m128d e) {
  const __m128d x01 = _mm_loadu_pd(c), x23 = _mm_loadu_pd(c + 2);
  const __m128d y01 = _mm_loadu_pd(c + 4), y23 = _mm_loadu_pd(c + 6);
  const __m128d c0 = _mm_unpacklo_pd(x01, y01), c1 = _mm_unpackhi_pd(x01, y01);
  const __m128d c2 = _mm_unpacklo_pd(x23, y23), c3 = _mm_unpackhi_pd(x23, y23);
  const __m128d S = _mm_add_pd(_mm_add_pd(_mm_add_pd(c0, c1), c2), c3);
  const __m128d q = _mm_mul_pd(S, _mm_set1_pd(0.25));
  const __m128d f0 = _mm_add_pd(_mm_mul_pd(e, _mm_sub_pd(c0, q)), q);
  const __m128d f1 = _mm_add_pd(_mm_mul_pd(e, _mm_sub_pd(c1, q)), q);
  const __m128d f2 = _mm_add_pd(_mm_mul_pd(e, _mm_sub_pd(c2, q)), q);
  const __m128d f3 = _mm_add_pd(_mm_mul_pd(e, _mm_sub_pd(c3, q)), q);
  Factor2 r;
  r.k01 = _mm_unpacklo_pd(f0, f1);
  r.k23 = _mm_unpacklo_pd(f2, f3);
  r.j01 = _mm_unpackhi_pd(f0, f1);
  r.j23 = _mm_unpackhi_pd(f2, f3);
  return r;
}

// out[0..4) = x * y for four entries.
inline void store_product(double* out, const double* x, const double* y) {
  _mm_storeu_pd(out, _mm_mul_pd(_mm_loadu_pd(x), _mm_loadu_pd(y)));
  _mm_storeu_pd(out + 2, _mm_mul_pd(_mm_loadu_pd(x + 2), _mm_loadu_pd(y + 2)));
}

}  // namespace

void combine_rows(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F) {
  const __m128d va = _mm_set1_pd(ea), vb = _mm_set1_pd(eb);
  size_t k = 0;
  for (; k + 2 <= F; k += 2, out += 8, a += 8, b += 8) {
    // in a rebuild both children stream from memory: ask for them early
    _mm_prefetch(reinterpret_cast<const char*>(a + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 64), _MM_HINT_T0);
    const Factor2 f = site_factor2(a, va), g = site_factor2(b, vb);
    _mm_storeu_pd(out, _mm_mul_pd(f.k01, g.k01));
    _mm_storeu_pd(out + 2, _mm_mul_pd(f.k23, g.k23));
    _mm_storeu_pd(out + 4, _mm_mul_pd(f.j01, g.j01));
    _mm_storeu_pd(out + 6, _mm_mul_pd(f.j23, g.j23));
  }
  scalar::combine_rows(out, a, ea, b, eb, F - k);
}

void tip_step_rows(double* blk, double ea, const TipFactors& tb, const int* cb, size_t F) {
  const __m128d va = _mm_set1_pd(ea);
  size_t k = 0;
  for (; k + 2 <= F; k += 2, blk += 8) {
    const Factor2 fa = site_factor2(blk, va);
    const double* y = tb.at(cb[k]);
    const double* z = tb.at(cb[k + 1]);
    _mm_storeu_pd(blk, _mm_mul_pd(fa.k01, _mm_loadu_pd(y)));
    _mm_storeu_pd(blk + 2, _mm_mul_pd(fa.k23, _mm_loadu_pd(y + 2)));
    _mm_storeu_pd(blk + 4, _mm_mul_pd(fa.j01, _mm_loadu_pd(z)));
    _mm_storeu_pd(blk + 6, _mm_mul_pd(fa.j23, _mm_loadu_pd(z + 2)));
  }
  scalar::tip_step_rows(blk, ea, tb, cb + k, F - k);
}

void cherry_rows(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                 const int* cb, size_t F) {
  for (size_t k = 0; k < F; ++k, out += 4) store_product(out, ta.at(ca[k]), tb.at(cb[k]));
}

}  // namespace sse2
}  // namespace tarnvole

#endif
