// Fuzz harnesses over the pure C++ boundary of each routine family. Each
// decodes its bytes into the routine's inputs, calls it, and accepts a
// std::exception as a rejection; anything else (a crash, a sanitizer report,
// a broken invariant that aborts) is a finding. The same functions replay the
// kept corpus in the unit tests.
#ifndef TARNVOLE_FUZZ_HARNESSES_H
#define TARNVOLE_FUZZ_HARNESSES_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "clade_engine.h"
#include "earlier_times.h"
#include "pruning.h"
#include "tarnvole.h"

namespace fuzz {

// Reads small integers and doubles from the input, zeros when it runs out.
class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  int small(int lo, int hi) {  // in lo..hi (lo when the range is empty)
    if (hi < lo) return lo;
    return lo + static_cast<int>(byte()) % (hi - lo + 1);
  }
  int any_int() {
    std::int32_t v = 0;
    for (int k = 0; k < 4; ++k) v = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) << 8) | byte());
    return v;
  }
  // An int that is usually near the range, sometimes anything.
  int node(int hi) {
    const std::uint8_t sel = byte();
    if (sel < 200) return static_cast<int>(sel % (hi + 2)) - 1;
    if (sel < 240) return hi + 1 + sel % 5;
    return any_int();
  }
  double real() {
    const std::uint8_t sel = byte();
    if (sel == 255) return std::numeric_limits<double>::quiet_NaN();
    if (sel == 254) return std::numeric_limits<double>::infinity();
    if (sel == 253) return -std::numeric_limits<double>::infinity();
    return (static_cast<double>(sel) + byte() / 256.0) / 16.0;
  }
  bool done() const { return i_ >= n_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

// A valid tree of n tips in the likelihood numbering, joined as the bytes
// say, with a pass-through root and `extra` pass-through nodes on branches.
inline std::vector<int> built_tree(Bytes& b, int n, int extra) {
  const int L = 2 * n - 1;
  std::vector<int> par(L + 1, 0), groups;
  for (int v = 1; v <= n; ++v) groups.push_back(v);
  for (int k = n + 1; k <= L; ++k) {
    for (int j = 0; j < 2; ++j) {
      const int g = b.small(0, static_cast<int>(groups.size()) - 1);
      par[groups[g] - 1] = k;
      groups.erase(groups.begin() + g);
    }
    groups.push_back(k);
  }
  par[groups[0] - 1] = L + 1;
  for (int e = 0; e < extra; ++e) {
    const int c = b.small(1, L);
    if (par[c - 1] == L + 1) continue;  // nothing between the root and its child
    par.push_back(par[c - 1]);
    par[c - 1] = static_cast<int>(par.size());
  }
  return par;
}

inline int fuzz_likelihood(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  const int n = b.small(0, 12);
  const int F = b.small(0, 6);
  std::vector<int> par;
  if (n >= 1 && b.small(0, 3) != 0) {
    // mostly valid trees, now and then with one entry changed
    par = built_tree(b, n, b.small(0, 4));
    if (b.small(0, 3) == 0) par[b.small(0, static_cast<int>(par.size()) - 1)] = b.node(static_cast<int>(par.size()));
  } else {
    par.resize(b.small(0, 2 * n + 6));
    for (int& p : par) p = b.node(static_cast<int>(par.size()));
  }
  const int N = b.small(0, 7) == 0 ? b.small(0, static_cast<int>(par.size()) + 1)
                                    : static_cast<int>(par.size());
  std::vector<double> times(N);
  for (double& t : times) t = b.real();
  std::vector<int> codes(static_cast<std::size_t>(n) * F + b.small(0, 2));
  for (int& c : codes) c = b.small(-1, 6);
  std::vector<int> freq(b.small(0, F + 1));
  for (int& f : freq) f = b.small(0, 5);
  const double mu = b.real();
  std::vector<int> reset(b.small(0, n + 2)), start(b.small(0, 2 * n + 1));
  for (int& r : reset) r = b.node(2 * n);
  for (int& s : start) s = b.node(2 * n);
  double whole = 0;
  bool whole_ok = false;
  try {
    whole = tarnvole::likseq_core(codes.data(), codes.size(), freq.data(), freq.size(),
                                  par.data(), par.size(), times.data(), times.size(), mu, n);
    whole_ok = true;
  } catch (const std::exception&) {
  }
  const std::size_t L = n > 0 ? 2 * static_cast<std::size_t>(n) - 1 : 0;
  std::vector<double> arr(4 * freq.size() * L + b.small(0, 1) * 3);
  const std::vector<double> before = arr;
  try {
    tarnvole::likseqenv_core(arr.data(), arr.size(), freq.data(), freq.size(), par.data(),
                             par.size(), times.data(), times.size(), mu, n, reset.data(),
                             reset.size(), start.data(), start.size());
  } catch (const std::exception&) {
    // a rejected call leaves the stored array alone
    if (!arr.empty() &&
        std::memcmp(arr.data(), before.data(), arr.size() * sizeof(double)) != 0) {
      std::abort();
    }
  }
  // on a valid tree, the full rebuild from tip blocks equals the whole tree
  if (whole_ok && freq.size() == codes.size() / n && !std::isnan(whole)) {
    const std::size_t Fv = freq.size();
    std::vector<double> tips(4 * Fv * L, 1.0);
    for (int j = 0; j < n; ++j)
      for (std::size_t k = 0; k < Fv; ++k)
        for (int s = 0; s < 4; ++s) {
          const int c = codes[j * Fv + k];
          tips[(j * Fv + k) * 4 + s] = (c >= 1 && c <= 4 && c != s + 1) ? 0.0 : 1.0;
        }
    std::vector<int> all, leaves;
    for (int v = n + 1; v <= 2 * n - 1; ++v) all.push_back(v);
    for (int v = 1; n > 1 && v <= n; ++v) leaves.push_back(v);
    const double inc = tarnvole::likseqenv_core(
        tips.data(), tips.size(), freq.data(), Fv, par.data(), par.size(), times.data(),
        times.size(), mu, n, all.data(), all.size(), leaves.data(), leaves.size());
    if (std::memcmp(&inc, &whole, sizeof(double)) != 0) std::abort();
    // the path above one node, with the children that feed it, meets the
    // contract: it must be accepted and agree with the whole tree again
    tarnvole::LikTree t;
    tarnvole::build_liktree(t, par.data(), par.size(), times.data(), times.size(), n);
    const int L2 = 2 * n - 1;
    std::vector<unsigned char> named(L2, 0);
    std::vector<int> rs, ss;
    for (int v = t.lparent[b.small(0, L2 - 1)]; v >= 0; v = t.lparent[v]) {
      named[v] = 1;
      rs.push_back(v + 1);
    }
    for (int v = 0; v < L2; ++v) {
      if (!named[v] && t.lparent[v] >= 0 && named[t.lparent[v]]) ss.push_back(v + 1);
    }
    const double again = tarnvole::likseqenv_core(
        tips.data(), tips.size(), freq.data(), Fv, par.data(), par.size(), times.data(),
        times.size(), mu, n, rs.data(), rs.size(), ss.data(), ss.size());
    if (std::memcmp(&again, &whole, sizeof(double)) != 0) std::abort();
  }
  return 0;
}

inline int fuzz_consensus(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  const bool phylo = b.small(0, 1) == 0;
  const int n = b.small(-1, 10), m = b.small(-1, 6);
  const int nodes = phylo ? 2 * n - 1 : n;
  const long long want = static_cast<long long>(nodes > 0 ? nodes : 0) * (m > 0 ? m : 0);
  std::size_t len = static_cast<std::size_t>(want);
  switch (b.small(0, 3)) {  // one short, one long, or just right
    case 0: if (len > 0) --len; break;
    case 1: ++len; break;
    default: break;
  }
  std::vector<int> par(len);
  for (int& p : par) p = b.node(nodes);
  std::vector<double> times(par.size());
  for (double& t : times) t = b.real();
  std::vector<int> dims = {n, m};
  if (b.small(0, 7) == 0) dims.pop_back();
  if (b.small(0, 15) == 0) dims[0] = b.any_int();
  if (dims.size() > 1 && b.small(0, 15) == 0) dims[1] = b.any_int();
  try {
    if (phylo) {
      CCphylotree(par, times, dims);
    } else {
      CCtranstree(par, times, dims);
    }
  } catch (const std::exception&) {
  }
  try {
    std::vector<bool> table;
    std::vector<int> counts, index(b.small(0, 40), 0);
    int C = 0;
    if (phylo) {
      buildphyloclades(table, counts, index, C, par, n, m);
    } else {
      buildclades(table, counts, index, C, par, n, m);
    }
    // a sample the streaming tally took: the row-by-row tally of the same
    // sample must give the same counts and index table
    {
      const std::size_t Q = index.size();
      std::vector<bool> slots(Q * static_cast<std::size_t>(n), false);
      std::vector<int> first, counts2, index2(Q, 0);
      if (phylo) {
        makephylocladearray(slots, par, n, m);
        tallyphyloclades(first, counts2, index2, slots, n, m);
      } else {
        makecladearray(slots, par, n, m);
        tallyclades(first, counts2, index2, slots, n, m);
      }
      if (counts2 != counts || index2 != index) std::abort();
    }
    std::vector<double> sums(b.small(0, 12)), sqs(sums.size());
    std::vector<int> chosen(sums.size());
    for (int& c : chosen) c = b.node(C);
    if (phylo) {
      phylocladetimestats(sums, sqs, times, chosen, index, table, n, m);
    } else {
      cladetimestats(sums, sqs, times, chosen, index, table, n, m);
    }
  } catch (const std::exception&) {
  }
  try {
    if (!par.empty()) ptroottrans(par, b.node(static_cast<int>(par.size())));
  } catch (const std::exception&) {
  }
  return 0;
}

inline int fuzz_selection(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  const bool phylo = b.small(0, 1) == 0;
  const int n = b.small(-1, 12);
  const int C = b.small(0, 10);
  std::vector<bool> table(static_cast<std::size_t>(C) * (n > 0 ? n : 1) + b.small(0, 3) / 3);
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = b.small(0, 1) == 1;
  std::vector<std::pair<int, int>> cand(b.small(0, 14));
  for (auto& c : cand) c = std::make_pair(b.any_int(), b.node(C));
  std::vector<int> sel(b.small(0, n + 2), -1);
  std::vector<int> par(b.small(0, 2 * n + 1), 0);
  try {
    if (phylo) {
      selectphyloclades(sel, table, cand, n);
      findnodeparents(par, sel, table, n);
    } else {
      selectclades(sel, table, cand, n);
      findparents(par, sel, table, n);
    }
  } catch (const std::exception&) {
  }
  return 0;
}

inline int fuzz_times(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  std::vector<double> x(b.small(0, 40));
  for (double& v : x) v = b.real() - 8.0;
  std::size_t used = 0;
  auto unif = [&]() {
    ++used;
    if (b.done()) return 0.5;  // the draw rejects 0 and 1: never offer them forever
    const int sel = b.small(0, 255);
    return sel == 0 ? 0.0 : (sel == 255 ? (used % 7 == 0 ? 0.5 : 1.0) : sel / 256.0);
  };
  std::vector<double> out(x.size() < 2 ? 0 : x.size() - 1);
  tarnvole::draw_earlier_times(x.data(), x.size(), unif, out.data());
  // ascending, with NaN last
  for (std::size_t k = 1; k < out.size(); ++k) {
    if (tarnvole::less_nan_last(out[k], out[k - 1])) std::abort();
  }
  return 0;
}

}  // namespace fuzz

#endif
