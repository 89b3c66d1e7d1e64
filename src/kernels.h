// The kernels of the pruning step: the operations on one site that every
// instruction set performs, and the entry points of the three kernel files
// (kernels_scalar.cpp, kernels_sse2.cpp, kernels_avx2.cpp) with the choice
// between them (kernels.cpp). Pure C++: no R header.
//
// Every kernel runs, lane by lane, the very operations of site_factor() and
// a product of factors, in the same order, and none fuses a product into a
// sum (AVX2 has no multiply-add, and this header includes
// no_contraction.h). So the three instruction sets give the same bits, and
// which one runs is a question of speed only.
#ifndef TARNVOLE_KERNELS_H
#define TARNVOLE_KERNELS_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "pruning.h"         // Isa
#include "no_contraction.h"  // last: no fused multiply-adds below

namespace tarnvole {

using std::size_t;

// ---- the operations on one site -----------------------------------------

// e = exp(-mu * y): the share of a branch of length y that keeps the state.
inline double branch_factor(double y, double mu) { return std::exp(y * (-mu)); }

// Jukes-Cantor factors of one site of a child over a branch of factor e:
// f_s = e * (C_s - q) + q with q = (C_1+C_2+C_3+C_4) / 4, summed in state
// order. The vector kernels compute exactly this in each lane.
inline void site_factor(const double* c, double e, double* f) {
  const double S = ((c[0] + c[1]) + c[2]) + c[3];
  const double q = S * 0.25;
  f[0] = e * (c[0] - q) + q;
  f[1] = e * (c[1] - q) + q;
  f[2] = e * (c[2] - q) + q;
  f[3] = e * (c[3] - q) + q;
}

// Likelihood of one site at the root's child: sum_s 0.25 * R_s, in state
// order.
inline double site_sum(const double* r) {
  return (((0.25 * r[0]) + (0.25 * r[1])) + (0.25 * r[2])) + (0.25 * r[3]);
}

// The five kinds of tip code: the states 1..4 (0..3 here), and undetermined
// (4) for every other code.
inline int code_class(int code) { return (code >= 1 && code <= 4) ? code - 1 : 4; }

// The entries of a tip at a site of code `code`: one-hot for the states 1..4,
// all 1.0 for an undetermined code.
inline const double* tip_row(int code) {
  static const double rows[5][4] = {
      {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
  return rows[code_class(code)];
}

// A tip's factors over its branch, for each of the five tip rows: a tip's
// block need not be built, its factors at a site are looked up by code.
struct TipFactors {
  double f[5][4];
  explicit TipFactors(double e) {
    for (int c = 0; c < 5; ++c) site_factor(tip_row(c + 1), e, f[c]);  // code 5: undetermined
  }
  const double* at(int code) const { return f[code_class(code)]; }
};

// ---- the kernels ----------------------------------------------------------
//
// Blocks in rows hold site after site, four states each: the layout of the
// stored array that R sees. On one node, every kernel:
//  - combine: out = factors of a (over ea) times factors of b (over eb), the
//    block of a node from its two children (`out` may be `a`);
//  - tip_step: blk = factors of blk (over ea) times the factors of a tip of
//    codes cb, a node whose second child is a tip;
//  - cherry: out = the product of two tips' factors, a node of two tips.
// F is the number of sites; a tip's codes are F ints.

namespace scalar {
void combine_rows(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F);
void tip_step_rows(double* blk, double ea, const TipFactors& tb, const int* cb, size_t F);
void cherry_rows(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                 const int* cb, size_t F);
}  // namespace scalar

#if TARNVOLE_HAVE_SSE2
// Two sites at a time; an odd last site as in scalar.
namespace sse2 {
void combine_rows(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F);
void tip_step_rows(double* blk, double ea, const TipFactors& tb, const int* cb, size_t F);
void cherry_rows(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                 const int* cb, size_t F);
}  // namespace sse2
#endif

#if TARNVOLE_HAVE_AVX2
// Four sites at a time. combine_rows() serves the stored array (the last
// F % 4 sites through sse2). likseq's working blocks are its own, so on this
// path they hold each group of four sites in columns (state 1 of the four
// sites, then state 2, ...), where the factors need no transposes: a block
// of F sites takes cols_size(F) doubles, and cols_to_rows() gives it back in
// rows for the final sum.
namespace avx2 {
void combine_rows(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F);
inline size_t cols_size(size_t F) { return 16 * ((F + 3) / 4); }
void combine_cols(double* out, const double* a, double ea, const double* b, double eb,
                  size_t F);
void tip_step_cols(double* blk, double ea, const TipFactors& tb, const int* cb, size_t F);
void cherry_cols(double* out, const TipFactors& ta, const int* ca, const TipFactors& tb,
                 const int* cb, size_t F);
void cols_to_rows(const double* blk, size_t F, double* rows);
}  // namespace avx2
#endif

// ---- the choice of kernels ------------------------------------------------

// Which kernels run: isa_available(), active_isa() and use_isa() in
// pruning.h.

// The dispatch of the walks, by the instruction set in `isa`: the stored
// array's blocks are rows on every path; likseq's working blocks are rows,
// or columns on the AVX2 path.
void combine_rows(Isa isa, double* out, const double* a, double ea, const double* b,
                  double eb, size_t F);
size_t work_size(Isa isa, size_t F);
void combine_work(Isa isa, double* out, const double* a, double ea, const double* b,
                  double eb, size_t F);
void tip_step_work(Isa isa, double* blk, double ea, const TipFactors& tb, const int* cb,
                   size_t F);
void cherry_work(Isa isa, double* out, const TipFactors& ta, const int* ca,
                 const TipFactors& tb, const int* cb, size_t F);
// A working block in rows: the block itself, or its rows in `rows`.
const double* work_rows(Isa isa, const double* blk, size_t F, std::vector<double>& rows);

}  // namespace tarnvole

#endif
