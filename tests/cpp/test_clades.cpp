// The exported clade functions: worked examples, the array-based and the
// streaming paths against each other, large sizes and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnvole.h"
#include "trees.h"

namespace {

std::vector<bool> bits(const char* s) {
  std::vector<bool> out;
  for (; *s; ++s) out.push_back(*s == '1');
  return out;
}

const std::vector<int> kThree = {4, 4, 5, 5, 0, 4, 5, 4, 5, 0, 5, 5, 4, 0, 4};

}  // namespace

TEST(PhyloClades, ThreeTreeExampleTables) {
  std::vector<bool> table;
  std::vector<int> counts, index(6, 0);
  int nclades = -1;
  buildphyloclades(table, counts, index, nclades, kThree, 3, 3);
  EXPECT_EQ(nclades, 3);
  EXPECT_EQ(table, bits("110111101"));
  EXPECT_EQ(counts, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(index, (std::vector<int>{0, 1, 2, 1, 1, 0}));

  // the array path gives the same tables and the first occurrences
  std::vector<bool> slots(3 * 3 * 2, false);
  makephylocladearray(slots, kThree, 3, 3);
  EXPECT_EQ(slots, bits("110111101111111110"));
  std::vector<int> first, counts2, index2(6, 0);
  tallyphyloclades(first, counts2, index2, slots, 3, 3);
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(counts2, counts);
  EXPECT_EQ(index2, index);
}

TEST(PhyloClades, PathsAndSmallSamples) {
  EXPECT_EQ(ptrootphylo({4, 4, 5, 5, 0}, 1), (std::vector<int>{4, 5}));
  EXPECT_TRUE(ptrootphylo({4, 4, 5, 5, 0}, 5).empty());
  EXPECT_EQ(ptroottrans({0, 1, 1, 2}, 4), (std::vector<int>{4, 2, 1}));
  EXPECT_THROW(ptroottrans({0, 1}, 3), std::out_of_range);
  EXPECT_THROW(ptroottrans({2, 1}, 1), std::invalid_argument);

  std::vector<bool> table;
  std::vector<int> counts, index(4, 0);
  int nclades = 0;
  buildphyloclades(table, counts, index, nclades, {3, 3, 0, 3, 3, 0, 3, 3, 0, 3, 3, 0}, 2, 4);
  EXPECT_EQ(nclades, 1);
  EXPECT_EQ(counts, (std::vector<int>{4}));
  EXPECT_EQ(table, bits("11"));
  // the caller's entry 0 is never written
  std::vector<int> idx(1, 7);
  counts.clear();
  buildphyloclades(table, counts, idx, nclades, {3, 3, 0}, 2, 1);
  EXPECT_EQ(idx[0], 7);
}

TEST(TransClades, TwoHostExample) {
  std::vector<bool> table;
  std::vector<int> counts, index(4, 0);
  int nclades = 0;
  buildclades(table, counts, index, nclades, {0, 1, 2, 0}, 2, 2);
  EXPECT_EQ(nclades, 3);
  EXPECT_EQ(table, bits("110110"));
  EXPECT_EQ(counts, (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(index, (std::vector<int>{0, 1, 2, 0}));
  std::vector<bool> slots(8, false);
  makecladearray(slots, {0, 1, 2, 0}, 2, 2);
  EXPECT_EQ(slots, bits("11011011"));
}

namespace {

// The row-by-row tally (slot array, then first occurrences) and the streaming
// tally of one sample give the same counts and index table; each clade row is
// the row of its first occurrence, and first occurrences come in slot order.
void expect_tallies_agree(const std::vector<int>& par, int n, int m, bool phylo,
                          const std::string& what) {
  const std::size_t Q = static_cast<std::size_t>(m) * (phylo ? n - 1 : n);
  std::vector<bool> slots(Q * n, false), table;
  std::vector<int> first, c1, c2, i1(Q, 0), i2(Q, 0);
  int nclades = 0;
  if (phylo) {
    makephylocladearray(slots, par, n, m);
    tallyphyloclades(first, c1, i1, slots, n, m);
    buildphyloclades(table, c2, i2, nclades, par, n, m);
  } else {
    makecladearray(slots, par, n, m);
    tallyclades(first, c1, i1, slots, n, m);
    buildclades(table, c2, i2, nclades, par, n, m);
  }
  ASSERT_EQ(c1, c2) << what;
  ASSERT_EQ(i1, i2) << what;
  ASSERT_EQ(static_cast<std::size_t>(nclades), first.size()) << what;
  for (std::size_t c = 0; c < first.size(); ++c) {
    for (int t = 0; t < n; ++t) {
      ASSERT_EQ(table[c * n + t], slots[static_cast<std::size_t>(first[c]) * n + t]) << what;
    }
    if (c > 0) {
      ASSERT_LT(first[c - 1], first[c]) << what;
    }
  }
}

}  // namespace

TEST(Clades, ArrayAndStreamingPathsAgreeOnRandomSamples) {
  std::mt19937 rng(11);
  for (int rep = 0; rep < 30; ++rep) {
    const int n = 2 + rep % 70, m = 1 + rep % 9;
    for (int kind = 0; kind < 2; ++kind) {
      const bool phylo = kind == 0;
      std::vector<std::vector<int>> pool;
      for (int k = 0; k < 3; ++k) pool.push_back(phylo ? random_phylo(n, rng) : random_trans(n, rng));
      std::vector<int> par;
      for (int j = 0; j < m; ++j) {
        const auto& t = pool[rng() % 3];
        par.insert(par.end(), t.begin(), t.end());
      }
      expect_tallies_agree(par, n, m, phylo, "rep " + std::to_string(rep));
    }
  }
}

namespace {

// Any acyclic parent vector of a phylogenetic tree: internal nodes of any
// number of children (none and one included), several roots possible.
std::vector<int> odd_phylo(int n, std::mt19937& rng) {
  std::vector<int> rank(n - 1);
  std::iota(rank.begin(), rank.end(), n + 1);
  std::shuffle(rank.begin(), rank.end(), rng);
  std::vector<int> par(2 * n - 1, 0);
  for (int v = 0; v < 2 * n - 1; ++v) {
    // a node's parent is an internal node ranked above it
    const int r = v < n ? -1 : static_cast<int>(std::find(rank.begin(), rank.end(), v + 1) - rank.begin());
    const int above = n - 2 - r;
    if (above <= 0 || rng() % 8 == 0) continue;
    par[v] = rank[r + 1 + static_cast<int>(rng() % above)];
  }
  return par;
}

}  // namespace

// The streaming tally names a clade by its parts when it saw them before, so
// samples in which one tip set comes from many different splits, and trees
// of odd forms (chains of one child repeat a tip set within a tree), must
// still give the ids and counts of the row-by-row tally.
TEST(Clades, StreamingTallyAgreesOnRepeatedCladesOfOtherSplits) {
  std::mt19937 rng(5);
  for (int rep = 0; rep < 40; ++rep) {
    const int n = 3 + rep % 9, m = 20 + 7 * rep;
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<int> par;
      for (int j = 0; j < m; ++j) {
        const auto t = kind == 0 ? random_phylo(n, rng) : kind == 1 ? random_trans(n, rng) : odd_phylo(n, rng);
        par.insert(par.end(), t.begin(), t.end());
      }
      expect_tallies_agree(par, n, m, kind != 1,
                           "rep " + std::to_string(rep) + " kind " + std::to_string(kind));
    }
  }
}

TEST(Clades, TimeStatsSumInSlotOrder) {
  std::vector<bool> table;
  std::vector<int> counts, index(6, 0);
  int nclades = 0;
  buildphyloclades(table, counts, index, nclades, kThree, 3, 3);
  std::vector<double> sums(2, 0.0), sqs(2, 0.0);
  const std::vector<double> times = {1.0, 2.0, 1.5, 2.5, 3.0, 1.2};
  phylocladetimestats(sums, sqs, times, {0, 1}, index, table, 3, 3);
  EXPECT_EQ(sums[0], 1.0 + 1.2);
  EXPECT_EQ(sums[1], (2.0 + 2.5) + 3.0);
  EXPECT_EQ(sqs[1], (4.0 + 6.25) + 9.0);
  // two chosen nodes with one clade (accepted) get equal sums
  std::vector<double> s2(3, 0.0), q2(3, 0.0);
  cladetimestats(s2, q2, {1, 2, 3}, {0, 0, 5}, {0, 0, 1}, {}, 3, 1);
  EXPECT_EQ(s2, (std::vector<double>{3, 3, 0}));
}

// 64-bit sizes: m n (n-1) above 2^31 bits.
TEST(Clades, SamplesBeyondTwoToTheThirtyOneBits) {
  const int n = 1000, m = 2200;
  std::mt19937 rng(3);
  const std::vector<int> base = random_phylo(n, rng);
  std::vector<int> par;
  par.reserve(static_cast<std::size_t>(m) * base.size());
  for (int j = 0; j < m; ++j) par.insert(par.end(), base.begin(), base.end());
  ASSERT_GT(static_cast<double>(m) * n * (n - 1), std::pow(2.0, 31));
  std::vector<bool> table;
  std::vector<int> counts, index(static_cast<std::size_t>(m) * (n - 1), 0);
  int nclades = 0;
  buildphyloclades(table, counts, index, nclades, par, n, m);
  EXPECT_EQ(nclades, n - 1);
  for (int c : counts) ASSERT_EQ(c, m);
  for (std::size_t q = 0; q < index.size(); ++q) ASSERT_EQ(index[q], static_cast<int>(q % (n - 1)));
  std::vector<double> cons = CCphylotree(par, std::vector<double>(index.size(), 1.0), {n, m});
  EXPECT_EQ(cons.back(), 1.0);

  const std::vector<int> tbase = random_trans(n, rng);
  std::vector<int> tpar;
  for (int j = 0; j < m; ++j) tpar.insert(tpar.end(), tbase.begin(), tbase.end());
  std::vector<int> tcounts, tindex(static_cast<std::size_t>(m) * n, 0);
  buildclades(table, tcounts, tindex, nclades, tpar, n, m);
  EXPECT_EQ(nclades, n);
  EXPECT_EQ(tindex.back(), n - 1);
}

TEST(Clades, MalformedInputThrowsBeforeWriting) {
  std::vector<bool> table;
  std::vector<int> counts, index(2, 0);
  int nclades = 0;
  const std::vector<int> ok = {4, 4, 5, 5, 0};
  EXPECT_THROW(buildphyloclades(table, counts, index, nclades, ok, 1, 1), std::invalid_argument);
  EXPECT_THROW(buildphyloclades(table, counts, index, nclades, ok, 3, 0), std::invalid_argument);
  EXPECT_THROW(buildphyloclades(table, counts, index, nclades, ok, 3, 2), std::invalid_argument);
  EXPECT_THROW(buildphyloclades(table, counts, index, nclades, {4, 4, 6, 5, 0}, 3, 1), std::invalid_argument);
  EXPECT_THROW(buildphyloclades(table, counts, index, nclades, {4, 1, 5, 5, 0}, 3, 1), std::invalid_argument);
  EXPECT_THROW(buildphyloclades(table, counts, index, nclades, {4, 4, 5, 5, 4}, 3, 1), std::invalid_argument);
  std::vector<int> small(1, 0);
  EXPECT_THROW(buildphyloclades(table, counts, small, nclades, ok, 3, 1), std::invalid_argument);
  std::vector<int> full = {9};
  EXPECT_THROW(buildphyloclades(table, full, index, nclades, ok, 3, 1), std::invalid_argument);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(nclades, 0);
  std::vector<bool> slots(5, false);
  EXPECT_THROW(makephylocladearray(slots, ok, 3, 1), std::invalid_argument);
  std::vector<int> first;
  EXPECT_THROW(tallyphyloclades(first, counts, index, slots, 3, 1), std::invalid_argument);
  std::vector<double> sums(1), sqs(2);
  EXPECT_THROW(phylocladetimestats(sums, sqs, {1, 2}, {0, 1}, index, table, 3, 1),
               std::invalid_argument);
  EXPECT_THROW(CCphylotree(ok, {1.0, 2.0}, {3}), std::invalid_argument);
  EXPECT_THROW(CCtranstree({0, 1}, {1.0}, {2, 1}), std::invalid_argument);
  EXPECT_THROW(CCtranstree({0, 1}, {1.0, 1.0}, {2, 1 << 30}), std::invalid_argument);
}
