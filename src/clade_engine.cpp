#include "clade_engine.h"

#include <algorithm>  // std::fill, std::max, std::sort, std::equal
#include <bitset>     // popcount of a word
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "no_contraction.h"  // last: no fused multiply-adds below

namespace tarnvole {

namespace {

// Units of work (nodes and row words) between two questions about an
// interrupt: enough that asking costs nothing next to the work, few enough
// that an interrupt is answered at once.
constexpr std::size_t kPollWork = std::size_t(1) << 22;

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A clade's hash is the sum (mod 2^64) of its members' keys, so a node's
// hash is the sum of its children's: built children-first, it costs O(1) per
// node. Equal hashes are only candidates; rows are compared exactly.
inline std::uint64_t member_key(std::size_t t) {
  return mix(0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(t) + 1));
}

std::uint64_t hash_row(const Word* row, std::size_t words) {
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < words; ++k) {
    for (Word w = row[k]; w != 0; w &= w - 1) {
      h += member_key(64 * k + static_cast<std::size_t>(__builtin_ctzll(w)));
    }
  }
  return h;
}

bool same_row(const Word* a, const Word* b, std::size_t words) {
  for (std::size_t k = 0; k < words; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

inline void set_bit(Word* row, std::size_t t) {
  row[t >> 6] |= Word(1) << (t & 63);
}

// Slot of a 0-based node of a tree, or -1 (phylogenetic tips).
inline long long slot_of(const SampleSizes& s, std::size_t v) {
  if (s.kind == CladeKind::trans) return static_cast<long long>(v);
  return v < s.n ? -1 : static_cast<long long>(v - s.n);
}

// Kahn's order of one tree of `nodes` nodes: fills `order` (children before
// parents) and returns how many nodes it reached, all of them exactly when the
// parent links have no cycle. Parent entries must be below 1 or at most nodes.
// With `kid_at` and `kids`, also lists each node's children, in node order:
// those of v are kids[kid_at[v] .. kid_at[v + 1]).
std::size_t children_first(const int* par, std::size_t nodes,
                           std::vector<int>& pending, std::vector<int>& order,
                           std::vector<int>* kid_at = nullptr,
                           std::vector<int>* kids = nullptr) {
  pending.assign(nodes, 0);
  order.resize(nodes);
  for (std::size_t v = 0; v < nodes; ++v) {
    if (par[v] >= 1) ++pending[par[v] - 1];
  }
  if (kid_at) {
    // ends of the runs, then filled backwards down to their starts
    kid_at->resize(nodes + 1);
    kids->resize(nodes);
    int* at = kid_at->data();
    int end = 0;
    for (std::size_t v = 0; v < nodes; ++v) at[v] = end += pending[v];
    at[nodes] = end;
    for (std::size_t v = nodes; v-- > 0;) {
      if (par[v] >= 1) (*kids)[static_cast<std::size_t>(--at[par[v] - 1])] = static_cast<int>(v);
    }
  }
  std::size_t head = 0, tail = 0;
  for (std::size_t v = 0; v < nodes; ++v) {
    if (pending[v] == 0) order[tail++] = static_cast<int>(v);
  }
  while (head < tail) {
    const int p = par[order[head++]];
    if (p >= 1 && --pending[p - 1] == 0) order[tail++] = p - 1;
  }
  return tail;
}

}  // namespace

SampleSizes make_sizes(CladeKind kind, long long n, long long m,
                       const char* where) {
  SampleSizes s;
  s.kind = kind;
  const bool phylo = kind == CladeKind::phylo;
  const std::string at(where);
  if (phylo && n < 2) fail(at + "n must be at least 2 tips, got " + num(n));
  if (!phylo && n < 1) fail(at + "n must be at least 1 host, got " + num(n));
  if (m < 1) fail(at + "m must be at least 1 sampled tree, got " + num(m));
  s.n = static_cast<std::size_t>(n);
  s.m = static_cast<std::size_t>(m);
  s.nodes = phylo ? 2 * s.n - 1 : s.n;
  s.slots = phylo ? s.n - 1 : s.n;
  s.words = (s.n + 63) / 64;
  checked_mul(s.nodes, s.m, "n x m");
  if (checked_mul(s.slots, s.m, "n x m") >
      static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail(at + "n x m = " + num(n) + " x " + num(m) +
         " gives more clade slots than an int can number");
  }
  return s;
}

SampleSizes check_sample(CladeKind kind, long long n, long long m,
                         const int* parents, std::size_t nparents,
                         const char* where, const InterruptCheck& interrupt) {
  const SampleSizes s = make_sizes(kind, n, m, where);
  const bool phylo = kind == CladeKind::phylo;
  const std::size_t need = s.nodes * s.m;
  if (nparents < need) {
    fail("parents: " + num(nparents) + " entries, fewer than the " +
         num(need) + " of " + num(m) + " trees of " + num(s.nodes) + " nodes");
  }
  // Each tree: entries in range, no tip as a parent, no cycle.
  std::vector<int> pending, order;
  InterruptPoller poll(interrupt, kPollWork);
  for (std::size_t t = 0; t < s.m; ++t) {
    poll.tick(s.nodes);
    const int* par = parents + t * s.nodes;
    for (std::size_t v = 0; v < s.nodes; ++v) {
      const int p = par[v];
      if (p < 1) continue;
      if (static_cast<std::size_t>(p) > s.nodes) {
        fail("parents: tree " + num(t + 1) + ", node " + num(v + 1) +
             " has parent " + num(p) + ", above the node count " +
             num(s.nodes));
      }
      if (phylo && static_cast<std::size_t>(p) <= s.n) {
        fail("parents: tree " + num(t + 1) + ", node " + num(v + 1) +
             " has the tip " + num(p) + " as its parent");
      }
    }
    if (children_first(par, s.nodes, pending, order) < s.nodes) {
      fail("parents: tree " + num(t + 1) + " has a cycle of parent links");
    }
  }
  return s;
}



void tree_rows(const SampleSizes& s, const int* par, Word* rows,
               std::vector<int>& pending, std::vector<int>& order) {
  const std::size_t W = s.words;
  std::fill(rows, rows + s.slots * W, Word(0));
  if (s.kind == CladeKind::trans) {
    for (std::size_t h = 0; h < s.n; ++h) set_bit(rows + h * W, h);
  }
  // Children before parents: each finished row is merged into its
  // parent's, a tip sets its own bit there.
  const std::size_t reached = children_first(par, s.nodes, pending, order);
  for (std::size_t i = 0; i < reached; ++i) {
    const std::size_t v = static_cast<std::size_t>(order[i]);
    const int p = par[v];
    if (p < 1) continue;
    Word* dst = rows + static_cast<std::size_t>(slot_of(s, p - 1)) * W;
    const long long sv = slot_of(s, v);
    if (sv < 0) {
      set_bit(dst, v);
    } else {
      const Word* src = rows + static_cast<std::size_t>(sv) * W;
      for (std::size_t k = 0; k < W; ++k) dst[k] |= src[k];
    }
  }
}

RowTable::RowTable(std::vector<Word>& rows, std::size_t words)
    : rows_(rows), words_(words), table_(1024, 0) {}

void RowTable::grow() {
  std::vector<int> bigger(table_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t e = 0; e < hashes_.size(); ++e) {
    std::size_t i = hashes_[e] & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = static_cast<int>(e) + 1;
  }
  table_.swap(bigger);
}

int RowTable::find(const Word* row, std::uint64_t h) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = h & mask; table_[i] != 0; i = (i + 1) & mask) {
    const int e = table_[i] - 1;
    if (hashes_[e] == h &&
        same_row(&rows_[static_cast<std::size_t>(e) * words_], row, words_)) {
      return e;
    }
  }
  return -1;
}

