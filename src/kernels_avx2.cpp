// The kernels four sites at a time with AVX2, compiled for that target
// function by function (nothing in the build flags) and chosen at run time
// when the CPU has it. One lane per site, each running the operations of
// site_factor(); AVX2 has no multiply-add, so the bits are those of the
// scalar kernels.
#include "pruning.h"  // TARNVOLE_HAVE_AVX2

#if TARNVOLE_HAVE_AVX2

#include <immintrin.h>

#include "kernels.h"  // last: no fused multiply-adds below

#define TARNVOLE_AVX2 __attribute__((target("avx2")))

namespace tarnvole {
namespace avx2 {

namespace {

// The factors of four sites, either as four rows (one site each) or as four
// columns (one state each).
struct Factor4 {
  __m256d s0, s1, s2, s3;
};

// The 4 x 4 transpose between rows and columns; it is its own inverse.
TARNVOLE_AVX2 inline void transpose4(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The factors of four sites from their entries in columns (c_s: state s of
// the four sites), to columns.
TARNVOLE_AVX2 inline Factor4 factor_cols(__m256d c0, __m256d c1, __m256d c2, __m256d c3,
                                         __m256d e) {
  const __m256d S = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(c0, c1), c2), c3);
  const __m256d q = _mm256_mul_pd(S, _mm256_set1_pd(0.25));
  Factor4 r;
  r.s0 = _mm256_add_pd(_mm256_mul_pd(e, _mm256_sub_pd(c0, q)), q);
  r.s1 = _mm256_add_pd(_mm256_mul_pd(e, _mm256_sub_pd(c1, q)), q);
  r.s2 = _mm256_add_pd(_mm256_mul_pd(e, _mm256_sub_pd(c2, q)), q);
  r.s3 = _mm256_add_pd(_mm256_mul_pd(e, _mm256_sub_pd(c3, q)), q);
  return r;
}

// From rows to rows, and from columns to columns.
TARNVOLE_AVX2 inline Factor4 row_factor4(const double* c, __m256d e) {
  __m256d c0 = _mm256_loadu_pd(c), c1 = _mm256_loadu_pd(c + 4);
  __m256d c2 = _mm256_loadu_pd(c + 8), c3 = _mm256_loadu_pd(c + 12);
  transpose4(c0, c1, c2, c3);
  Factor4 r = factor_cols(c0, c1, c2, c3, e);
  transpose4(r.s0, r.s1, r.s2, r.s3);
  return r;
}

TARNVOLE_AVX2 inline Factor4 col_factor4(const double* c, __m256d e) {
  return factor_cols(_mm256_loadu_pd(c), _mm256_loadu_pd(c + 4), _mm256_loadu_pd(c + 8),
                     _mm256_loadu_pd(c + 12), e);
}

// A tip's factors in columns, from its codes alone. A tip's factor table
// holds three values: A where the state is the site's code, B at the other
// states of a code 1..4, and U at every state of an undetermined code (a
// one-hot row sums to 1.0 exactly whatever its state, and every row of 1.0
// gives the same factors). So column s takes A at the sites of code s + 1, B
// at the other determined sites and U at the undetermined ones: compares and
// blends, with no table reads (bench/README.md has what that saved).
struct TipCols {
  __m256d A, B, U;
};

TARNVOLE_AVX2 inline TipCols tip_cols(const TipFactors& t) {
  return {_mm256_set1_pd(t.f[0][0]), _mm256_set1_pd(t.f[0][1]), _mm256_set1_pd(t.f[4][0])};
}

TARNVOLE_AVX2 inline __m256d lane_mask(__m128i m) {
  return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(m));  // 0 or all ones per site
}

TARNVOLE_AVX2 inline Factor4 code_cols4(const int* x, const TipCols& t) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  const __m128i m0 = _mm_cmpeq_epi32(c, _mm_set1_epi32(1));
  const __m128i m1 = _mm_cmpeq_epi32(c, _mm_set1_epi32(2));
  const __m128i m2 = _mm_cmpeq_epi32(c, _mm_set1_epi32(3));
  const __m128i m3 = _mm_cmpeq_epi32(c, _mm_set1_epi32(4));
  const __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
  const __m256d base = _mm256_blendv_pd(t.U, t.B, lane_mask(any));
  Factor4 r;
  r.s0 = _mm256_blendv_pd(base, t.A, lane_mask(m0));
  r.s1 = _mm256_blendv_pd(base, t.A, lane_mask(m1));
  r.s2 = _mm256_blendv_pd(base, t.A, lane_mask(m2));
  r.s3 = _mm256_blendv_pd(base, t.A, lane_mask(m3));
  return r;
}

// The codes of the four sites from k; past the last site they read as
// undetermined (code 0), so that no read passes the tip's F codes. The
// lanes past the last site hold products of factors of rows of 1.0 and are
// never read.
inline const int* group_codes(const int* c, size_t k, size_t F, int* pad) {
  if (k + 4 <= F) return c + k;
  for (size_t j = 0; j < 4; ++j) pad[j] = k + j < F ? c[k + j] : 0;
  return pad;
}

TARNVOLE_AVX2 inline void store_product(double* out, const Factor4& f, const Factor4& g) {
  _mm256_storeu_pd(out, _mm256_mul_pd(f.s0, g.s0));
  _mm256_storeu_pd(out + 4, _mm256_mul_pd(f.s1, g.s1));
  _mm256_storeu_pd(out + 8, _mm256_mul_pd(f.s2, g.s2));
  _mm256_storeu_pd(out + 12, _mm256_mul_pd(f.s3, g.s3));
}

}  // namespace

