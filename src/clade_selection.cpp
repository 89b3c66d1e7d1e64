// Greedy clade selection and the parent vectors of the selected trees.
#include <algorithm>  // std::sort
#include <string>
#include <utility>
#include <vector>

#include "clade_engine.h"
#include "tarnvole.h"

namespace {

using tarnvole::Word;
using tarnvole::num;
using tarnvole::require;

// The clade table as packed rows, checked against n.
struct PackedTable {
  std::size_t n = 0, words = 0, nclades = 0;
  // Sized once in the constructor and never resized, so pointers returned by row() stay valid
  // while other rows are unpacked. The selection code holds several at a time.
  std::vector<Word> rows;
  std::vector<unsigned char> ready;
  // Borrowed from the caller: the table must outlive this object, because rows are unpacked from
  // it on demand.
  const std::vector<bool>* bits = nullptr;

  PackedTable(const std::vector<bool>& table, int n_) {
    require(n_ >= 1, "n: must be at least 1, got " + num(n_));
    n = static_cast<std::size_t>(n_);
    require(!table.empty() && table.size() % n == 0,
            "cladetable: " + num(static_cast<long long>(table.size())) +
                " bits, not a positive multiple of n = " + num(n_));
    // Rounds up to whole words: n = 64 gives 1 and n = 65 gives 2.
    words = (n + 63) / 64;
    nclades = table.size() / n;
    rows.assign(tarnvole::checked_mul(nclades, words, "cladetable"), 0);
    ready.assign(nclades, 0);
    bits = &table;
  }
  // Must come before row(), which indexes by id without a range test.
  void check(int id, const char* what) const {
    require(id >= 0 && static_cast<std::size_t>(id) < nclades,
            std::string(what) + ": clade id " + num(id) + " is outside the table (0.." +
                num(static_cast<long long>(nclades) - 1) + ")");
  }
  // Row of a checked clade id, unpacked on first use.
  const Word* row(int id) {
    Word* r = &rows[static_cast<std::size_t>(id) * words];
    if (!ready[id]) {
      tarnvole::bits_to_words(*bits, static_cast<std::size_t>(id) * n, n, r);
      ready[id] = 1;
    }
    return r;
  }
};

// Two entries are the minimum because both selection functions take the first two without a test.
// Only the second member of each pair, the clade id, is used.
void check_candidates(const PackedTable& t,
                      const std::vector<std::pair<int, int>>& cand) {
  require(cand.size() >= 2, "candidates: fewer than two entries");
  for (const auto& c : cand) t.check(c.second, "candidates");
}

}  // namespace

// Walks the candidates in the order given and keeps each clade that is nested in, or disjoint
// from, all those kept so far, until n-1 are held. An earlier candidate wins over a later one that
// conflicts with it, so the caller's order decides the result.
void selectphyloclades(std::vector<int>& sel, const std::vector<bool>& cladetable,
                       const std::vector<std::pair<int, int>>& candidates, int n) {
  require(n >= 2, "n: a phylogenetic tree needs at least 2 tips, got " + num(n));
  PackedTable t(cladetable, n);
  check_candidates(t, candidates);
  const std::size_t target = static_cast<std::size_t>(n) - 1;
  // The first two entries are written even when n = 2 makes the target 1, hence the floor of 2.
  require(sel.size() >= std::max<std::size_t>(2, target),
          "sel: " + num(static_cast<long long>(sel.size())) +
              " entries, fewer than max(2, n-1)");
  sel[0] = candidates[0].second;
  sel[1] = candidates[1].second;
  std::size_t count = 2;
  for (std::size_t i = 2; i < candidates.size() && count < target; ++i) {
    const int c = candidates[i].second;
    const Word* rc = t.row(c);
    bool ok = true;
    for (std::size_t j = 0; j < count && ok; ++j) {
      const tarnvole::RowRelation r = tarnvole::compare_rows(t.row(sel[j]), rc, t.words);
      // {1,2} and {2,3} share 2 and each has a member of its own, so they cannot sit in one tree.
      // {1,2} with {1,2,3} is nested and {1,2} with {3,4} disjoint, so both pairs pass.
      ok = !(r.shared && r.a_only && r.b_only);
    }
    if (ok) sel[count++] = c;
  }
}

