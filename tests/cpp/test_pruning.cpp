// The pruning core without R: known values, the incremental rebuild against
// the whole-tree evaluation, and validation before the array is touched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "pruning.h"
#include "trees.h"

using tarnvole::likseq_core;
using tarnvole::likseqenv_core;

namespace {

// par[v] is the 1-based parent of the 0-based node v, with 0 at the root; times has one entry per
// node in the same order.
struct Tree {
  std::vector<int> par;
  std::vector<double> times;
};

// A random tree of n tips with a pass-through root 2n above node 2n-1, and
// a few pass-through nodes on other branches.
Tree random_dated(int n, int extra, std::mt19937& rng) {
  Tree t;
  t.par = random_phylo(n, rng);
  const int L = 2 * n - 1;
  int top = 0;
  for (int v = 0; v < L; ++v) {
    if (t.par[v] == 0) top = v;
  }
  // Node L + 1 = 2n becomes the only root: the old top now points to it, and the 0 appended next
  // is its own entry.
  t.par[top] = L + 1;
  t.par.push_back(0);
  // times: parents before children by depth
  std::uniform_real_distribution<double> u(0.05, 1.0);
  t.times.assign(L + 1, 0.0);
  std::vector<int> done(L + 1, 0);
  done[L] = 1;
  // Parents need not come before children in number order, so the sweeps repeat until one places
  // no node. Each node is dated at least 0.05 after its parent, which keeps the branches positive.
  for (bool again = true; again;) {
    again = false;
    for (int v = 0; v < L; ++v) {
      if (!done[v] && done[t.par[v] - 1]) {
        t.times[v] = t.times[t.par[v] - 1] + u(rng);
        done[v] = 1;
        again = true;
      }
    }
  }
  for (int k = 0; k < extra; ++k) {
    int c = static_cast<int>(rng() % L);
    // The branch above the top is left whole, so the result can have fewer than `extra` added
    // nodes.
    if (c == top) continue;
    const int p = t.par[c];
    t.par.push_back(p);
    t.times.push_back(0.5 * (t.times[c] + t.times[p - 1]));
    // The size is read after the push, so it is the 1-based number of the new node. With n = 3
    // there are 6 nodes before the first splice, and node 7 goes in halfway between c and its old
    // parent, which may itself be a spliced node.
    t.par[c] = static_cast<int>(t.par.size());
  }
  return t;
}

// Builds the stored array a rebuild starts from. Tip blocks come first; the internal blocks hold
// 1.0 only until the rebuild overwrites them.
std::vector<double> tip_array(const std::vector<int>& codes, int n, int F) {
  std::vector<double> a(4 * F * (2 * n - 1), 1.0);
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < F; ++k) {
      const int c = codes[j * F + k];
      for (int s = 0; s < 4; ++s) {
        // Codes are 1-based and s is 0-based: code 2 gives 0, 1, 0, 0. A code outside 1..4 rules
        // out no state and gives four ones.
        a[(j * F + k) * 4 + s] = (c >= 1 && c <= 4 && c != s + 1) ? 0.0 : 1.0;
      }
    }
  }
  return a;
}

}  // namespace

TEST(Pruning, KnownValues) {
  const std::vector<int> par = {3, 3, 4, 0};
  const std::vector<double> t = {1.0, 1.0, 0.5, 0.0};
  const int one = 1;
  // A single tip has probability 1/4 per site whatever its branch length, and the count of 3
  // multiplies the logarithm.
  EXPECT_EQ(likseq_core(&one, 1, std::vector<int>{3}.data(), 1, std::vector<int>{2, 0}.data(),
                        2, std::vector<double>{1, 0}.data(), 2, 1.0, 1),
            3 * std::log(0.25));
  const std::vector<int> same = {1, 1}, diff = {1, 2}, freq = {1};
  // Each tip lies 0.5 below node 3, so the path between them has length 1. Equal states then have
  // probability 1/4 + 3/4 exp(-1) given the first tip, and a particular different state 1/4 (1 -
  // exp(-1)).
  EXPECT_NEAR(likseq_core(same.data(), 2, freq.data(), 1, par.data(), 4, t.data(), 4, 1.0, 2),
              std::log(0.25 * (0.25 + 0.75 * std::exp(-1.0))), 1e-14);
  EXPECT_NEAR(likseq_core(diff.data(), 2, freq.data(), 1, par.data(), 4, t.data(), 4, 1.0, 2),
              std::log(0.25 * 0.25 * (1 - std::exp(-1.0))), 1e-14);
  // At rate 0 no state can change, so two different tips have likelihood 0 and its logarithm is
  // minus infinity.
  EXPECT_EQ(likseq_core(diff.data(), 2, freq.data(), 1, par.data(), 4, t.data(), 4, 0.0, 2),
            -INFINITY);
}

