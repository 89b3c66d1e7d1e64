#include "pruning.h"

#include <algorithm>  // std::max, std::swap
#include <cmath>
#include <cstdlib>  // std::getenv
#include <limits>
#include <string>

#include "checks.h"

#if defined(__SSE2__)
#include <emmintrin.h>  // SSE2: two sites at a time, lane by lane
#include <xmmintrin.h>  // _mm_prefetch
#endif

// On x86 with GCC or clang a second path takes four sites at a time with
// AVX2, chosen at run time when the CPU has it. It is compiled for that
// target function by function (nothing in the build flags), and AVX2 has no
// multiply-add: every lane runs the operations of the portable path, so
// both give the same bits.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define TARNVOLE_WIDE 1
#include <immintrin.h>
#define TARNVOLE_AVX2 __attribute__((target("avx2")))
#else
#define TARNVOLE_WIDE 0
#endif

#include "no_contraction.h"  // last: no fused multiply-adds below

namespace tarnvole {

namespace {

using std::size_t;

// ---- the propagation step ----------------------------------------------

// Jukes-Cantor factor of one site of a child block over a branch with
// e = exp(-mu * y): f_s = e * (C_s - q) + q with q = (C_1+C_2+C_3+C_4) / 4,
// summed in state order. Every routine computes its factors here.
inline void site_factor(const double* c, double e, double* f) {
  const double S = ((c[0] + c[1]) + c[2]) + c[3];
  const double q = S * 0.25;
  f[0] = e * (c[0] - q) + q;
  f[1] = e * (c[1] - q) + q;
  f[2] = e * (c[2] - q) + q;
  f[3] = e * (c[3] - q) + q;
}

#if defined(__SSE2__)
// Factors of two consecutive sites, computed lane by lane with exactly the
// operations of site_factor (one lane per site), returned as the entries
// (states 1-2, 3-4) of site k and of site k+1.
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
#endif

#if TARNVOLE_WIDE
// Factors of four consecutive sites, lane by lane with the operations of
// site_factor (one lane per site): the four sites' rows (site_factor4()) or
// the four states' columns (col_factor4() and the tip columns below).
struct Factor4 {
  __m256d s0, s1, s2, s3;
};

// The 4 x 4 transpose between rows (one site, four states) and columns (one
// state, four sites); it is its own inverse.
TARNVOLE_AVX2 inline void transpose4(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The factors of four sites from their entries as columns (c_s: state s of
// the four sites), lane by lane.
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

// From rows, to rows.
TARNVOLE_AVX2 inline Factor4 site_factor4(const double* c, __m256d e) {
  __m256d c0 = _mm256_loadu_pd(c), c1 = _mm256_loadu_pd(c + 4);
  __m256d c2 = _mm256_loadu_pd(c + 8), c3 = _mm256_loadu_pd(c + 12);
  transpose4(c0, c1, c2, c3);
  Factor4 r = factor_cols(c0, c1, c2, c3, e);
  transpose4(r.s0, r.s1, r.s2, r.s3);
  return r;
}
#endif

// Whether the four-site path runs: where the CPU has AVX2, unless the
// environment variable TARNVOLE_NO_AVX2 is set to a non-empty value when
// the library first asks (or tests chose a path).
int g_wide = -1;  // -1: not decided yet

bool wide() {
  if (g_wide < 0) {
    const char* off = std::getenv("TARNVOLE_NO_AVX2");
    g_wide = wide_vectors_available() && !(off && *off);
  }
  return g_wide == 1;
}

// Block of a node from its two likelihood children: at every site and state
// the product of the two children's factors. The propagation step multiplies
// a child's factors into the parent's entries, which start at 1.0; both
// children's steps together leave f_a * f_b (1.0 * x is x, and the product
// does not depend on which child arrives first), so one fused pass computes
// the same bits while touching the parent block once. `out` may be `a`.
void combine_narrow(double* out, const double* a, double ea, const double* b,
                    double eb, size_t F, size_t k = 0) {
#if defined(__SSE2__)
  const __m128d va = _mm_set1_pd(ea), vb = _mm_set1_pd(eb);
  for (; k + 2 <= F; k += 2, out += 8, a += 8, b += 8) {
    // both children stream from memory in a rebuild: ask for them early
    _mm_prefetch(reinterpret_cast<const char*>(a + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 64), _MM_HINT_T0);
    const Factor2 f = site_factor2(a, va), g = site_factor2(b, vb);
    _mm_storeu_pd(out, _mm_mul_pd(f.k01, g.k01));
    _mm_storeu_pd(out + 2, _mm_mul_pd(f.k23, g.k23));
    _mm_storeu_pd(out + 4, _mm_mul_pd(f.j01, g.j01));
    _mm_storeu_pd(out + 6, _mm_mul_pd(f.j23, g.j23));
  }
#endif
  double f[4], g[4];
  for (; k < F; ++k, out += 4, a += 4, b += 4) {
    site_factor(a, ea, f);
    site_factor(b, eb, g);
    out[0] = f[0] * g[0]; out[1] = f[1] * g[1];
    out[2] = f[2] * g[2]; out[3] = f[3] * g[3];
  }
}

#if TARNVOLE_WIDE
// combine_narrow() four sites at a time; the last F % 4 sites go through it.
TARNVOLE_AVX2 void combine_wide(double* out, const double* a, double ea, const double* b,
                                double eb, size_t F) {
  size_t k = 0;
  const __m256d va = _mm256_set1_pd(ea), vb = _mm256_set1_pd(eb);
  for (; k + 4 <= F; k += 4, out += 16, a += 16, b += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 128), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 128), _MM_HINT_T0);
    const Factor4 f = site_factor4(a, va), g = site_factor4(b, vb);
    _mm256_storeu_pd(out, _mm256_mul_pd(f.s0, g.s0));
    _mm256_storeu_pd(out + 4, _mm256_mul_pd(f.s1, g.s1));
    _mm256_storeu_pd(out + 8, _mm256_mul_pd(f.s2, g.s2));
    _mm256_storeu_pd(out + 12, _mm256_mul_pd(f.s3, g.s3));
  }
  // leave the upper halves of the vector registers clean: SSE code that runs
  // after dirty ones (the tail here, and R's own) is slowed down on some CPUs
  _mm256_zeroupper();
  combine_narrow(out, a, ea, b, eb, F, k);
}
#endif

void combine(double* out, const double* a, double ea, const double* b, double eb,
             size_t F) {
#if TARNVOLE_WIDE
  if (wide()) return combine_wide(out, a, ea, b, eb, F);
#endif
  combine_narrow(out, a, ea, b, eb, F);
}

// Row of the tip block for a code: one-hot for 1..4, all 1.0 otherwise.
inline int code_class(int code) { return (code >= 1 && code <= 4) ? code - 1 : 4; }

void tip_row(int cls, double* row) {
  for (int s = 0; s < 4; ++s) row[s] = (cls == 4 || cls == s) ? 1.0 : 0.0;
}

// The tip rows of the five code classes, for reads by code.
const double kTipRows[5][4] = {
    {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};

// The tip rows of likseq's tips, read by code (tip t, site k).
struct CodeRows {
  const int* codes;
  size_t F;
  const double* operator()(size_t t, size_t k) const {
    return kTipRows[code_class(codes[t * F + k])];
  }
};

// The factors of the five possible tip rows over one branch, computed by the
// very code that computes the factors of a stored tip block: the two-site
// path for the sites that combine() takes in pairs, the one-site path for a
// last odd site. The bits then agree even where a compiler would contract the
// two paths differently.
struct TipFactors {
  double paired[5][4], single[5][4];
  size_t npaired;  // sites taken in pairs
  TipFactors(double e, size_t F) {
    for (int cls = 0; cls < 5; ++cls) {
      double rows[8];
      tip_row(cls, rows);
      tip_row(cls, rows + 4);
      site_factor(rows, e, single[cls]);
#if defined(__SSE2__)
      const Factor2 f = site_factor2(rows, _mm_set1_pd(e));
      _mm_storeu_pd(paired[cls], f.k01);
      _mm_storeu_pd(paired[cls] + 2, f.k23);
#else
      for (int s = 0; s < 4; ++s) paired[cls][s] = single[cls][s];
#endif
    }
#if defined(__SSE2__)
    npaired = F - F % 2;
#else
    npaired = 0;
#endif
  }
  const double* at(int code, size_t k) const {
    return (k < npaired ? paired : single)[code_class(code)];
  }
};

// The step of a block over a branch (factor e) into a parent whose other
// child is a tip of codes `cb`: the block becomes the product of its factors
// and the tip's.
void tip_step_narrow(double* blk, double ea, const TipFactors& tb, const int* cb,
                     size_t F, size_t k = 0) {
#if defined(__SSE2__)
  const __m128d va = _mm_set1_pd(ea);
  for (; k + 2 <= F; k += 2, blk += 8) {
    const Factor2 fa = site_factor2(blk, va);
    const double* y = tb.at(cb[k], k);
    const double* z = tb.at(cb[k + 1], k + 1);
    _mm_storeu_pd(blk, _mm_mul_pd(fa.k01, _mm_loadu_pd(y)));
    _mm_storeu_pd(blk + 2, _mm_mul_pd(fa.k23, _mm_loadu_pd(y + 2)));
    _mm_storeu_pd(blk + 4, _mm_mul_pd(fa.j01, _mm_loadu_pd(z)));
    _mm_storeu_pd(blk + 6, _mm_mul_pd(fa.j23, _mm_loadu_pd(z + 2)));
  }
#endif
  double f[4];
  for (; k < F; ++k, blk += 4) {
    site_factor(blk, ea, f);
    const double* y = tb.at(cb[k], k);
    blk[0] = f[0] * y[0]; blk[1] = f[1] * y[1];
    blk[2] = f[2] * y[2]; blk[3] = f[3] * y[3];
  }
}

// The block of a node whose two children are tips: at every site the
// products of the two tips' factors.
void cherry_narrow(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                   const int* cb, size_t F) {
  for (size_t k = 0; k < F; ++k, out += 4) {
    const double* x = ta.at(ca[k], k);
    const double* y = tb.at(cb[k], k);
#if defined(__SSE2__)
    _mm_storeu_pd(out, _mm_mul_pd(_mm_loadu_pd(x), _mm_loadu_pd(y)));
    _mm_storeu_pd(out + 2, _mm_mul_pd(_mm_loadu_pd(x + 2), _mm_loadu_pd(y + 2)));
#else
    out[0] = x[0] * y[0]; out[1] = x[1] * y[1];
    out[2] = x[2] * y[2]; out[3] = x[3] * y[3];
#endif
  }
}

#if TARNVOLE_WIDE
// ---- likseq's own blocks on the four-site path: columns ----------------
//
// The working blocks of likseq are its own (only the stored array of the
// model environment has a layout that R sees). On the four-site path they
// hold each group of four sites as four columns, state 1 of the four sites,
// then state 2, ...: the factors are then taken lane by lane with no 4 x 4
// transposes, which cost as much as the arithmetic of site_factor4(). A
// block holds G = ceil(F / 4) groups; the lanes past the last site hold the
// entries of undetermined tips (factors and products of rows of 1.0) and are
// never read. Every lane runs the operations of site_factor(), so the bits
// are those of the row layout.
inline size_t col_groups(size_t F) { return (F + 3) / 4; }

// From columns, to columns.
TARNVOLE_AVX2 inline Factor4 col_factor4(const double* c, __m256d e) {
  return factor_cols(_mm256_loadu_pd(c), _mm256_loadu_pd(c + 4), _mm256_loadu_pd(c + 8),
                     _mm256_loadu_pd(c + 12), e);
}

// The codes of the four sites from k, the ones past the last site read as
// undetermined (code 0), so that no read passes the tip's F codes.
inline const int* group_codes(const int* c, size_t k, size_t F, int* pad) {
  if (k + 4 <= F) return c + k;
  for (size_t j = 0; j < 4; ++j) pad[j] = k + j < F ? c[k + j] : 0;
  return pad;
}

// The tip's factors at the four sites from k (codes x) as columns.
TARNVOLE_AVX2 inline Factor4 tip_cols4(const TipFactors& t, const int* x, size_t k) {
  Factor4 r;
  r.s0 = _mm256_loadu_pd(t.at(x[0], k));
  r.s1 = _mm256_loadu_pd(t.at(x[1], k + 1));
  r.s2 = _mm256_loadu_pd(t.at(x[2], k + 2));
  r.s3 = _mm256_loadu_pd(t.at(x[3], k + 3));
  transpose4(r.s0, r.s1, r.s2, r.s3);
  return r;
}

// The same from the tip's codes alone, at four sites that all take the
// paired rows of TipFactors: those rows hold only three values, A where the
// state is the site's code, B at the other states of a code 1..4 and U at
// every state of an undetermined code (one-hot rows sum to 1.0 exactly
// whatever the state, and every row of 1.0 gives the same factors). So
// column s takes A at sites of code s + 1, B at the other determined sites
// and U at the undetermined ones, with no table reads.
struct TipCols {
  __m256d A, B, U;
};

TARNVOLE_AVX2 inline TipCols tip_cols(const TipFactors& t) {
  return {_mm256_set1_pd(t.paired[0][0]), _mm256_set1_pd(t.paired[0][1]),
          _mm256_set1_pd(t.paired[4][0])};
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

TARNVOLE_AVX2 inline void store_product(double* out, const Factor4& f, const Factor4& g) {
  _mm256_storeu_pd(out, _mm256_mul_pd(f.s0, g.s0));
  _mm256_storeu_pd(out + 4, _mm256_mul_pd(f.s1, g.s1));
  _mm256_storeu_pd(out + 8, _mm256_mul_pd(f.s2, g.s2));
  _mm256_storeu_pd(out + 12, _mm256_mul_pd(f.s3, g.s3));
}

// Two tips: the products of their factors, column by column (the last group
// of sites, which may hold the one site of TipFactors' single rows and lanes
// past the last site, from the tables).
TARNVOLE_AVX2 void cherry_cols(double* out, const TipFactors& ta, const int* ca,
                               const TipFactors& tb, const int* cb, size_t F) {
  const TipCols xa = tip_cols(ta), xb = tip_cols(tb);
  size_t k = 0;
  for (; k + 4 <= ta.npaired; k += 4, out += 16) {
    store_product(out, code_cols4(ca + k, xa), code_cols4(cb + k, xb));
  }
  int pa[4], pb[4];
  for (; k < F; k += 4, out += 16) {
    store_product(out, tip_cols4(ta, group_codes(ca, k, F, pa), k),
                  tip_cols4(tb, group_codes(cb, k, F, pb), k));
  }
  _mm256_zeroupper();  // as in combine_wide()
}

TARNVOLE_AVX2 void tip_step_cols(double* blk, double ea, const TipFactors& tb,
                                 const int* cb, size_t F) {
  const __m256d va = _mm256_set1_pd(ea);
  const TipCols xb = tip_cols(tb);
  size_t k = 0;
  for (; k + 4 <= tb.npaired; k += 4, blk += 16) {
    store_product(blk, col_factor4(blk, va), code_cols4(cb + k, xb));
  }
  int pb[4];
  for (; k < F; k += 4, blk += 16) {
    store_product(blk, col_factor4(blk, va), tip_cols4(tb, group_codes(cb, k, F, pb), k));
  }
  _mm256_zeroupper();
}

TARNVOLE_AVX2 void combine_cols(double* out, const double* a, double ea, const double* b,
                                double eb, size_t F) {
  const __m256d va = _mm256_set1_pd(ea), vb = _mm256_set1_pd(eb);
  for (size_t g = col_groups(F); g-- > 0; out += 16, a += 16, b += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(a + 128), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 128), _MM_HINT_T0);
    store_product(out, col_factor4(a, va), col_factor4(b, vb));
  }
  _mm256_zeroupper();
}

// A block of columns as rows (4 F entries, site by site).
TARNVOLE_AVX2 void cols_to_rows(const double* blk, size_t F, double* rows) {
  for (size_t k = 0; k < F; k += 4, blk += 16) {
    __m256d r[4];
    for (int j = 0; j < 4; ++j) r[j] = _mm256_loadu_pd(blk + 4 * j);
    transpose4(r[0], r[1], r[2], r[3]);
    for (size_t j = 0; j < 4 && k + j < F; ++j) _mm256_storeu_pd(rows + 4 * (k + j), r[j]);
  }
  _mm256_zeroupper();
}
#endif

// Likelihood of one site at the root's child: sum_s 0.25 * R_s, in state
// order.
inline double site_sum(const double* r) {
  return (((0.25 * r[0]) + (0.25 * r[1])) + (0.25 * r[2])) + (0.25 * r[3]);
}

inline double branch_factor(double y, double mu) { return std::exp(y * (-mu)); }

// Number of tips below each likelihood node.
std::vector<int> tip_counts(const LikTree& tree) {
  const size_t nt = static_cast<size_t>(tree.n);
  const size_t L = 2 * nt - 1;
  std::vector<int> ntips(L, 1);
  if (nt == 1) return ntips;
  std::vector<int> order;  // internal nodes, parents before children
  order.reserve(L - nt);
  order.push_back(tree.top);
  for (size_t i = 0; i < order.size(); ++i) {
    const int* ch = &tree.child[2 * (order[i] - nt)];
    for (int j = 0; j < 2; ++j) {
      if (ch[j] >= static_cast<int>(nt)) order.push_back(ch[j]);
    }
  }
  for (size_t i = order.size(); i-- > 0;) {
    const int* ch = &tree.child[2 * (order[i] - nt)];
    ntips[order[i]] = ntips[ch[0]] + ntips[ch[1]];
  }
  return ntips;
}

// The nodes below the top for which keep(v) holds (a set closed upwards),
// children before parents and the child with more tips first, without
// recursion.
template <class Keep>
std::vector<int> postorder(const LikTree& tree, const std::vector<int>& ntips,
                           Keep keep) {
  const int nt = tree.n;
  std::vector<int> post;
  std::vector<std::pair<int, int>> st;  // node, children pushed?
  st.emplace_back(tree.top, 0);
  while (!st.empty()) {
    const int v = st.back().first;
    if (st.back().second) {
      post.push_back(v);
      st.pop_back();
      continue;
    }
    st.back().second = 1;
    const int* ch = &tree.child[2 * (v - nt)];
    const int big = ntips[ch[1]] > ntips[ch[0]] ? 1 : 0;
    // pushed last, done first
    if (keep(ch[1 - big])) st.emplace_back(ch[1 - big], 0);
    if (keep(ch[big])) st.emplace_back(ch[big], 0);
  }
  return post;
}

// ---- sites below the double range ----------------------------------------
//
// A site's likelihood can lie below the smallest normal double (about 4^-n
// for n tips on long branches): its sum at the root's child then comes out
// subnormal or zero and its logarithm wrong or -Inf. Such sites, and only
// they, are evaluated again on their own with exact power-of-two scaling:
// whenever a node's largest entry at a site drops below 2^-256, the site's
// entries there are multiplied by 2^256 and the site's scale count goes up by
// one. The factors and products are linear in the entries, so the scaled
// evaluation performs the same operations on scaled values, and the log
// takes the count back out. A site that is truly impossible (every entry 0)
// stays 0 and gives -Inf.

constexpr double kScaleUp = 0x1p256;     // 2^256 (exactly)
constexpr double kScaleBelow = 0x1p-256;  // 2^-256 (exactly)
constexpr std::size_t kScaledChunk = 64;  // sites evaluated together, at most
constexpr std::size_t kScaledWork = std::size_t(1) << 21;  // doubles held, at most

// Scaled log-likelihoods of the given sites (ascending site numbers), from
// the tip rows tip(t, k) (four entries for tip t at site k).
template <class TipRow>
void scaled_site_logliks(const LikTree& tree, double mu,
                         const std::vector<size_t>& sites, TipRow tip,
                         double* out) {
  const size_t nt = static_cast<size_t>(tree.n);
  const std::vector<int> post =
      postorder(tree, tip_counts(tree),
                [nt](int v) { return v >= static_cast<int>(nt); });
  const double log_up = 256.0 * std::log(2.0);
  // fewer sites at a time on large trees, so the working blocks stay small
  const size_t C = std::max<size_t>(1, std::min(kScaledChunk, kScaledWork / (4 * (nt - 1))));
  std::vector<double> val((nt - 1) * 4 * C);
  std::vector<int> scale((nt - 1) * C);
  for (size_t j0 = 0; j0 < sites.size(); j0 += C) {
    const size_t nj = std::min(C, sites.size() - j0);
    for (int v : post) {
      const int* ch = &tree.child[2 * (v - nt)];
      const double e[2] = {branch_factor(tree.branch[ch[0]], mu),
                           branch_factor(tree.branch[ch[1]], mu)};
      double* vv = &val[(v - nt) * 4 * C];
      int* vs = &scale[(v - nt) * C];
      for (size_t j = 0; j < nj; ++j) {
        double f[2][4];
        int sc = 0;
        for (int c = 0; c < 2; ++c) {
          const size_t u = static_cast<size_t>(ch[c]);
          const double* row;
          if (u < nt) {
            row = tip(u, sites[j0 + j]);
          } else {
            row = &val[(u - nt) * 4 * C + 4 * j];
            sc += scale[(u - nt) * C + j];
          }
          site_factor(row, e[c], f[c]);
        }
        double* o = vv + 4 * j;
        for (int st = 0; st < 4; ++st) o[st] = f[0][st] * f[1][st];
        double mx = std::max(std::max(o[0], o[1]), std::max(o[2], o[3]));
        while (mx > 0.0 && mx < kScaleBelow) {
          for (int st = 0; st < 4; ++st) o[st] *= kScaleUp;
          mx *= kScaleUp;
          ++sc;
        }
        vs[j] = sc;
      }
    }
    const size_t top = static_cast<size_t>(tree.top) - nt;
    for (size_t j = 0; j < nj; ++j) {
      out[j0 + j] = std::log(site_sum(&val[top * 4 * C + 4 * j])) -
                    static_cast<double>(scale[top * C + j]) * log_up;
    }
  }
}

// Log-likelihood at the root's child r: sum over sites, in order, of
// log(site likelihood) * count. Sites whose likelihood underflows take their
// logarithm from the scaled evaluation; the others keep these very bits.
template <class TipRow>
double root_loglik(const LikTree& tree, double mu, const double* r,
                   const int* freq, size_t F, TipRow tip) {
  double total = 0.0;
  bool low = false;
  for (size_t k = 0; k < F; ++k) {
    const double s = site_sum(r + 4 * k);
    low = low || s < std::numeric_limits<double>::min();
    total += std::log(s) * static_cast<double>(freq[k]);
  }
  if (!low || tree.n < 2) return total;
  std::vector<size_t> sites;
  for (size_t k = 0; k < F; ++k) {
    if (site_sum(r + 4 * k) < std::numeric_limits<double>::min()) sites.push_back(k);
  }
  std::vector<double> redone(sites.size());
  scaled_site_logliks(tree, mu, sites, tip, redone.data());
  total = 0.0;
  size_t j = 0;
  for (size_t k = 0; k < F; ++k) {
    const bool again = j < sites.size() && sites[j] == k;
    const double l = again ? redone[j++] : std::log(site_sum(r + 4 * k));
    total += l * static_cast<double>(freq[k]);
  }
  return total;
}

// Refuses R's integer NA (the most negative int) among the first F counts.
void check_counts(const int* freq, size_t F) {
  for (size_t k = 0; k < F; ++k) {
    if (freq[k] == std::numeric_limits<int>::min()) {
      fail("likarrayfreq: the count of site " + num(static_cast<long long>(k + 1)) +
           " is NA");
    }
  }
}

// The two layouts of likseq's working blocks: rows, site by site (the
// two-site path, and the layout of the stored array), and columns (the
// four-site path, see col_groups()): a block's length for F sites, the three
// kinds of node, and the block as rows for the final sum.
struct BlockLayout {
  size_t (*size)(size_t F);
  void (*cherry)(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                 const int* cb, size_t F);
  void (*tip_step)(double* blk, double ea, const TipFactors& tb, const int* cb, size_t F);
  void (*combine)(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F);
  const double* (*rows)(const double* blk, size_t F, std::vector<double>& out);
};

const BlockLayout kRowBlocks = {
    [](size_t F) { return 4 * F; }, cherry_narrow,
    [](double* blk, double ea, const TipFactors& tb, const int* cb, size_t F) {
      tip_step_narrow(blk, ea, tb, cb, F);
    },
    [](double* out, const double* a, double ea, const double* b, double eb, size_t F) {
      combine_narrow(out, a, ea, b, eb, F);
    },
    [](const double* blk, size_t, std::vector<double>&) { return blk; }};

#if TARNVOLE_WIDE
const BlockLayout kColBlocks = {
    [](size_t F) { return 16 * col_groups(F); }, cherry_cols, tip_step_cols, combine_cols,
    [](const double* blk, size_t F, std::vector<double>& out) -> const double* {
      out.resize(4 * F);
      cols_to_rows(blk, F, out.data());
      return out.data();
    }};
#endif

// The walk of likseq over the internal nodes in `post` (children first, the
// child with more tips first), with a stack of at most `maxdepth` blocks of
// layout B, and the log-likelihood at the root's child.
double likseq_walk(const BlockLayout& B, const LikTree& tree, const std::vector<int>& ntips,
                   const std::vector<int>& post, size_t maxdepth, const int* codes,
                   const int* freq, size_t F, double mu, const InterruptCheck& interrupt) {
  const size_t nt = static_cast<size_t>(tree.n);
  const size_t bs = B.size(F);
  std::vector<double> pool(checked_mul(maxdepth, bs, "tipcodes"));
  size_t sp = 0;  // blocks in use
  InterruptPoller poll(interrupt, size_t(1) << 22);  // node-sites, ~10 ms
  for (int v : post) {
    poll.tick(F);
    int a = tree.child[2 * (v - nt)], b = tree.child[2 * (v - nt) + 1];
    if (ntips[b] > ntips[a]) std::swap(a, b);
    const bool ai = a >= static_cast<int>(nt), bi = b >= static_cast<int>(nt);
    const double ea = branch_factor(tree.branch[a], mu);
    const double eb = branch_factor(tree.branch[b], mu);
    if (!ai && !bi) {
      const TipFactors ta(ea, F), tb(eb, F);
      const int* ca = codes + static_cast<size_t>(a) * F;
      const int* cb = codes + static_cast<size_t>(b) * F;
      B.cherry(&pool[bs * sp++], ta, ca, tb, cb, F);
    } else if (!bi) {
      // a's block is on top of the stack and becomes v's.
      const TipFactors tb(eb, F);
      B.tip_step(&pool[bs * (sp - 1)], ea, tb, codes + static_cast<size_t>(b) * F, F);
    } else {
      // b's block is on top, a's below it; v's replaces a's.
      double* blk = &pool[bs * (sp - 2)];
      B.combine(blk, blk, ea, &pool[bs * (sp - 1)], eb, F);
      --sp;
    }
  }
  std::vector<double> rows;
  return root_loglik(tree, mu, B.rows(&pool[0], F, rows), freq, F, CodeRows{codes, F});
}

}  // namespace