// Gives each tip and each selected clade the smallest selected clade that contains it as parent.
// Entry j of sel becomes node n+j+1. With n = 3 and sel holding {1,2,3} and {1,2}, tips 1 and 2
// get parent 5, tip 3 gets 4, and node 5 gets 4.
void findnodeparents(std::vector<int>& parents, const std::vector<int>& sel,
                     const std::vector<bool>& cladetable, int n) {
  require(n >= 2, "n: a phylogenetic tree needs at least 2 tips, got " + num(n));
  PackedTable t(cladetable, n);
  const std::size_t K = static_cast<std::size_t>(n) - 1;
  require(sel.size() >= K, "sel: fewer than n-1 entries");
  require(parents.size() >= 2 * K + 1, "parents: fewer than 2n-1 entries");
  for (std::size_t l = 0; l < K; ++l) t.check(sel[l], "sel");
  // size[0] is a sentinel above every clade size
  std::vector<std::size_t> size(K + 1);
  size[0] = t.n + 1;
  for (std::size_t l = 1; l <= K; ++l) size[l] = tarnvole::row_size(t.row(sel[l - 1]), t.words);
  for (std::size_t tip = 0; tip < t.n; ++tip) {
    std::size_t b = 0;
    for (std::size_t l = 1; l <= K; ++l) {
      const Word* r = t.row(sel[l - 1]);
      if (((r[tip >> 6] >> (tip & 63)) & 1) && size[l] < size[b]) b = l;
    }
    parents[tip] = n + static_cast<int>(b);
  }
  for (std::size_t j = 0; j < K; ++j) {
    const Word* rj = t.row(sel[j]);
    std::size_t b = 0;
    for (std::size_t l = 1; l <= K; ++l) {
      // Only a strictly larger clade can be a parent, which also rules out entry j itself; one no
      // smaller than the best so far cannot improve on it. Both tests avoid a row comparison.
      if (size[l] <= size[j + 1] || size[l] >= size[b]) continue;
      const tarnvole::RowRelation r = tarnvole::compare_rows(rj, t.row(sel[l - 1]), t.words);
      if (!r.a_only) b = l;  // every member of entry j is in entry l-1
    }
    // A clade with no larger one around it is a root, and its entry keeps the value the caller put
    // there.
    if (b != 0) parents[t.n + j] = n + static_cast<int>(b);
  }
}