TEST(Pruning, FullRebuildIsBitIdenticalToTheWholeTree) {
  std::mt19937 rng(9);
  for (int rep = 0; rep < 40; ++rep) {
    const int n = 2 + rep * 3, F = 1 + rep % 17;
    Tree t = random_dated(n, rep % 5, rng);
    std::vector<int> codes(n * F), freq(F);
    // Codes run from -1 to 5, so known states are mixed with values on both sides of 1..4.
    for (int& c : codes) c = static_cast<int>(rng() % 7) - 1;
    for (int& f : freq) f = 1 + static_cast<int>(rng() % 4);
    const double mu = 0.3 + (rep % 4);
    const double whole = likseq_core(codes.data(), codes.size(), freq.data(), F, t.par.data(),
                                     t.par.size(), t.times.data(), t.times.size(), mu, n);
    std::vector<double> arr = tip_array(codes, n, F);
    std::vector<int> reset, start;
    for (int v = n + 1; v <= 2 * n - 1; ++v) reset.push_back(v);
    // The rebuild must not depend on the order in which the reset nodes are named.
    std::shuffle(reset.begin(), reset.end(), rng);
    for (int v = 1; v <= n; ++v) start.push_back(v);
    const double inc = likseqenv_core(arr.data(), arr.size(), freq.data(), F, t.par.data(),
                                      t.par.size(), t.times.data(), t.times.size(), mu, n,
                                      reset.data(), reset.size(), start.data(), start.size());
    // memcmp compares the bits, so even a difference in the last place fails, which a tolerance
    // would let pass.
    ASSERT_EQ(std::memcmp(&whole, &inc, sizeof(double)), 0) << "n = " << n;
    // nothing named: the stored root's child block again
    const double again = likseqenv_core(arr.data(), arr.size(), freq.data(), F, t.par.data(),
                                        t.par.size(), t.times.data(), t.times.size(), mu, n,
                                        nullptr, 0, nullptr, 0);
    ASSERT_EQ(std::memcmp(&whole, &again, sizeof(double)), 0);
  }
}