int RowTable::insert(const Word* row, std::uint64_t h) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = h & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  const int e = static_cast<int>(hashes_.size());
  table_[i] = e + 1;
  hashes_.push_back(h);
  rows_.insert(rows_.end(), row, row + words_);
  if (2 * hashes_.size() > table_.size()) grow();
  return e;
}

CladeTally::CladeTally(CladeTables& tables, std::size_t words)
    : t_(tables), known_(tables.rows, words) {
  t_.words = words;
}

int CladeTally::add(const Word* row, int q) {
  const std::uint64_t h = hash_row(row, t_.words);
  int c = known_.find(row, h);
  if (c >= 0) {
    ++t_.counts[c];
    return c;
  }
  c = known_.insert(row, h);
  t_.counts.push_back(1);
  t_.first.push_back(q);
  return c;
}

namespace {

// Decompositions of clades into parts, each a sorted list of ints: a member
// t as ~t (negative), a clade below as its row number (0 or more). Equal
// lists make equal clades, so a decomposition seen before names its clade
// without building a row. Lists of up to two parts (every node of a binary
// tree) are kept in the table's own entries, longer ones in a pool.
class PartsTable {
 public:
  PartsTable() : table_(1024) {}

  static std::uint64_t u(int x) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(x));
  }
  static std::uint64_t hash2(int a, int b) {
    return mix((u(a) << 32 | u(b)) + 0x9e3779b97f4a7c15ULL);
  }
  static std::uint64_t hash(const int* p, std::size_t k) {
    if (k == 2) return hash2(p[0], p[1]);
    std::uint64_t h = 0x243f6a8885a308d3ULL + k;
    for (std::size_t i = 0; i < k; ++i) h = mix(h ^ (u(p[i]) + 0x9e3779b97f4a7c15ULL));
    return h;
  }

  // The clade (row number) of the decomposition p[0..k), or -1.
  int find(const int* p, std::size_t k, std::uint64_t h) const {
    const std::size_t mask = table_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask; table_[i].clade >= 0; i = (i + 1) & mask) {
      const Entry& e = table_[i];
      if (e.tag == tag && e.len == static_cast<int>(k) && same(e, p, k)) return e.clade;
    }
    return -1;
  }

  void insert(const int* p, std::size_t k, std::uint64_t h, int clade) {
    Entry e;
    e.tag = static_cast<std::uint32_t>(h >> 32);
    e.len = static_cast<int>(k);
    e.clade = clade;
    if (k <= 2) {
      e.a = k > 0 ? p[0] : 0;
      e.b = k > 1 ? p[1] : 0;
    } else {
      e.a = static_cast<int>(long_.size());
      long_.push_back(pool_.size());
      pool_.insert(pool_.end(), p, p + k);
    }
    place(e, h);
    if (2 * ++used_ > table_.size()) {
      // a table twice the size; the hashes come again from the parts
      std::vector<Entry> old(table_.size() * 2);
      old.swap(table_);
      for (const Entry& x : old) {
        if (x.clade >= 0) place(x, rehash(x));
      }
    }
  }

 private:
  // 20 bytes an entry: the table stays small enough for the caches
  struct Entry {
    std::uint32_t tag = 0;  // high half of the hash
    int len = 0;
    int a = 0, b = 0;  // the parts (len <= 2), or a: the list's number in long_
    int clade = -1;    // -1: empty
  };
  const int* parts(const Entry& e, int* two) const {
    if (e.len > 2) return &pool_[long_[static_cast<std::size_t>(e.a)]];
    two[0] = e.a;
    two[1] = e.b;
    return two;
  }
  std::uint64_t rehash(const Entry& e) const {
    int two[2];
    return hash(parts(e, two), static_cast<std::size_t>(e.len));
  }
  bool same(const Entry& e, const int* p, std::size_t k) const {
    if (k <= 2) return (k < 1 || e.a == p[0]) && (k < 2 || e.b == p[1]);
    return std::equal(p, p + k, pool_.begin() + static_cast<std::ptrdiff_t>(long_[static_cast<std::size_t>(e.a)]));
  }
  void place(const Entry& e, std::uint64_t h) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = h & mask;
    while (table_[i].clade >= 0) i = (i + 1) & mask;
    table_[i] = e;
  }
  std::vector<Entry> table_;  // open addressing
  std::size_t used_ = 0;
  std::vector<std::size_t> long_;  // where each list of more than two parts starts
  std::vector<int> pool_;
};

}  // namespace