// ---- tree validation -----------------------------------------------------

void build_liktree(LikTree& tree, const int* parents, size_t nparents,
                   const double* times, size_t ntimes, long long n) {
  if (n < 1) fail("nsamples: the number of tips must be at least 1, got " + num(n));
  const size_t N = ntimes;
  if (nparents < N) {
    fail("nodeparents: " + num(nparents) + " entries, fewer than the " +
         num(N) + " of nodetimes");
  }
  const size_t L = 2 * static_cast<size_t>(n) - 1;  // likelihood nodes
  if (N < L + 1) {
    fail("nodetimes: " + num(N) + " nodes; " + num(n) +
         " tips need 2n-1 likelihood nodes and a pass-through root, at least " +
         num(L + 1));
  }
  if (N > static_cast<size_t>(std::numeric_limits<int>::max())) {
    fail("nodetimes: too many nodes");
  }
  std::vector<int> nchild(N, 0);
  size_t root = N;  // 0-based
  size_t nroots = 0;
  for (size_t i = 0; i < N; ++i) {
    const int p = parents[i];
    if (p < 0 || static_cast<size_t>(p) > N) {
      fail("nodeparents: node " + num(i + 1) + " has parent " + num(p) +
           ", outside 0.." + num(N));
    }
    if (p == 0) {
      root = i;
      ++nroots;
    } else {
      ++nchild[p - 1];
    }
  }
  if (nroots != 1) {
    fail("nodeparents: the tree must have exactly one root (parent 0), found " +
         num(nroots));
  }
  for (size_t i = 0; i < N; ++i) {
    const int want = i < static_cast<size_t>(n) ? 0 : (i < L ? 2 : 1);
    if (nchild[i] != want) {
      const char* kind = i < static_cast<size_t>(n) ? "tip" : (i < L ? "internal node" : "pass-through node");
      fail("nodeparents: " + std::string(kind) + " " + num(i + 1) + " has " +
           num(nchild[i]) + " children, not " + num(want));
    }
  }
  if (root < L) {
    fail("nodeparents: the root is node " + num(root + 1) +
         ", not a pass-through node (numbered " + num(L + 1) + " or above)");
  }
  // The root has one child; it must be the top likelihood node itself.
  size_t top = N;
  for (size_t i = 0; i < N; ++i) {
    if (parents[i] == static_cast<int>(root + 1)) { top = i; break; }
  }
  if (top >= L) {
    fail("nodeparents: the root's child " + num(top + 1) +
         " must be a likelihood node (1.." + num(L) + ")");
  }
  if (n > 1 && top < static_cast<size_t>(n)) {
    fail("nodeparents: the root's child " + num(top + 1) +
         " must be an internal node when there are several tips");
  }
  // Every node must reach the root: walk up, marking nodes known to do so.
  // state: 0 unknown, 1 on the current walk, 2 reaches the root.
  std::vector<unsigned char> state(N, 0);
  state[root] = 2;
  std::vector<int> walk;
  for (size_t i = 0; i < N; ++i) {
    size_t v = i;
    walk.clear();
    while (state[v] == 0) {
      state[v] = 1;
      walk.push_back(static_cast<int>(v));
      v = static_cast<size_t>(parents[v] - 1);
    }
    if (state[v] == 1) {
      fail("nodeparents: node " + num(v + 1) +
           " lies on a cycle of parent links");
    }
    for (int w : walk) state[w] = 2;
  }
  // Branch lengths and likelihood parents.
  tree.n = static_cast<int>(n);
  tree.top = static_cast<int>(top);
  tree.lparent.assign(L, -1);
  tree.branch.assign(L, 0.0);
  tree.child.assign(2 * (L - static_cast<size_t>(n)), -1);
  const size_t pass = L + 1;  // first pass-through node number (2n)
  for (size_t c = 0; c < L; ++c) {
    if (c == top) continue;
    double y = times[c] - times[parents[c] - 1];
    size_t a = static_cast<size_t>(parents[c]);  // 1-based
    while (a >= pass) {
      const size_t pa = static_cast<size_t>(parents[a - 1]);
      // a is not the root: the root's only child is `top`.
      y = y + (times[a - 1] - times[pa - 1]);
      a = pa;
    }
    const size_t lp = a - 1;
    tree.lparent[c] = static_cast<int>(lp);
    tree.branch[c] = y;
    int* slot = &tree.child[2 * (lp - static_cast<size_t>(n))];
    slot[slot[0] < 0 ? 0 : 1] = static_cast<int>(c);
  }
}

