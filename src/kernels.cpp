// Which kernels run, and the dispatch of the walks to them: one switch per
// operation, on the instruction set chosen once.
#include <cstdlib>  // std::getenv

#include "kernels.h"  // last: no fused multiply-adds below

namespace tarnvole {

namespace {

Isa widest_available() {
  if (isa_available(Isa::avx2)) return Isa::avx2;
  if (isa_available(Isa::sse2)) return Isa::sse2;
  return Isa::scalar;
}

// Shared by the whole process; active_isa() fills it on first use and use_isa() overwrites it at
// any time.
int g_isa = -1;  // -1: not chosen yet, else the chosen Isa

}  // namespace

bool isa_available(Isa isa) {
  switch (isa) {
    case Isa::avx2:
#if TARNVOLE_HAVE_AVX2
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Isa::sse2:
      return TARNVOLE_HAVE_SSE2;
    case Isa::scalar:
      return true;
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

Isa active_isa() {
  if (g_isa < 0) {
    Isa isa = widest_available();
    const char* off = std::getenv("TARNVOLE_NO_AVX2");
    // Any non-empty value counts, even "0". It is read only while nothing is chosen yet, so
    // setting it later has no effect, and use_isa(Isa::avx2) overrides it.
    if (isa == Isa::avx2 && off && *off) isa = TARNVOLE_HAVE_SSE2 ? Isa::sse2 : Isa::scalar;
    g_isa = static_cast<int>(isa);
  }
  return static_cast<Isa>(g_isa);
}

bool use_isa(Isa isa) {
  if (!isa_available(isa)) {
    // A refused request still changes the choice: it drops the earlier one and takes the widest
    // set, without consulting TARNVOLE_NO_AVX2.
    g_isa = static_cast<int>(widest_available());
    return false;
  }
  g_isa = static_cast<int>(isa);
  return true;
}

void combine_rows(Isa isa, double* out, const double* a, double ea, const double* b,
                  double eb, size_t F) {
  // The CPU is not checked here, so isa must be one that isa_available() accepts. A set left out
  // of the build falls to the scalar kernel.
  switch (isa) {
#if TARNVOLE_HAVE_AVX2
    case Isa::avx2: return avx2::combine_rows(out, a, ea, b, eb, F);
#endif
#if TARNVOLE_HAVE_SSE2
    case Isa::sse2: return sse2::combine_rows(out, a, ea, b, eb, F);
#endif
    default: return scalar::combine_rows(out, a, ea, b, eb, F);
  }
}

// Doubles to allocate for one working block. The AVX2 path rounds up to whole groups of four
// sites: F = 5 gives 16 * 2 = 32, against 20 in rows. Blocks must be sized, filled and read under
// the same isa, since the layouts differ.
size_t work_size(Isa isa, size_t F) {
#if TARNVOLE_HAVE_AVX2
  if (isa == Isa::avx2) return avx2::cols_size(F);
#endif
  (void)isa;
  return 4 * F;
}

void combine_work(Isa isa, double* out, const double* a, double ea, const double* b,
                  double eb, size_t F) {
#if TARNVOLE_HAVE_AVX2
  if (isa == Isa::avx2) return avx2::combine_cols(out, a, ea, b, eb, F);
#endif
  combine_rows(isa, out, a, ea, b, eb, F);
}

void tip_step_work(Isa isa, double* blk, double ea, const TipFactors& tb, const int* cb,
                   size_t F) {
  switch (isa) {
#if TARNVOLE_HAVE_AVX2
    case Isa::avx2: return avx2::tip_step_cols(blk, ea, tb, cb, F);
#endif
#if TARNVOLE_HAVE_SSE2
    case Isa::sse2: return sse2::tip_step_rows(blk, ea, tb, cb, F);
#endif
    default: return scalar::tip_step_rows(blk, ea, tb, cb, F);
  }
}

void cherry_work(Isa isa, double* out, const TipFactors& ta, const int* ca,
                 const TipFactors& tb, const int* cb, size_t F) {
  switch (isa) {
#if TARNVOLE_HAVE_AVX2
    case Isa::avx2: return avx2::cherry_cols(out, ta, ca, tb, cb, F);
#endif
#if TARNVOLE_HAVE_SSE2
    case Isa::sse2: return sse2::cherry_rows(out, ta, ca, tb, cb, F);
#endif
    default: return scalar::cherry_rows(out, ta, ca, tb, cb, F);
  }
}

// The result points into blk or into rows, so it is valid only while that buffer lives and is not
// resized. On the AVX2 path the padding lanes are dropped, leaving exactly 4 * F doubles.
const double* work_rows(Isa isa, const double* blk, size_t F, std::vector<double>& rows) {
#if TARNVOLE_HAVE_AVX2
  if (isa == Isa::avx2) {
    rows.resize(4 * F);
    avx2::cols_to_rows(blk, F, rows.data());
    return rows.data();
  }
#endif
  (void)isa;
  (void)F;
  (void)rows;
  return blk;
}

}  // namespace tarnvole