void tally_sample(const SampleSizes& s, const int* parents, CladeTables& tables,
                  int* index, const InterruptCheck& interrupt) {
  const std::size_t W = s.words;
  // Rows are numbered as they are first met, children first within a tree;
  // clade ids go by first slot. Both number the clades of one tree after
  // those of the trees before it, in another order within the tree.
  std::vector<Word> rows;
  RowTable known(rows, W);
  PartsTable parts_of;
  std::vector<int> id_of;  // clade id of each row, -1 until its first slot
  tables.words = W;
  tables.rows.clear();
  tables.counts.clear();
  tables.first.clear();
  // per tree: children of each node (kids[kid_at[v] .. kid_at[v + 1])),
  // children-first order, and `ident`, each node's part in its parent's
  // decomposition (~t for a tip t, its row number for a node with a slot)
  const std::size_t N = s.nodes;
  std::vector<int> kid_at(N + 1), kids(N), pending(N), order(N), ident(N);
  for (std::size_t v = 0; v < N; ++v) ident[v] = ~static_cast<int>(v);
  const std::size_t first_slot = s.kind == CladeKind::phylo ? s.n : 0;
  std::vector<int> buffer(N + 1);
  int* const parts = buffer.data();
  std::vector<Word> row(W);
  InterruptPoller poll(interrupt, kPollWork);
  for (std::size_t t = 0; t < s.m; ++t) {
    const int* par = parents + t * N;
    children_first(par, N, pending, order, &kid_at, &kids);
    std::size_t work = N;
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t v = static_cast<std::size_t>(order[i]);
      if (v < first_slot) continue;  // a tip
      // the parts in registers for two children (a binary node), where
      // stores and a wide reload of them would stall
      std::size_t k = 0;
      std::uint64_t ph;
      const int j0 = kid_at[v], j1 = kid_at[v + 1];
      if (s.kind == CladeKind::phylo && j1 - j0 == 2) {
        int a = ident[static_cast<std::size_t>(kids[static_cast<std::size_t>(j0)])];
        int b = ident[static_cast<std::size_t>(kids[static_cast<std::size_t>(j0 + 1)])];
        if (b < a) std::swap(a, b);
        parts[0] = a;
        parts[1] = b;
        k = 2;
        ph = PartsTable::hash2(a, b);
      } else {
        if (s.kind == CladeKind::trans) parts[k++] = ~static_cast<int>(v);
        for (int j = j0; j < j1; ++j) parts[k++] = ident[static_cast<std::size_t>(kids[static_cast<std::size_t>(j)])];
        std::sort(parts, parts + k);
        ph = PartsTable::hash(parts, k);
      }
      int e = parts_of.find(parts, k, ph);
      if (e < 0) {
        // a new decomposition: the node's row is the union of its parts
        std::fill(row.begin(), row.end(), Word(0));
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < k; ++i) {
          const int p = parts[i];
          if (p < 0) {
            set_bit(row.data(), static_cast<std::size_t>(~p));
            h += member_key(static_cast<std::size_t>(~p));
          } else {
            const Word* src = &rows[static_cast<std::size_t>(p) * W];
            for (std::size_t w = 0; w < W; ++w) row[w] |= src[w];
            h += known.hash(p);
          }
        }
        work += W * (k + 1);
        e = known.find(row.data(), h);
        if (e < 0) {
          e = known.insert(row.data(), h);
          id_of.push_back(-1);
        }
        parts_of.insert(parts, k, ph, e);
      }
      ident[v] = e;
    }
    // clade ids by first slot
    for (std::size_t k = 0; k < s.slots; ++k) {
      const int q = static_cast<int>(t * s.slots + k);
      int& c = id_of[static_cast<std::size_t>(ident[first_slot + k])];
      if (c < 0) {
        c = static_cast<int>(tables.counts.size());
        tables.counts.push_back(0);
        tables.first.push_back(q);
      }
      ++tables.counts[static_cast<std::size_t>(c)];
      if (q != 0) index[q] = c;
    }
    poll.tick(work);
  }
  tables.rows.resize(rows.size());
  for (std::size_t e = 0; e < id_of.size(); ++e) {
    std::copy(rows.begin() + static_cast<std::ptrdiff_t>(e * W),
              rows.begin() + static_cast<std::ptrdiff_t>((e + 1) * W),
              tables.rows.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(id_of[e]) * W));
  }
}