// ---- whole-tree likelihood -----------------------------------------------

double likseq_core(const int* codes, size_t ncodes, const int* freq,
                   size_t nfreq, const int* parents, size_t nparents,
                   const double* times, size_t ntimes, double mu,
                   long long n, const InterruptCheck& interrupt) {
  if (n < 1) fail("nsamples: the number of tips must be at least 1, got " + num(n));
  const size_t nt = static_cast<size_t>(n);
  const size_t F = ncodes / nt;
  if (F < 1) {
    fail("tipcodes: " + num(ncodes) + " codes, fewer than one site for " +
         num(n) + " tips");
  }
  if (nfreq < F) {
    fail("likarrayfreq: " + num(nfreq) + " site counts, fewer than the " +
         num(F) + " sites");
  }
  check_counts(freq, F);
  LikTree tree;
  build_liktree(tree, parents, nparents, times, ntimes, n);
  checked_mul(checked_mul(4, F, "tipcodes"), 2 * nt - 1, "tipcodes");

  if (nt == 1) {
    double r[4];
    const int* c = codes;
    std::vector<double> block(4 * F);
    for (size_t k = 0; k < F; ++k) {
      tip_row(code_class(c[k]), r);
      for (int s = 0; s < 4; ++s) block[4 * k + s] = r[s];
    }
    // one tip never underflows, so the tip rows are not read
    return root_loglik(tree, mu, block.data(), freq, F, CodeRows{codes, F});
  }

  // Evaluate internal nodes in a post-order that visits the child with more
  // tips first. Each internal entry is the product of its two children's
  // factors, whatever the order, so this gives the bits of the tip-order
  // walk while keeping only about log2(n) blocks alive (a stack of blocks).
  const std::vector<int> ntips = tip_counts(tree);
  const std::vector<int> post =
      postorder(tree, ntips, [nt](int v) { return v >= static_cast<int>(nt); });
  // Blocks alive at once: one per level of the stack.
  size_t depth = 0, maxdepth = 0;
  for (int v : post) {
    int a = tree.child[2 * (v - nt)], b = tree.child[2 * (v - nt) + 1];
    const bool ai = a >= static_cast<int>(nt), bi = b >= static_cast<int>(nt);
    if (!ai && !bi) {
      maxdepth = std::max(maxdepth, ++depth);
    } else if (ai && bi) {
      --depth;
    }
  }
#if TARNVOLE_WIDE
  if (wide()) {
    return likseq_walk(kColBlocks, tree, ntips, post, maxdepth, codes, freq, F, mu,
                       interrupt);
  }
#endif
  return likseq_walk(kRowBlocks, tree, ntips, post, maxdepth, codes, freq, F, mu, interrupt);
}