// Each kernel ends with _mm256_zeroupper(): SSE code that runs after dirty
// upper halves of the vector registers (the SSE2 tail, and R's own code) is
// slowed down on some CPUs.

TARNVOLE_AVX2 void combine_rows(double* out, const double* a, double ea, const double* b,
                                double eb, size_t F) {
  const __m256d va = _mm256_set1_pd(ea), vb = _mm256_set1_pd(eb);
  size_t k = 0;
  for (; k + 4 <= F; k += 4, out += 16, a += 16, b += 16) {
    // in a rebuild both children stream from memory: ask for them early
    _mm_prefetch(reinterpret_cast<const char*>(a + 128), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 128), _MM_HINT_T0);
    store_product(out, row_factor4(a, va), row_factor4(b, vb));
  }
  _mm256_zeroupper();
  sse2::combine_rows(out, a, ea, b, eb, F - k);
}

TARNVOLE_AVX2 void combine_cols(double* out, const double* a, double ea, const double* b,
                                double eb, size_t F) {
  const __m256d va = _mm256_set1_pd(ea), vb = _mm256_set1_pd(eb);
  for (size_t k = 0; k < F; k += 4, out += 16, a += 16, b += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 128), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 128), _MM_HINT_T0);
    store_product(out, col_factor4(a, va), col_factor4(b, vb));
  }
  _mm256_zeroupper();
}

TARNVOLE_AVX2 void tip_step_cols(double* blk, double ea, const TipFactors& tb, const int* cb,
                                 size_t F) {
  const __m256d va = _mm256_set1_pd(ea);
  const TipCols xb = tip_cols(tb);
  int pb[4];
  for (size_t k = 0; k < F; k += 4, blk += 16) {
    store_product(blk, col_factor4(blk, va), code_cols4(group_codes(cb, k, F, pb), xb));
  }
  _mm256_zeroupper();
}

TARNVOLE_AVX2 void cherry_cols(double* out, const TipFactors& ta, const int* ca,
                               const TipFactors& tb, const int* cb, size_t F) {
  const TipCols xa = tip_cols(ta), xb = tip_cols(tb);
  int pa[4], pb[4];
  for (size_t k = 0; k < F; k += 4, out += 16) {
    store_product(out, code_cols4(group_codes(ca, k, F, pa), xa),
                  code_cols4(group_codes(cb, k, F, pb), xb));
  }
  _mm256_zeroupper();
}

TARNVOLE_AVX2 void cols_to_rows(const double* blk, size_t F, double* rows) {
  for (size_t k = 0; k < F; k += 4, blk += 16) {
    __m256d r[4];
    for (int j = 0; j < 4; ++j) r[j] = _mm256_loadu_pd(blk + 4 * j);
    transpose4(r[0], r[1], r[2], r[3]);
    for (size_t j = 0; j < 4 && k + j < F; ++j) _mm256_storeu_pd(rows + 4 * (k + j), r[j]);
  }
  _mm256_zeroupper();
}

}  // namespace avx2
}  // namespace tarnvole

#endif