// Picks clades greedily in candidate order so that each one keeps at least one free host, the host
// that can stand at its top. The free sets are kept disjoint, so n clades over n hosts end up with
// exactly one free host each. The final sort then puts each clade at the position of its host, the
// order findparents relies on.
void selectclades(std::vector<int>& sel, const std::vector<bool>& cladetable,
                  const std::vector<std::pair<int, int>>& candidates, int n) {
  require(n >= 1, "n: a transmission tree needs at least 1 host, got " + num(n));
  PackedTable t(cladetable, n);
  check_candidates(t, candidates);
  const std::size_t target = static_cast<std::size_t>(n);
  require(sel.size() >= std::max<std::size_t>(2, target),
          "sel: " + num(static_cast<long long>(sel.size())) +
              " entries, fewer than max(2, n)");
  const std::size_t W = t.words;
  // Free hosts of each selected clade: the hosts in no smaller selected clade
  // inside it, one row per selection entry.
  std::vector<Word> freeset(std::max<std::size_t>(2, target) * W, 0);
  Word* f0 = &freeset[0];
  Word* f1 = &freeset[W];
  sel[0] = candidates[0].second;
  sel[1] = candidates[1].second;
  const Word* c0 = t.row(sel[0]);
  const Word* c1 = t.row(sel[1]);
  // If the two are nested, the larger gives up the hosts of the smaller; if they are disjoint, the
  // masking changes nothing.
  const bool first_larger = tarnvole::row_size(c0, W) > tarnvole::row_size(c1, W);
  for (std::size_t k = 0; k < W; ++k) {
    f0[k] = first_larger ? (c0[k] & ~c1[k]) : c0[k];
    f1[k] = first_larger ? c1[k] : (c1[k] & ~c0[k]);
  }
  if (target > 2) {
    std::size_t count = 2;
    std::vector<Word> rest(W);
    for (std::size_t i = 2; i < candidates.size() && count < target; ++i) {
      const int c = candidates[i].second;
      const Word* rc = t.row(c);
      // Starts as the whole candidate and loses the hosts of every selected clade inside it; what
      // remains becomes its free set.
      std::copy(rc, rc + W, rest.begin());
      bool ok = true;
      for (std::size_t j = 0; j < count && ok; ++j) {
        const Word* rs = t.row(sel[j]);
        const tarnvole::RowRelation r = tarnvole::compare_rows(rs, rc, W);
        if (r.shared && r.a_only && r.b_only) {
          ok = false;  // overlap without nesting
        } else if (r.shared && r.b_only && !r.a_only) {
          // the selected clade lies strictly inside: it tops its own hosts
          bool left = false;
          // Runs through all words without stopping early, because rest must be cut completely
          // before it is used again.
          for (std::size_t k = 0; k < W; ++k) {
            rest[k] &= ~rs[k];
            left = left || rest[k] != 0;
          }
          ok = left;
        } else if (r.shared && r.a_only && !r.b_only) {
          // inside the selected clade: it must keep a free host outside c
          const Word* fj = &freeset[j * W];
          bool keeps = false;
          // Say {1,2,3,4} has free hosts 1 and 2, and {3,4} is also selected. Candidate {2,3,4}
          // leaves host 1 free outside it, so it passes here, and its own rest becomes {2}.
          for (std::size_t k = 0; k < W; ++k) keeps = keeps || (fj[k] & ~rc[k]) != 0;
          ok = keeps;
        }
      }
      if (!ok) continue;
      sel[count] = c;
      for (std::size_t j = 0; j < count; ++j) {
        // Done only after acceptance, so a rejected candidate leaves the free sets untouched. Only
        // clades around c lose hosts, since the hosts of those inside it are already gone from
        // rest.
        for (std::size_t k = 0; k < W; ++k) freeset[j * W + k] &= ~rest[k];
      }
      std::copy(rest.begin(), rest.end(), freeset.begin() + count * W);
      ++count;
    }
  }
  // Order by the highest free host of each entry, then by clade id.
  std::vector<std::pair<std::size_t, int>> order(target);
  for (std::size_t j = 0; j < target; ++j) {
    std::size_t key = 0;
    // Scans from the top word down, so the first nonzero word holds the highest host: bit 6 of
    // word 1 gives key 70.
    for (std::size_t k = W; k-- > 0;) {
      const Word w = freeset[j * W + k];
      if (w != 0) {
        std::size_t hi = 63;
        while (!((w >> hi) & 1)) --hi;
        key = k * 64 + hi;
        break;
      }
    }
    order[j] = std::make_pair(key, sel[j]);
  }
  std::sort(order.begin(), order.end());
  for (std::size_t j = 0; j < target; ++j) sel[j] = order[j].second;
}

// Expects sel in the order left by selectclades, where entry h is the clade topped by host h. The
// parent of a host is then the top of the smallest other clade containing it, given as a 1-based
// number.
void findparents(std::vector<int>& parents, const std::vector<int>& sel,
                 const std::vector<bool>& cladetable, int n) {
  require(n >= 1, "n: a transmission tree needs at least 1 host, got " + num(n));
  PackedTable t(cladetable, n);
  const std::size_t N = t.n;
  require(sel.size() >= N, "sel: fewer than n entries");
  require(parents.size() >= N, "parents: fewer than n entries");
  for (std::size_t l = 0; l < N; ++l) t.check(sel[l], "sel");
  std::vector<std::size_t> size(N + 1);
  size[0] = N + 1;
  for (std::size_t j = 0; j < N; ++j) size[j + 1] = tarnvole::row_size(t.row(sel[j]), t.words);
  for (std::size_t h = 0; h < N; ++h) {
    std::size_t b = 0;
    for (std::size_t l = 0; l < N; ++l) {
      // A host's own clade contains it too and would otherwise make the host its own parent.
      if (l == h) continue;
      const Word* r = t.row(sel[l]);
      if (((r[h >> 6] >> (h & 63)) & 1) && size[l + 1] < size[b]) b = l + 1;
    }
    // Stays 0 when no other clade contains the host, which marks the root. For {1,2,3,4}, {2,3,4},
    // {3,4}, {4} the parents come out as 0, 1, 2, 3.
    parents[h] = static_cast<int>(b);
  }
}