// ---- incremental likelihood ----------------------------------------------

double likseqenv_core(double* likarray, size_t likarray_len, const int* freq,
                      size_t nfreq, const int* parents, size_t nparents,
                      const double* times, size_t ntimes, double mu,
                      long long n, const int* resetnodes, size_t nreset,
                      const int* startnodes, size_t nstart,
                      const InterruptCheck& interrupt) {
  if (n < 1) fail("nsamples: the number of tips must be at least 1, got " + num(n));
  const size_t F = nfreq;
  if (F < 1) fail("likarrayfreq: no site (length 0)");
  check_counts(freq, F);
  LikTree tree;
  build_liktree(tree, parents, nparents, times, ntimes, n);
  const size_t nt = static_cast<size_t>(n);
  const size_t L = 2 * nt - 1;
  const size_t block = checked_mul(4, F, "likarray");
  const size_t need = checked_mul(block, L, "likarray");
  if (likarray_len < need) {
    fail("likarray: " + num(likarray_len) + " entries, fewer than 4*F*(2n-1) = " +
         num(need));
  }
  // The caller's contract on the node vectors, checked in O(N).
  std::vector<unsigned char> named(L, 0), started(L, 0);
  for (size_t k = 0; k < nreset; ++k) {
    const int v = resetnodes[k];
    if (v <= static_cast<int>(nt) || v > static_cast<int>(L)) {
      fail("resetnodes: entry " + num(k + 1) + " is " + num(v) +
           ", not an internal node (" + num(nt + 1) + ".." + num(L) + ")");
    }
    named[v - 1] = 1;
  }
  std::vector<unsigned char> arrivals(L, 0);
  for (size_t k = 0; k < nstart; ++k) {
    const int v = startnodes[k];
    if (v < 1 || v > static_cast<int>(L)) {
      fail("startnodes: entry " + num(k + 1) + " is " + num(v) +
           ", not a likelihood node (1.." + num(L) + ")");
    }
    const int c = v - 1;
    if (named[c]) fail("startnodes: node " + num(v) + " is also in resetnodes");
    if (started[c]) fail("startnodes: node " + num(v) + " is named twice");
    started[c] = 1;
    const int p = tree.lparent[c];
    if (p < 0 || !named[p]) {
      fail("startnodes: the likelihood parent of node " + num(v) +
           " is not in resetnodes, so its stored block would be changed");
    }
    ++arrivals[p];
  }
  for (size_t v = 0; v < L; ++v) {
    if (!named[v] || static_cast<int>(v) == tree.top) continue;
    const int p = tree.lparent[v];
    if (!named[p]) {
      fail("resetnodes: not closed upwards: node " + num(v + 1) +
           " is named but its likelihood parent " + num(p + 1) + " is not");
    }
    ++arrivals[p];
  }
  for (size_t v = 0; v < L; ++v) {
    if (named[v] && arrivals[v] != 2) {
      fail("resetnodes: node " + num(v + 1) + " would receive " +
           num(arrivals[v]) +
           " arrivals, not 2: each likelihood child of a named node must be "
           "named or in startnodes");
    }
  }
  // The one question about an interrupt: nothing has been written yet.
  interrupt();
  // Rebuild the named nodes children first: under the contract each one's
  // two likelihood children are start nodes or named nodes built before it,
  // so this performs the walks' 2 x |named| propagation steps with the same
  // factors and products as the walks from the start nodes. The child with
  // more tips goes first, so that the other child's block, built last, is
  // still in cache when its parent reads it.
  if (named[tree.top]) {
    const std::vector<int> ntips = tip_counts(tree);
    for (int v : postorder(tree, ntips, [&named](int c) { return named[c] != 0; })) {
      const int* ch = &tree.child[2 * (v - nt)];
      combine(likarray + block * v, likarray + block * ch[0],
              branch_factor(tree.branch[ch[0]], mu), likarray + block * ch[1],
              branch_factor(tree.branch[ch[1]], mu), F);
    }
  }
  return root_loglik(tree, mu, likarray + block * tree.top, freq, F,
                     [likarray, block](size_t t, size_t k) {
                       return likarray + block * t + 4 * k;
                     });
}

bool wide_vectors_available() {
#if TARNVOLE_WIDE
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool use_wide_vectors(bool on) {
  g_wide = on && wide_vectors_available();
  return g_wide == 1;
}

}  // namespace tarnvole
