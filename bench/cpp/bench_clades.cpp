// The clade tally per tree, 200 against 1,000 tips: the streaming tally
// (clades named by their parts, rows built only for new decompositions)
// against the tally that builds every node's n-bit row and compares it whole
// (this package's tally before, kept here as the peer). Same samples, same
// tables (checked), interleaved rounds. Samples: 1-4 nearest-neighbour moves
// per tree away from one random base tree.
// Build and run: make -C bench/cpp clades
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "clade_engine.h"
#include "timing.h"

using namespace tarnvole;

namespace {

std::vector<int> base_tree(int n, std::mt19937& rng) {
  std::vector<int> par(2 * n - 1, 0), lineages(n);
  std::iota(lineages.begin(), lineages.end(), 1);
  for (int k = n + 1; k <= 2 * n - 1; ++k) {
    std::shuffle(lineages.begin(), lineages.end(), rng);
    par[lineages.back() - 1] = k;
    lineages.pop_back();
    par[lineages.back() - 1] = k;
    lineages.pop_back();
    lineages.push_back(k);
  }
  return par;
}

// One nearest-neighbour move: a child of internal node v trades places with
// v's sibling.
void nni(std::vector<int>& par, int n, std::mt19937& rng) {
  const int N = 2 * n - 1;
  for (;;) {
    const int v = n + 1 + static_cast<int>(rng() % (n - 1));
    const int up = par[v - 1];
    if (up == 0) continue;
    int child = 0, sib = 0;
    for (int u = 1; u <= N; ++u) {
      if (par[u - 1] == v && (child == 0 || rng() % 2)) child = u;
      if (par[u - 1] == up && u != v) sib = u;
    }
    par[child - 1] = up;
    par[sib - 1] = v;
    return;
  }
}

std::vector<int> sample(int n, int m, std::mt19937& rng) {
  const std::vector<int> base = base_tree(n, rng);
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(m) * (2 * n - 1));
  for (int j = 0; j < m; ++j) {
    std::vector<int> p = base;
    const int moves = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < moves; ++k) nni(p, n, rng);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The peer: every node's row built whole (tree_rows), then found by its hash
// and compared whole.
void rows_tally(const SampleShape& s, const int* parents, CladeTables& tables, int* index) {
  CladeTally tally(tables, s.words);
  std::vector<Word> rows(s.slots * s.words);
  std::vector<std::uint64_t> hashes(s.slots);
  std::vector<int> pending, order;
  for (std::size_t t = 0; t < s.m; ++t) {
    tree_rows(s, parents + t * s.nodes, rows.data(), pending, order, hashes.data());
    for (std::size_t k = 0; k < s.slots; ++k) {
      const int q = static_cast<int>(t * s.slots + k);
      const int c = tally.add(&rows[k * s.words], q, hashes[k]);
      if (q != 0) index[q] = c;
    }
  }
}

}  // namespace

int main() {
  const int m = 10000, rounds = 7;
  const int ns[2] = {200, 1000};
  std::mt19937 rng(7);
  std::vector<int> par[2];
  SampleShape shape[2];
  for (int i = 0; i < 2; ++i) {
    par[i] = sample(ns[i], m, rng);
    shape[i] = check_sample(CladeKind::phylo, ns[i], m, par[i].data(), par[i].size());
  }
  std::vector<double> t_new[2], t_rows[2];
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      const SampleShape& s = shape[i];
      CladeTables a, b;
      std::vector<int> ia(s.total_slots(), 0), ib(s.total_slots(), 0);
      t_new[i].push_back(seconds([&] { tally_sample(s, par[i].data(), a, ia.data()); }));
      t_rows[i].push_back(seconds([&] { rows_tally(s, par[i].data(), b, ib.data()); }));
      if (a.counts != b.counts || a.first != b.first || a.rows != b.rows || ia != ib) {
        std::printf("tables differ at n = %d\n", ns[i]);
        return 1;
      }
    }
  }
  std::printf("clade tally of %d trees (1-4 NNI moves from one base tree), %d rounds, median (range) per tree\n",
              m, rounds);
  for (int i = 0; i < 2; ++i) {
    auto lo = [](const std::vector<double>& x) { return *std::min_element(x.begin(), x.end()); };
    auto hi = [](const std::vector<double>& x) { return *std::max_element(x.begin(), x.end()); };
    std::printf("  n = %4d: streaming %.2f us (%.2f-%.2f), whole rows %.2f us (%.2f-%.2f)\n", ns[i],
                1e6 * median(t_new[i]) / m, 1e6 * lo(t_new[i]) / m, 1e6 * hi(t_new[i]) / m,
                1e6 * median(t_rows[i]) / m, 1e6 * lo(t_rows[i]) / m, 1e6 * hi(t_rows[i]) / m);
  }
  std::vector<double> ratio_new, ratio_rows;
  for (int r = 0; r < rounds; ++r) {
    ratio_new.push_back(t_new[1][r] / t_new[0][r]);
    ratio_rows.push_back(t_rows[1][r] / t_rows[0][r]);
  }
  std::printf("  1,000 against 200 tips, per tree: streaming %.1fx (%.1f-%.1f), whole rows %.1fx (%.1f-%.1f)\n",
              median(ratio_new), *std::min_element(ratio_new.begin(), ratio_new.end()),
              *std::max_element(ratio_new.begin(), ratio_new.end()), median(ratio_rows),
              *std::min_element(ratio_rows.begin(), ratio_rows.end()),
              *std::max_element(ratio_rows.begin(), ratio_rows.end()));
  return 0;
}
