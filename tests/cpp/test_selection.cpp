// Greedy clade selection and parent reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarnvole.h"
#include "trees.h"

namespace {

// Drives the greedy clade selectors and the routines that turn a selection back into a parent
// vector, first on small hand-worked tables, then on random trees, then on malformed input. Clades
// travel as a flat row-major bool table, one row of n cells per clade, with 1-based tips or hosts
// stored one column lower. A selector fills sel with row numbers of that table, so the parent
// routine must be given the same table and the sel already filled.
std::vector<bool> rows(const std::vector<std::vector<int>>& clades, int n) {
  std::vector<bool> table(clades.size() * n, false);
  for (std::size_t c = 0; c < clades.size(); ++c) {
    for (int t : clades[c]) table[c * n + t - 1] = true;
  }
  return table;
}

// The first member is the same for every pair, so the order of ids alone sets which clade is tried
// first.
std::vector<std::pair<int, int>> candidates(const std::vector<int>& ids) {
  std::vector<std::pair<int, int>> out;
  for (int id : ids) out.emplace_back(-1, id);
  return out;
}

}  // namespace

TEST(Selection, FourTipExample) {
  const auto table = rows({{1, 2, 3, 4}, {1, 2}, {3, 4}, {2, 3}}, 4);
  std::vector<int> sel(3, -1);
  selectphyloclades(sel, table, candidates({0, 1, 3, 2}), 4);
  // Row 3, {2,3}, is tried before row 2 but shares tip 2 with the selected {1,2} without nesting,
  // so it is passed over and {3,4} fills the last slot.
  EXPECT_EQ(sel, (std::vector<int>{0, 1, 2}));
  std::vector<int> par(7, 0);
  findnodeparents(par, sel, table, 4);
  // Slot i of sel becomes node n+1+i: the full set is node 5 with parent 0, {1,2} is 6 and {3,4}
  // is 7, so tips 1 and 2 point to 6, and 6 points to 5.
  EXPECT_EQ(par, (std::vector<int>{6, 6, 7, 7, 0, 5, 5}));
}

TEST(Selection, ThreeHostExampleAndFreeHosts) {
  const auto table = rows({{1, 2, 3}, {2}, {3}}, 3);
  std::vector<int> sel(3, -1);
  selectclades(sel, table, candidates({0, 1, 2}), 3);
  EXPECT_EQ(sel, (std::vector<int>{0, 1, 2}));
  std::vector<int> par(3, -1);
  findparents(par, sel, table, 3);
  EXPECT_EQ(par, (std::vector<int>{0, 1, 1}));

  // the smaller clade first: host ordering puts {1,2} first
  const auto two = rows({{2}, {1, 2}}, 2);
  std::vector<int> sel2(2, -1);
  selectclades(sel2, two, candidates({0, 1}), 2);
  // Slot h-1 holds the clade topped by host h: {1,2} is row 1 and goes to host 1, {2} is row 0 and
  // goes to host 2.
  EXPECT_EQ(sel2, (std::vector<int>{1, 0}));

  // {2,3} inside {1,2,3} takes its last free host when {1} is selected... here
  // {1,2,3} and {1} are selected, free {2,3} and {1}; {2,3} holds every free
  // host of {1,2,3} and is rejected, {2} is accepted, then {3}
  const auto t3 = rows({{1, 2, 3}, {1}, {2, 3}, {2}, {3}}, 3);
  std::vector<int> s3(3, -1);
  selectclades(s3, t3, candidates({0, 1, 2, 3, 4}), 3);
  std::vector<int> got = s3;
  // Sorting leaves only the question of which clades were chosen, not which host each one went to.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));

  // a candidate made only of selected clades inside it has no host to top it
  const auto t4 = rows({{1}, {2}, {1, 2}, {1, 2, 3}}, 3);
  std::vector<int> s4(3, -1);
  selectclades(s4, t4, candidates({0, 1, 2, 3}), 3);
  got = s4;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
}

TEST(Selection, ShortCandidateListsStopAtTheirEnd) {
  const auto table = rows({{1, 2, 3, 4, 5}, {1, 2}, {1, 3}}, 5);
  std::vector<int> sel(4, -7);
  selectphyloclades(sel, table, candidates({0, 1, 2}), 5);
  // {1,3} clashes with {1,2}, so the list ends with two of four slots filled; the -7 start value
  // shows the rest were left untouched.
  EXPECT_EQ(sel, (std::vector<int>{0, 1, -7, -7}));
}