void clade_time_sums(double* sums, double* sqs, const double* times,
                     const int* chosen, std::size_t nchosen, const int* index,
                     std::size_t nslots, const InterruptCheck& interrupt) {
  // For each clade id, the first chosen node that carries it; the sums of
  // further nodes with the same clade are taken by a scan of their own.
  // Clade ids lie below the number of slots; an id outside that range can
  // only match by a scan of its own, which also keeps the lookup table small.
  const long long limit = static_cast<long long>(nslots);
  int top = -1;
  for (std::size_t i = 0; i < nchosen; ++i) {
    if (chosen[i] <= limit) top = std::max(top, chosen[i]);
  }
  std::vector<int> owner(static_cast<std::size_t>(top + 1), -1);
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < nchosen; ++i) {
    const int c = chosen[i];
    if (c < 0 || c > top) {
      again.push_back(i);
    } else if (owner[c] < 0) {
      owner[c] = static_cast<int>(i);
    } else {
      again.push_back(i);
    }
  }
  for (std::size_t q = 0; q < nslots; ++q) {
    const int c = index[q];
    if (c < 0 || c > top) continue;
    const int i = owner[c];
    if (i < 0) continue;
    sums[i] += times[q];
    sqs[i] += times[q] * times[q];
  }
  InterruptPoller poll(interrupt, kPollWork);
  for (std::size_t i : again) {
    poll.tick(nslots);
    for (std::size_t q = 0; q < nslots; ++q) {
      if (index[q] != chosen[i]) continue;
      sums[i] += times[q];
      sqs[i] += times[q] * times[q];
    }
  }
}

