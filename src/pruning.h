// Jukes-Cantor sequence likelihood by Felsenstein pruning over a dated tree,
// from scratch and incrementally on a stored partial-likelihood array. Pure
// C++: no R header. Both routines share the tree validation, the kernels of
// the propagation step and the final sum, so that a full incremental rebuild
// gives the same bits as the whole-tree evaluation.
//
// Node numbers are 1-based as in the parent vector: tips 1..n, internal nodes
// n+1..2n-1 (two children each), pass-through nodes 2n..N (one child each; the
// root is one of them). The partial-likelihood array holds one block of 4*F
// doubles per likelihood node 1..2n-1: entry ((i-1)*F + (k-1))*4 + (s-1) is
// node i, site k, state s.
#ifndef TARNVOLE_PRUNING_H
#define TARNVOLE_PRUNING_H

#include <cstddef>
#include <vector>

#include "checks.h"  // InterruptCheck

// The SSE2 kernels exist wherever the compiler targets SSE2 (every x86-64
// build). The AVX2 kernels need GCC or clang on x86, which compile them for
// that target function by function; the CPU is asked at run time.
#if defined(__SSE2__)
#define TARNVOLE_HAVE_SSE2 1
#else
#define TARNVOLE_HAVE_SSE2 0
#endif
#if TARNVOLE_HAVE_SSE2 && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define TARNVOLE_HAVE_AVX2 1
#else
#define TARNVOLE_HAVE_AVX2 0
#endif

namespace tarnvole {

// A validated tree reduced to its likelihood nodes (0-based indices 0..2n-2).
struct LikTree {
  int n = 0;
  int top = -1;                // the root's child r, 0-based
  std::vector<int> lparent;    // likelihood parent of each node, -1 for r
  std::vector<double> branch;  // branch to the likelihood parent, summed
                               // upwards through pass-through nodes
  std::vector<int> child;      // two likelihood children per internal node:
                               // child[2*(v-n)], child[2*(v-n)+1]
};

// Checks that parents[0..N-1] (parents has nparents entries, N = ntimes)
// describe a tree of the form above for n tips and fills `tree`. Throws
// std::invalid_argument naming the argument and the problem otherwise.
void build_liktree(LikTree& tree, const int* parents, std::size_t nparents,
                   const double* times, std::size_t ntimes, long long n);

// Log-likelihood of the tip sequences on the tree, from scratch. codes holds
// F = ncodes / n codes per tip, tip after tip; freq the count of each site.
double likseq_core(const int* codes, std::size_t ncodes, const int* freq,
                   std::size_t nfreq, const int* parents, std::size_t nparents,
                   const double* times, std::size_t ntimes, double mu,
                   long long n,
                   const InterruptCheck& interrupt = InterruptCheck());

// Rebuilds, in `likarray`, the blocks of the internal nodes named in
// `resetnodes` from the stored blocks of `startnodes`, and returns the
// log-likelihood at the root's child. F = nfreq. Every argument and the
// pair of node vectors is checked before the array is touched.
double likseqenv_core(double* likarray, std::size_t likarray_len,
                      const int* freq, std::size_t nfreq, const int* parents,
                      std::size_t nparents, const double* times,
                      std::size_t ntimes, double mu, long long n,
                      const int* resetnodes, std::size_t nreset,
                      const int* startnodes, std::size_t nstart,
                      const InterruptCheck& interrupt = InterruptCheck());

// The kernels of the step come in three instruction sets (src/kernels.h):
// scalar, SSE2 (two sites at a time) and AVX2 (four sites at a time), all
// giving the same bits. The widest that the build and the CPU have runs,
// except that a non-empty environment variable TARNVOLE_NO_AVX2, read on
// the first evaluation, keeps AVX2 off. use_isa() chooses for tests and
// benchmarks and returns whether `isa` now runs (it does when available).
enum class Isa { scalar, sse2, avx2 };
bool isa_available(Isa isa);
Isa active_isa();
bool use_isa(Isa isa);

}  // namespace tarnvole

#endif
