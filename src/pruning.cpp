// The whole-tree and the incremental likelihood: tree validation, the walks
// over the likelihood nodes, the final sum and the rescaled evaluation of
// sites below the double range. The arithmetic on the blocks is the
// kernels' (kernels.h).
#include "pruning.h"

#include <algorithm>  // std::max, std::min, std::swap
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "checks.h"
#include "kernels.h"  // last: no fused multiply-adds below

namespace tarnvole {

namespace {

// Number of tips below each likelihood node.
std::vector<int> tip_counts(const LikTree& tree) {
  const size_t nt = static_cast<size_t>(tree.n);
  const size_t L = 2 * nt - 1;
  std::vector<int> ntips(L, 1);
  if (nt == 1) return ntips;
  std::vector<int> order;  // internal nodes, parents before children
  order.reserve(L - nt);
  order.push_back(tree.top);
  for (size_t i = 0; i < order.size(); ++i) {
    const int* ch = &tree.child[2 * (order[i] - nt)];
    for (int j = 0; j < 2; ++j) {
      if (ch[j] >= static_cast<int>(nt)) order.push_back(ch[j]);
    }
  }
  for (size_t i = order.size(); i-- > 0;) {
    const int* ch = &tree.child[2 * (order[i] - nt)];
    ntips[order[i]] = ntips[ch[0]] + ntips[ch[1]];
  }
  return ntips;
}

// The nodes below the top for which keep(v) holds (a set closed upwards),
// children before parents and the child with more tips first, without
// recursion.
template <class Keep>
std::vector<int> postorder(const LikTree& tree, const std::vector<int>& ntips,
                           Keep keep) {
  const int nt = tree.n;
  std::vector<int> post;
  std::vector<std::pair<int, int>> st;  // node, children pushed?
  st.emplace_back(tree.top, 0);
  while (!st.empty()) {
    const int v = st.back().first;
    if (st.back().second) {
      post.push_back(v);
      st.pop_back();
      continue;
    }
    st.back().second = 1;
    const int* ch = &tree.child[2 * (v - nt)];
    const int big = ntips[ch[1]] > ntips[ch[0]] ? 1 : 0;
    // pushed last, done first
    if (keep(ch[1 - big])) st.emplace_back(ch[1 - big], 0);
    if (keep(ch[big])) st.emplace_back(ch[big], 0);
  }
  return post;
}

// ---- sites below the double range ----------------------------------------
//
// A site's likelihood can lie below the smallest normal double (about 4^-n
// for n tips on long branches): its sum at the root's child then comes out
// subnormal or zero and its logarithm wrong or -Inf.
//
// Such sites, and only they, are evaluated again on their own with exact
// power-of-two scaling: whenever a node's largest entry at a site drops
// below 2^-256, the site's entries there are multiplied by 2^256 and the
// site's scale count goes up by one.
//
// The factors and products are linear in the entries, so the scaled
// evaluation performs the same operations on scaled values, and the log
// takes the count back out. A site that is truly impossible (every entry 0)
// stays 0 and gives -Inf.

constexpr double kScaleUp = 0x1p256;     // 2^256 (exactly)
constexpr double kScaleBelow = 0x1p-256;  // 2^-256 (exactly)
constexpr std::size_t kScaledChunk = 64;  // sites evaluated together, at most
constexpr std::size_t kScaledWork = std::size_t(1) << 21;  // doubles held, at most

// Scaled log-likelihoods of the given sites (ascending site numbers), from
// the tip rows tip(t, k) (four entries for tip t at site k).
template <class TipRow>
void scaled_site_logliks(const LikTree& tree, double mu,
                         const std::vector<size_t>& sites, TipRow tip,
                         double* out) {
  const size_t nt = static_cast<size_t>(tree.n);
  const std::vector<int> post =
      postorder(tree, tip_counts(tree),
                [nt](int v) { return v >= static_cast<int>(nt); });
  const double log_up = 256.0 * std::log(2.0);
  // fewer sites at a time on large trees, so the working blocks stay small
  const size_t C = std::max<size_t>(1, std::min(kScaledChunk, kScaledWork / (4 * (nt - 1))));
  std::vector<double> val((nt - 1) * 4 * C);
  std::vector<int> scale((nt - 1) * C);
  for (size_t j0 = 0; j0 < sites.size(); j0 += C) {
    const size_t nj = std::min(C, sites.size() - j0);
    for (int v : post) {
      const int* ch = &tree.child[2 * (v - nt)];
      const double e[2] = {branch_factor(tree.branch[ch[0]], mu),
                           branch_factor(tree.branch[ch[1]], mu)};
      double* vv = &val[(v - nt) * 4 * C];
      int* vs = &scale[(v - nt) * C];
      for (size_t j = 0; j < nj; ++j) {
        double f[2][4];
        int sc = 0;
        for (int c = 0; c < 2; ++c) {
          const size_t u = static_cast<size_t>(ch[c]);
          const double* row;
          if (u < nt) {
            row = tip(u, sites[j0 + j]);
          } else {
            row = &val[(u - nt) * 4 * C + 4 * j];
            sc += scale[(u - nt) * C + j];
          }
          site_factor(row, e[c], f[c]);
        }
        double* o = vv + 4 * j;
        for (int st = 0; st < 4; ++st) o[st] = f[0][st] * f[1][st];
        double mx = std::max(std::max(o[0], o[1]), std::max(o[2], o[3]));
        while (mx > 0.0 && mx < kScaleBelow) {
          for (int st = 0; st < 4; ++st) o[st] *= kScaleUp;
          mx *= kScaleUp;
          ++sc;
        }
        vs[j] = sc;
      }
    }
    const size_t top = static_cast<size_t>(tree.top) - nt;
    for (size_t j = 0; j < nj; ++j) {
      out[j0 + j] = std::log(site_sum(&val[top * 4 * C + 4 * j])) -
                    static_cast<double>(scale[top * C + j]) * log_up;
    }
  }
}

// Log-likelihood at the root's child r: sum over sites, in order, of
// log(site likelihood) * count. Sites whose likelihood underflows take their
// logarithm from the scaled evaluation; the others keep these very bits.
template <class TipRow>
double root_loglik(const LikTree& tree, double mu, const double* r,
                   const int* freq, size_t F, TipRow tip) {
  double total = 0.0;
  bool low = false;
  for (size_t k = 0; k < F; ++k) {
    const double s = site_sum(r + 4 * k);
    low = low || s < std::numeric_limits<double>::min();
    total += std::log(s) * static_cast<double>(freq[k]);
  }
  if (!low || tree.n < 2) return total;
  std::vector<size_t> sites;
  for (size_t k = 0; k < F; ++k) {
    if (site_sum(r + 4 * k) < std::numeric_limits<double>::min()) sites.push_back(k);
  }
  std::vector<double> redone(sites.size());
  scaled_site_logliks(tree, mu, sites, tip, redone.data());
  total = 0.0;
  size_t j = 0;
  for (size_t k = 0; k < F; ++k) {
    const bool again = j < sites.size() && sites[j] == k;
    const double l = again ? redone[j++] : std::log(site_sum(r + 4 * k));
    total += l * static_cast<double>(freq[k]);
  }
  return total;
}

// Refuses R's integer NA (the most negative int) among the first F counts.
void check_counts(const int* freq, size_t F) {
  for (size_t k = 0; k < F; ++k) {
    if (freq[k] == std::numeric_limits<int>::min()) {
      fail("likarrayfreq: the count of site " + num(static_cast<long long>(k + 1)) +
           " is NA");
    }
  }
}

// The rows of likseq's tips, read by code (tip t, site k), for the rescaled
// evaluation.
struct CodeRows {
  const int* codes;
  size_t F;
  const double* operator()(size_t t, size_t k) const { return tip_row(codes[t * F + k]); }
};

// The walk of likseq over the internal nodes in `post` (children first, the
// child with more tips first) on a stack of at most `maxdepth` working
// blocks, with the kernels of `isa`, and the log-likelihood at the root's
// child.
double likseq_walk(Isa isa, const LikTree& tree, const std::vector<int>& ntips,
                   const std::vector<int>& post, size_t maxdepth, const int* codes,
                   const int* freq, size_t F, double mu, const InterruptCheck& interrupt) {
  const size_t nt = static_cast<size_t>(tree.n);
  const size_t bs = work_size(isa, F);
  std::vector<double> pool(checked_mul(maxdepth, bs, "tipcodes"));
  size_t sp = 0;  // blocks in use
  InterruptPoller poll(interrupt, size_t(1) << 22);  // node-sites between two questions
  for (int v : post) {
    poll.tick(F);
    int a = tree.child[2 * (v - nt)], b = tree.child[2 * (v - nt) + 1];
    if (ntips[b] > ntips[a]) std::swap(a, b);
    const bool ai = a >= static_cast<int>(nt), bi = b >= static_cast<int>(nt);
    const double ea = branch_factor(tree.branch[a], mu);
    const double eb = branch_factor(tree.branch[b], mu);
    if (!ai && !bi) {
      const TipFactors ta(ea), tb(eb);
      const int* ca = codes + static_cast<size_t>(a) * F;
      const int* cb = codes + static_cast<size_t>(b) * F;
      cherry_work(isa, &pool[bs * sp++], ta, ca, tb, cb, F);
    } else if (!bi) {
      // a's block is on top of the stack and becomes v's.
      const TipFactors tb(eb);
      tip_step_work(isa, &pool[bs * (sp - 1)], ea, tb, codes + static_cast<size_t>(b) * F, F);
    } else {
      // b's block is on top, a's below it; v's replaces a's.
      double* blk = &pool[bs * (sp - 2)];
      combine_work(isa, blk, blk, ea, &pool[bs * (sp - 1)], eb, F);
      --sp;
    }
  }
  std::vector<double> rows;
  return root_loglik(tree, mu, work_rows(isa, &pool[0], F, rows), freq, F, CodeRows{codes, F});
}

}  // namespace

// ---- tree validation -----------------------------------------------------

void build_liktree(LikTree& tree, const int* parents, size_t nparents,
                   const double* times, size_t ntimes, long long n) {
  if (n < 1) fail("nsamples: the number of tips must be at least 1, got " + num(n));
  const size_t N = ntimes;
  if (nparents < N) {
    fail("nodeparents: " + num(nparents) + " entries, fewer than the " +
         num(N) + " of nodetimes");
  }
  const size_t L = 2 * static_cast<size_t>(n) - 1;  // likelihood nodes
  if (N < L + 1) {
    fail("nodetimes: " + num(N) + " nodes; " + num(n) +
         " tips need 2n-1 likelihood nodes and a pass-through root, at least " +
         num(L + 1));
  }
  if (N > static_cast<size_t>(std::numeric_limits<int>::max())) {
    fail("nodetimes: too many nodes");
  }
  std::vector<int> nchild(N, 0);
  size_t root = N;  // 0-based
  size_t nroots = 0;
  for (size_t i = 0; i < N; ++i) {
    const int p = parents[i];
    if (p < 0 || static_cast<size_t>(p) > N) {
      fail("nodeparents: node " + num(i + 1) + " has parent " + num(p) +
           ", outside 0.." + num(N));
    }
    if (p == 0) {
      root = i;
      ++nroots;
    } else {
      ++nchild[p - 1];
    }
  }
  if (nroots != 1) {
    fail("nodeparents: the tree must have exactly one root (parent 0), found " +
         num(nroots));
  }
  for (size_t i = 0; i < N; ++i) {
    const int want = i < static_cast<size_t>(n) ? 0 : (i < L ? 2 : 1);
    if (nchild[i] != want) {
      const char* kind = i < static_cast<size_t>(n) ? "tip" : (i < L ? "internal node" : "pass-through node");
      fail("nodeparents: " + std::string(kind) + " " + num(i + 1) + " has " +
           num(nchild[i]) + " children, not " + num(want));
    }
  }
  if (root < L) {
    fail("nodeparents: the root is node " + num(root + 1) +
         ", not a pass-through node (numbered " + num(L + 1) + " or above)");
  }
  // The root has one child; it must be the top likelihood node itself.
  size_t top = N;
  for (size_t i = 0; i < N; ++i) {
    if (parents[i] == static_cast<int>(root + 1)) { top = i; break; }
  }
  if (top >= L) {
    fail("nodeparents: the root's child " + num(top + 1) +
         " must be a likelihood node (1.." + num(L) + ")");
  }
  if (n > 1 && top < static_cast<size_t>(n)) {
    fail("nodeparents: the root's child " + num(top + 1) +
         " must be an internal node when there are several tips");
  }
  // Every node must reach the root: walk up, marking nodes known to do so.
  // state: 0 unknown, 1 on the current walk, 2 reaches the root.
  std::vector<unsigned char> state(N, 0);
  state[root] = 2;
  std::vector<int> walk;
  for (size_t i = 0; i < N; ++i) {
    size_t v = i;
    walk.clear();
    while (state[v] == 0) {
      state[v] = 1;
      walk.push_back(static_cast<int>(v));
      v = static_cast<size_t>(parents[v] - 1);
    }
    if (state[v] == 1) {
      fail("nodeparents: node " + num(v + 1) +
           " lies on a cycle of parent links");
    }
    for (int w : walk) state[w] = 2;
  }
  // Branch lengths and likelihood parents.
  tree.n = static_cast<int>(n);
  tree.top = static_cast<int>(top);
  tree.lparent.assign(L, -1);
  tree.branch.assign(L, 0.0);
  tree.child.assign(2 * (L - static_cast<size_t>(n)), -1);
  const size_t pass = L + 1;  // first pass-through node number (2n)
  for (size_t c = 0; c < L; ++c) {
    if (c == top) continue;
    double y = times[c] - times[parents[c] - 1];
    size_t a = static_cast<size_t>(parents[c]);  // 1-based
    while (a >= pass) {
      const size_t pa = static_cast<size_t>(parents[a - 1]);
      // a is not the root: the root's only child is `top`.
      y = y + (times[a - 1] - times[pa - 1]);
      a = pa;
    }
    const size_t lp = a - 1;
    tree.lparent[c] = static_cast<int>(lp);
    tree.branch[c] = y;
    int* slot = &tree.child[2 * (lp - static_cast<size_t>(n))];
    slot[slot[0] < 0 ? 0 : 1] = static_cast<int>(c);
  }
}

// ---- whole-tree likelihood -----------------------------------------------

double likseq_core(const int* codes, size_t ncodes, const int* freq,
                   size_t nfreq, const int* parents, size_t nparents,
                   const double* times, size_t ntimes, double mu,
                   long long n, const InterruptCheck& interrupt) {
  if (n < 1) fail("nsamples: the number of tips must be at least 1, got " + num(n));
  const size_t nt = static_cast<size_t>(n);
  const size_t F = ncodes / nt;
  if (F < 1) {
    fail("tipcodes: " + num(ncodes) + " codes, fewer than one site for " +
         num(n) + " tips");
  }
  if (nfreq < F) {
    fail("likarrayfreq: " + num(nfreq) + " site counts, fewer than the " +
         num(F) + " sites");
  }
  check_counts(freq, F);
  LikTree tree;
  build_liktree(tree, parents, nparents, times, ntimes, n);
  checked_mul(checked_mul(4, F, "tipcodes"), 2 * nt - 1, "tipcodes");

  if (nt == 1) {
    std::vector<double> block(4 * F);
    for (size_t k = 0; k < F; ++k) {
      const double* r = tip_row(codes[k]);
      for (int s = 0; s < 4; ++s) block[4 * k + s] = r[s];
    }
    // one tip never underflows, so the tip rows are not read
    return root_loglik(tree, mu, block.data(), freq, F, CodeRows{codes, F});
  }

  // Evaluate internal nodes in a post-order that visits the child with more
  // tips first. Each internal entry is the product of its two children's
  // factors, whatever the order, so this gives the bits of the tip-order
  // walk while keeping only about log2(n) blocks alive (a stack of blocks).
  const std::vector<int> ntips = tip_counts(tree);
  const std::vector<int> post =
      postorder(tree, ntips, [nt](int v) { return v >= static_cast<int>(nt); });
  // Blocks alive at once: one per level of the stack.
  size_t depth = 0, maxdepth = 0;
  for (int v : post) {
    int a = tree.child[2 * (v - nt)], b = tree.child[2 * (v - nt) + 1];
    const bool ai = a >= static_cast<int>(nt), bi = b >= static_cast<int>(nt);
    if (!ai && !bi) {
      maxdepth = std::max(maxdepth, ++depth);
    } else if (ai && bi) {
      --depth;
    }
  }
  return likseq_walk(active_isa(), tree, ntips, post, maxdepth, codes, freq, F, mu, interrupt);
}

// ---- incremental likelihood ----------------------------------------------

double likseqenv_core(double* likarray, size_t likarray_len, const int* freq,
                      size_t nfreq, const int* parents, size_t nparents,
                      const double* times, size_t ntimes, double mu,
                      long long n, const int* resetnodes, size_t nreset,
                      const int* startnodes, size_t nstart,
                      const InterruptCheck& interrupt) {
  if (n < 1) fail("nsamples: the number of tips must be at least 1, got " + num(n));
  const size_t F = nfreq;
  if (F < 1) fail("likarrayfreq: no site (length 0)");
  check_counts(freq, F);
  LikTree tree;
  build_liktree(tree, parents, nparents, times, ntimes, n);
  const size_t nt = static_cast<size_t>(n);
  const size_t L = 2 * nt - 1;
  const size_t block = checked_mul(4, F, "likarray");
  const size_t need = checked_mul(block, L, "likarray");
  if (likarray_len < need) {
    fail("likarray: " + num(likarray_len) + " entries, fewer than 4*F*(2n-1) = " +
         num(need));
  }
  // The caller's contract on the node vectors, checked in O(N).
  std::vector<unsigned char> named(L, 0), started(L, 0);
  for (size_t k = 0; k < nreset; ++k) {
    const int v = resetnodes[k];
    if (v <= static_cast<int>(nt) || v > static_cast<int>(L)) {
      fail("resetnodes: entry " + num(k + 1) + " is " + num(v) +
           ", not an internal node (" + num(nt + 1) + ".." + num(L) + ")");
    }
    named[v - 1] = 1;
  }
  std::vector<unsigned char> arrivals(L, 0);
  for (size_t k = 0; k < nstart; ++k) {
    const int v = startnodes[k];
    if (v < 1 || v > static_cast<int>(L)) {
      fail("startnodes: entry " + num(k + 1) + " is " + num(v) +
           ", not a likelihood node (1.." + num(L) + ")");
    }
    const int c = v - 1;
    if (named[c]) fail("startnodes: node " + num(v) + " is also in resetnodes");
    if (started[c]) fail("startnodes: node " + num(v) + " is named twice");
    started[c] = 1;
    const int p = tree.lparent[c];
    if (p < 0 || !named[p]) {
      fail("startnodes: the likelihood parent of node " + num(v) +
           " is not in resetnodes, so its stored block would be changed");
    }
    ++arrivals[p];
  }
  for (size_t v = 0; v < L; ++v) {
    if (!named[v] || static_cast<int>(v) == tree.top) continue;
    const int p = tree.lparent[v];
    if (!named[p]) {
      fail("resetnodes: not closed upwards: node " + num(v + 1) +
           " is named but its likelihood parent " + num(p + 1) + " is not");
    }
    ++arrivals[p];
  }
  for (size_t v = 0; v < L; ++v) {
    if (named[v] && arrivals[v] != 2) {
      fail("resetnodes: node " + num(v + 1) + " would receive " +
           num(arrivals[v]) +
           " arrivals, not 2: each likelihood child of a named node must be "
           "named or in startnodes");
    }
  }
  // The one question about an interrupt: nothing has been written yet.
  interrupt();
  // Rebuild the named nodes children first: under the contract each one's
  // two likelihood children are start nodes or named nodes built before it,
  // so this performs the walks' 2 x |named| propagation steps with the same
  // factors and products as the walks from the start nodes. The child with
  // more tips goes first, so that the other child's block, built last, is
  // still in cache when its parent reads it.
  if (named[tree.top]) {
    const Isa isa = active_isa();
    const std::vector<int> ntips = tip_counts(tree);
    for (int v : postorder(tree, ntips, [&named](int c) { return named[c] != 0; })) {
      const int* ch = &tree.child[2 * (v - nt)];
      combine_rows(isa, likarray + block * v, likarray + block * ch[0],
                   branch_factor(tree.branch[ch[0]], mu), likarray + block * ch[1],
                   branch_factor(tree.branch[ch[1]], mu), F);
    }
  }
  return root_loglik(tree, mu, likarray + block * tree.top, freq, F,
                     [likarray, block](size_t t, size_t k) {
                       return likarray + block * t + 4 * k;
                     });
}

}  // namespace tarnvole
