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

// The peer: every node's row built whole, children first, with its hash as
// the sum of its members' keys (so built in O(1) per node from the
// children's), then found by the hash in a RowTable and compared whole.
// Phylogenetic trees only; the keys are the peer's own (any keys give the
// same tables).
std::uint64_t key(std::size_t t) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(t) + 1);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

void rows_tally(const SampleSizes& s, const int* parents, CladeTables& tables, int* index) {
  const std::size_t W = s.words, n = s.n;
  tables.words = W;
  RowTable known(tables.rows, W);
  std::vector<Word> rows(s.slots * W);
  std::vector<std::uint64_t> hashes(s.slots);
  std::vector<int> pending(s.nodes), order;
  for (std::size_t t = 0; t < s.m; ++t) {
    const int* par = parents + t * s.nodes;
    std::fill(rows.begin(), rows.end(), Word(0));
    std::fill(hashes.begin(), hashes.end(), std::uint64_t(0));
    // children before parents (Kahn's order)
    std::fill(pending.begin(), pending.end(), 0);
    for (std::size_t v = 0; v < s.nodes; ++v) {
      if (par[v] >= 1) ++pending[par[v] - 1];
    }
    order.clear();
    for (std::size_t v = 0; v < s.nodes; ++v) {
      if (pending[v] == 0) order.push_back(static_cast<int>(v));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t v = static_cast<std::size_t>(order[i]);
      const int p = par[v];
      if (p < 1) continue;
      const std::size_t dp = static_cast<std::size_t>(p - 1) - n;
      if (v < n) {
        rows[dp * W + (v >> 6)] |= Word(1) << (v & 63);
        hashes[dp] += key(v);
      } else {
        for (std::size_t k = 0; k < W; ++k) rows[dp * W + k] |= rows[(v - n) * W + k];
        hashes[dp] += hashes[v - n];
      }
      if (--pending[p - 1] == 0) order.push_back(p - 1);
    }
    for (std::size_t k = 0; k < s.slots; ++k) {
      const int q = static_cast<int>(t * s.slots + k);
      int c = known.find(&rows[k * W], hashes[k]);
      if (c >= 0) {
        ++tables.counts[c];
      } else {
        c = known.insert(&rows[k * W], hashes[k]);
        tables.counts.push_back(1);
        tables.first.push_back(q);
      }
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
  SampleSizes sizes[2];
  for (int i = 0; i < 2; ++i) {
    par[i] = sample(ns[i], m, rng);
    sizes[i] = check_sample(CladeKind::phylo, ns[i], m, par[i].data(), par[i].size());
  }
  std::vector<double> t_new[2], t_rows[2];
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      const SampleSizes& s = sizes[i];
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