TEST(Selection, RoundTripOfRandomTrees) {
  std::mt19937 rng(5);
  for (int rep = 0; rep < 200; ++rep) {
    const int n = 3 + rep % 40;
    // phylogenetic: the tree's own clades, in any order
    const std::vector<int> par = random_phylo(n, rng);
    std::vector<bool> table;
    std::vector<int> counts, index(n - 1, 0);
    int nclades = 0;
    buildphyloclades(table, counts, index, nclades, par, n, 1);
    std::vector<int> ids(nclades);
    for (int c = 0; c < nclades; ++c) ids[c] = c;
    // Clades of one tree never conflict, so the greedy pass must take all of them whatever the
    // order.
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<int> sel(n - 1, -1), rebuilt(2 * n - 1, 0);
    selectphyloclades(sel, table, candidates(ids), n);
    findnodeparents(rebuilt, sel, table, n);
    std::vector<bool> table2;
    std::vector<int> counts2, index2(n - 1, 0);
    int nclades2 = 0;
    buildphyloclades(table2, counts2, index2, nclades2, rebuilt, n, 1);
    // the same set of clades, whatever the internal numbering
    std::vector<std::vector<bool>> a, b;
    for (int c = 0; c < nclades; ++c) {
      a.emplace_back(table.begin() + c * n, table.begin() + (c + 1) * n);
      b.emplace_back(table2.begin() + c * n, table2.begin() + (c + 1) * n);
    }
    // Internal nodes may be renumbered by the rebuild, which permutes the rows; sorting makes the
    // comparison one of sets.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "n = " << n;

    // transmission: the same parent vector, exactly
    const int h = 2 + rep % 40;
    const std::vector<int> tpar = random_trans(h, rng);
    std::vector<int> tcounts, tindex(h, 0);
    // table and nclades still hold the phylogenetic results here, so this relies on buildclades
    // replacing them.
    buildclades(table, tcounts, tindex, nclades, tpar, h, 1);
    std::vector<int> tids(nclades);
    for (int c = 0; c < nclades; ++c) tids[c] = c;
    std::shuffle(tids.begin(), tids.end(), rng);
    std::vector<int> tsel(std::max(2, h), -1), trebuilt(h, -1);
    selectclades(tsel, table, candidates(tids), h);
    findparents(trebuilt, tsel, table, h);
    // Hosts keep their own numbers, unlike internal nodes, so the vectors can be compared
    // directly.
    ASSERT_EQ(trebuilt, tpar) << "hosts = " << h;
  }
}

TEST(Selection, MalformedInputThrows) {
  const auto table = rows({{1, 2, 3, 4}, {1, 2}, {3, 4}}, 4);
  // For n = 4, sel has the right n-1 = 3 slots and par the right 2n-1 = 7, so the calls using them
  // fail for another reason; small is one slot short.
  std::vector<int> sel(3, 0), small(2, 0), par(7, 0);
  EXPECT_THROW(selectphyloclades(sel, table, candidates({0}), 4), std::invalid_argument);
  EXPECT_THROW(selectphyloclades(sel, table, candidates({0, 1, 9}), 4), std::invalid_argument);
  EXPECT_THROW(selectphyloclades(sel, table, candidates({0, -1}), 4), std::invalid_argument);
  EXPECT_THROW(selectphyloclades(small, table, candidates({0, 1, 2}), 4), std::invalid_argument);
  EXPECT_THROW(selectphyloclades(sel, table, candidates({0, 1, 2}), 1), std::invalid_argument);
  // The table has 3 * 4 = 12 cells, which do not divide into rows of 5.
  EXPECT_THROW(selectphyloclades(sel, table, candidates({0, 1, 2}), 5), std::invalid_argument);
  EXPECT_THROW(selectphyloclades(sel, {}, candidates({0, 1}), 4), std::invalid_argument);
  std::vector<int> shortpar(6, 0);
  EXPECT_THROW(findnodeparents(shortpar, {0, 1, 2}, table, 4), std::invalid_argument);
  // Row 7 does not exist in a table of three clades; the next call instead passes two clades where
  // four tips need three.
  EXPECT_THROW(findnodeparents(par, {0, 1, 7}, table, 4), std::invalid_argument);
  EXPECT_THROW(findnodeparents(par, {0, 1}, table, 4), std::invalid_argument);
  std::vector<int> tsel(4, 0), tpar(3, 0);
  EXPECT_THROW(selectclades(tsel, table, candidates({0, 1, 2}), 0), std::invalid_argument);
  EXPECT_THROW(selectclades(small, rows({{1}, {2}, {3}}, 3), candidates({0, 1, 2}), 3),
               std::invalid_argument);
  EXPECT_THROW(findparents(tpar, {0, 1, 2, 0}, table, 4), std::invalid_argument);
  EXPECT_THROW(findparents(par, {0, 1, 2}, rows({{1}, {2}, {3}}, 3), 4), std::invalid_argument);
}