std::vector<double> consensus(CladeKind kind, const std::vector<int>& parents,
                              const std::vector<double>& times,
                              const std::vector<int>& dims,
                              const InterruptCheck& interrupt) {
  if (dims.size() < 2) {
    fail("dims: " + num(static_cast<long long>(dims.size())) +
         " entries, fewer than the two (n, m) needed");
  }
  const SampleSizes s = check_sample(kind, dims[0], dims[1], parents.data(),
                                     parents.size(), "dims: ", interrupt);
  const std::size_t Q = s.total_slots();
  if (times.size() < Q) {
    fail("times: " + num(static_cast<long long>(times.size())) +
         " entries, fewer than the " + num(static_cast<long long>(Q)) +
         " clade slots");
  }
  // 1. clade tables
  CladeTables tab;
  std::vector<int> index(Q, 0);
  tally_sample(s, parents.data(), tab, index.data(), interrupt);
  // 2-4. scores as sums of log counts in slot order; the first best wins
  std::vector<double> logcount(tab.size());
  for (std::size_t c = 0; c < tab.size(); ++c) {
    logcount[c] = std::log(static_cast<double>(tab.counts[c]));
  }
  std::size_t b = 0;
  double best = 0.0;
  for (std::size_t t = 0; t < s.m; ++t) {
    double score = 0.0;
    for (std::size_t k = 0; k < s.slots; ++k) {
      score += logcount[index[t * s.slots + k]];
    }
    if (t == 0 || score > best) {
      best = score;
      b = t;
    }
  }
  // 5-6. the chosen tree's clades and their time sums
  const int* chosen = &index[b * s.slots];
  std::vector<double> sums(s.slots, 0.0), sqs(s.slots, 0.0);
  clade_time_sums(sums.data(), sqs.data(), times.data(), chosen, s.slots,
                  index.data(), Q, interrupt);
  // 7. the consensus vector: five blocks of one entry per node, then b + 1
  const std::size_t N = s.nodes;
  std::vector<double> out(5 * N + 1, 0.0);
  const int* par = &parents[b * N];
  const double m = static_cast<double>(s.m);
  for (std::size_t v = 0; v < N; ++v) {
    out[v] = par[v];
    const long long k = slot_of(s, v);
    if (k < 0) {
      out[N + v] = m;
      continue;
    }
    const double K = static_cast<double>(tab.counts[chosen[k]]);
    const double mean = sums[k] / K;
    out[N + v] = K;
    out[2 * N + v] = mean;
    out[3 * N + v] = std::sqrt((sqs[k] - (mean * mean) * K) / (K - 1));
    out[4 * N + v] = times[b * s.slots + static_cast<std::size_t>(k)];
  }
  out[5 * N] = static_cast<double>(b + 1);
  return out;
}

RowRelation compare_rows(const Word* a, const Word* b, std::size_t words) {
  RowRelation r;
  for (std::size_t k = 0; k < words; ++k) {
    r.shared = r.shared || (a[k] & b[k]) != 0;
    r.a_only = r.a_only || (a[k] & ~b[k]) != 0;
    r.b_only = r.b_only || (b[k] & ~a[k]) != 0;
  }
  return r;
}

std::size_t row_size(const Word* row, std::size_t words) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < words; ++i) k += std::bitset<64>(row[i]).count();
  return k;
}

void bits_to_words(const std::vector<bool>& bits, std::size_t offset,
                   std::size_t n, Word* row) {
  const std::size_t W = (n + 63) / 64;
  std::fill(row, row + W, Word(0));
  for (std::size_t t = 0; t < n; ++t) {
    if (bits[offset + t]) set_bit(row, t);
  }
}

void words_to_bits(const Word* row, std::size_t n, std::vector<bool>& bits,
                   std::size_t offset) {
  for (std::size_t t = 0; t < n; ++t) {
    bits[offset + t] = (row[t >> 6] >> (t & 63)) & 1;
  }
}

}  // namespace tarnvole