// The kernels of every instruction set that the build and the CPU have
// against the scalar ones: the same log-likelihood and the same stored
// blocks, bit for bit, for site counts that leave every remainder of 4 and 2.
TEST(Pruning, EveryInstructionSetGivesTheSameBits) {
  // The scalar set stays at index 0 because the comparisons below use that entry as the reference.
  std::vector<tarnvole::Isa> isas = {tarnvole::Isa::scalar};
  for (tarnvole::Isa isa : {tarnvole::Isa::sse2, tarnvole::Isa::avx2}) {
    if (tarnvole::isa_available(isa)) isas.push_back(isa);
  }
  if (isas.size() < 2) GTEST_SKIP() << "only the scalar kernels on this CPU";
  std::mt19937 rng(31);
  for (int rep = 0; rep < 30; ++rep) {
    const int n = 2 + rep * 5, F = 1 + rep % 11;
    Tree t = random_dated(n, rep % 4, rng);
    std::vector<int> codes(n * F), freq(F);
    for (int& c : codes) c = static_cast<int>(rng() % 7) - 1;
    for (int& f : freq) f = 1 + static_cast<int>(rng() % 4);
    const double mu = 0.2 + (rep % 5);
    std::vector<double> whole(isas.size());
    std::vector<std::vector<double>> arr(isas.size());
    for (std::size_t w = 0; w < isas.size(); ++w) {
      // The choice of kernels is shared state that outlasts the call, so it is set and confirmed
      // before each evaluation. Tree, codes and counts stay the same across the sets, leaving the
      // kernels as the only difference.
      ASSERT_TRUE(tarnvole::use_isa(isas[w]));
      ASSERT_EQ(tarnvole::active_isa(), isas[w]);
      whole[w] = likseq_core(codes.data(), codes.size(), freq.data(), F, t.par.data(),
                             t.par.size(), t.times.data(), t.times.size(), mu, n);
      arr[w] = tip_array(codes, n, F);
      std::vector<int> reset, start;
      for (int v = n + 1; v <= 2 * n - 1; ++v) reset.push_back(v);
      for (int v = 1; v <= n; ++v) start.push_back(v);
      likseqenv_core(arr[w].data(), arr[w].size(), freq.data(), F, t.par.data(), t.par.size(),
                     t.times.data(), t.times.size(), mu, n, reset.data(), reset.size(),
                     start.data(), start.size());
    }
    for (std::size_t w = 1; w < isas.size(); ++w) {
      ASSERT_EQ(std::memcmp(&whole[0], &whole[w], sizeof(double)), 0)
          << "n = " << n << ", kernels " << static_cast<int>(isas[w]);
      ASSERT_EQ(std::memcmp(arr[0].data(), arr[w].data(), arr[0].size() * sizeof(double)), 0)
          << "n = " << n << ", F = " << F << ", kernels " << static_cast<int>(isas[w]);
    }
  }
  // Later tests in the same process run with whatever is chosen last, so the widest set in the
  // list is left active.
  tarnvole::use_isa(isas.back());
}

// Each pair breaks one rule linking the two node lists, and the untouched 0.5 entries show that
// the check came before any write.
TEST(Pruning, BrokenContractsLeaveTheArrayAlone) {
  // ((1,2)5,(3,4)6)7, root 8
  const std::vector<int> par = {5, 5, 6, 6, 7, 7, 8, 0};
  const std::vector<double> t = {2, 2, 2, 2, 1, 1, 0, 0};
  const std::vector<int> freq = {1};
  struct Case { std::vector<int> reset, start; };
  // In order: a tip named for reset; node 5 reset without its ancestor 7; node 7 reset while its
  // child 6 is in neither list; tip 4 named twice; node 5 in both lists; a start node with nothing
  // to reset; tip 4 left out although 6 needs it; and a start number below 1.
  const std::vector<Case> cases = {
      {{4}, {1, 2}}, {{5}, {1, 2}}, {{5, 7}, {1, 2}}, {{5, 6, 7}, {1, 2, 3, 4, 4}},
      {{5, 6, 7}, {1, 2, 3, 4, 5}}, {{}, {7}}, {{5, 6, 7}, {1, 2, 3}}, {{5, 6, 7}, {0}}};
  for (const Case& c : cases) {
    // One site on 7 likelihood nodes takes 4 * 1 * 7 = 28 entries.
    std::vector<double> arr(28, 0.5);
    EXPECT_THROW(likseqenv_core(arr.data(), arr.size(), freq.data(), 1, par.data(), par.size(),
                                t.data(), t.size(), 1.0, 4, c.reset.data(), c.reset.size(),
                                c.start.data(), c.start.size()),
                 std::invalid_argument);
    for (double x : arr) ASSERT_EQ(x, 0.5);
  }
  // One entry short of 28, with node lists that are otherwise valid, so the length alone must
  // cause the throw.
  std::vector<double> arr(27, 0.5);
  const std::vector<int> all = {5, 6, 7}, tips = {1, 2, 3, 4};
  EXPECT_THROW(likseqenv_core(arr.data(), arr.size(), freq.data(), 1, par.data(), par.size(),
                              t.data(), t.size(), 1.0, 4, all.data(), 3, tips.data(), 4),
               std::invalid_argument);
}
