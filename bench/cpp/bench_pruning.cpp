// The pure pruning kernel against BEAGLE's CPU (SSE) evaluation of the same
// tree and site patterns: transition matrices, partials and the root
// log-likelihood, single thread, no scaling.
// Build and run: make -C bench/cpp run
#include <libhmsbeagle/beagle.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "pruning.h"
#include "timing.h"

namespace {

// Nodes are 0-based positions in par and times, but the parents stored in par are 1-based, with 0
// for the root. Tips come first (0 to n-1), and codes holds one row of F states, 1 to 4, for each
// tip.
struct Data {
  int n = 0, F = 0;
  std::vector<int> par;       // likelihood numbering with pass-through root 2n
  std::vector<double> times;
  std::vector<int> codes, freq;
};

// Coalescent-like tree: random joins of the current lineages, node times
// growing towards the tips; then JC sequences simulated down the tree.
Data simulate(int n, int F, double mu, std::mt19937& rng) {
  Data d;
  d.n = n;
  d.F = F;
  const int L = 2 * n - 1;
  d.par.assign(L + 1, 0);
  std::vector<int> lineages(n);
  std::iota(lineages.begin(), lineages.end(), 0);
  std::vector<double> age(L + 1, 0.0);  // time before the tips
  double now = 0.0;
  for (int k = n; k < L; ++k) {
    const int m = static_cast<int>(lineages.size());
    // The rate is the number of pairs among m lineages: 4 lineages give 6, a mean wait of 1/6. The
    // loop stops after the join of the last two, so the rate never falls to 0.
    std::exponential_distribution<double> wait(m * (m - 1) / 2.0);
    now += wait(rng);
    std::shuffle(lineages.begin(), lineages.end(), rng);
    const int a = lineages.back(); lineages.pop_back();
    const int b = lineages.back(); lineages.pop_back();
    // Each join takes the next free number, so a parent always has a higher index than its
    // children; the downward simulation below relies on this.
    d.par[a] = k + 1;
    d.par[b] = k + 1;
    age[k] = now;
    lineages.push_back(k);
  }
  // The extra root has the same age as the top node, so the branch between them has length 0 and
  // adds no change.
  d.par[L - 1] = L + 1;  // the pass-through root above the top node
  age[L] = now;
  // scale the tree height to 0.6 time units
  d.times.resize(L + 1);
  // Turns ages before the tips into times from the root: with now = 3, age 3 gives 0, age 1 gives
  // 0.4 and a tip 0.6. This needs n of at least 2, or now would still be 0.
  for (int v = 0; v <= L; ++v) d.times[v] = (now - age[v]) / now * 0.6;
  d.times[L] = 0.0;
  // sequences: uniform at the top, then down each branch
  std::vector<int> state(static_cast<std::size_t>(L) * F);
  std::uniform_int_distribution<int> any(0, 3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < F; ++k) state[static_cast<std::size_t>(L - 1) * F + k] = any(rng);
  // Going down the indices sets each parent's states before its children read them.
  for (int v = L - 2; v >= 0; --v) {
    const int p = d.par[v] - 1;
    // The chance that a branch sees no event. After an event the base is drawn from all four, the
    // old one included, so a site keeps its base with probability e + (1 - e) / 4, as under the Q
    // given to BEAGLE below.
    const double e = std::exp(-mu * (d.times[v] - d.times[p]));
    for (int k = 0; k < F; ++k) {
      const int s = state[static_cast<std::size_t>(p) * F + k];
      state[static_cast<std::size_t>(v) * F + k] = u(rng) < e ? s : any(rng);
    }
  }
  d.codes.resize(static_cast<std::size_t>(n) * F);
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < F; ++k) d.codes[j * F + k] = state[static_cast<std::size_t>(j) * F + k] + 1;
  }
  // Every site counts once; equal columns are not merged into patterns.
  d.freq.assign(F, 1);
  return d;
}

// Medians of four evaluations timed side by side: every round runs each
// once, so that drifts in the machine's speed hit all of them alike.
template <class A, class B, class C, class D>
void race(A& a, B& b, C& c, D& d, int rounds, double* ta, double* tb, double* tc, double* td) {
  std::vector<double> xa, xb, xc, xd;
  // One untimed call of each comes first, so that first-use costs stay out of the medians.
  a(); b(); c(); d();
  for (int r = 0; r < rounds; ++r) {
    xa.push_back(seconds(a));
    xb.push_back(seconds(b));
    xc.push_back(seconds(c));
    xd.push_back(seconds(d));
  }
  *ta = median(xa); *tb = median(xb); *tc = median(xc); *td = median(xd);
}

// The constructor loads all that stays fixed, and evaluate() repeats only the matrices, partials
// and root sum. Partials buffers carry the node's 0-based number, and a transition matrix carries
// that of the node below its branch.
struct Beagle {
  int inst = -1;
  std::vector<BeagleOperation> ops;
  std::vector<int> mats;
  std::vector<double> lengths;
  int top = 0;

  Beagle(const Data& d, double mu) {
    const int n = d.n, L = 2 * n - 1;
    BeagleInstanceDetails info;
    // SSE, double precision and no threading are only preferences here; the CPU is the one
    // requirement. The implementation name printed below shows what was really chosen.
    inst = beagleCreateInstance(n, L, n, 4, d.F, 1, L, 1, 0, nullptr, 0,
                                BEAGLE_FLAG_VECTOR_SSE | BEAGLE_FLAG_PRECISION_DOUBLE |
                                    BEAGLE_FLAG_PROCESSOR_CPU | BEAGLE_FLAG_THREADING_NONE,
                                BEAGLE_FLAG_PROCESSOR_CPU, &info);
    if (inst < 0) { std::fprintf(stderr, "beagle: no instance\n"); std::exit(1); }
    static bool told = false;
    if (!told) std::printf("BEAGLE implementation: %s\n", info.implName);
    told = true;
    for (int j = 0; j < n; ++j) {
      std::vector<int> st(d.F);
      for (int k = 0; k < d.F; ++k) st[k] = d.codes[j * d.F + k] - 1;
      beagleSetTipStates(inst, j, st.data());
    }
    std::vector<double> w(d.F, 1.0), freqs(4, 0.25), rates(1, 1.0), cw(1, 1.0);
    beagleSetPatternWeights(inst, w.data());
    beagleSetStateFrequencies(inst, 0, freqs.data());
    beagleSetCategoryRates(inst, rates.data());
    beagleSetCategoryWeights(inst, 0, cw.data());
    // Q = mu (J/4 - I): eigenvalues 0, -1, -1, -1 with edge lengths mu * t
    const double H[16] = {1, 1, 1, 1, 1, 1, -1, -1, 1, -1, 1, -1, 1, -1, -1, 1};
    double Hi[16];
    // The rows of H are orthogonal with squared length 4, and H is symmetric, so its inverse is H
    // / 4.
    for (int i = 0; i < 16; ++i) Hi[i] = H[i] / 4.0;
    const double ev[4] = {0, -1, -1, -1};
    beagleSetEigenDecomposition(inst, 0, H, Hi, ev);
    // post-order of internal nodes (children before parents)
    std::vector<std::vector<int>> kids(L);
    // The top node is left out because its parent, the pass-through root, has index L, one past
    // the end of kids.
    for (int v = 0; v < L - 1; ++v) kids[d.par[v] - 1].push_back(v);
    std::vector<int> order, st{L - 1};
    // The stack yields each parent before its children, so the reversed list has children first,
    // as the partials need. Tips are not pushed, since nothing is computed for them.
    while (!st.empty()) {
      const int v = st.back(); st.pop_back();
      order.push_back(v);
      for (int c : kids[v]) if (c >= n) st.push_back(c);
    }
    std::reverse(order.begin(), order.end());
    for (int v : order) {
      BeagleOperation op = {v, BEAGLE_OP_NONE, BEAGLE_OP_NONE, kids[v][0], kids[v][0],
                            kids[v][1], kids[v][1]};
      ops.push_back(op);
    }
    for (int v = 0; v < L - 1; ++v) {
      mats.push_back(v);
      // The eigenvalues leave out mu, so it has to enter through the edge lengths.
      lengths.push_back(mu * (d.times[v] - d.times[d.par[v] - 1]));
    }
    top = L - 1;
  }
  double evaluate() {
    beagleUpdateTransitionMatrices(inst, 0, mats.data(), nullptr, nullptr, lengths.data(),
                                   static_cast<int>(mats.size()));
    beagleUpdatePartials(inst, ops.data(), static_cast<int>(ops.size()), BEAGLE_OP_NONE);
    double ll = 0;
    const int zero = 0, none = BEAGLE_OP_NONE;
    beagleCalculateRootLogLikelihoods(inst, &top, &zero, &zero, &none, 1, &ll);
    return ll;
  }
  ~Beagle() { beagleFinalizeInstance(inst); }
};

}  // namespace

int main() {
  // One generator runs through all sizes, so changing the list of n or its order also changes the
  // later data sets.
  std::mt19937 rng(20261220);
  const double mu = 1.0;
  const int F = 1000;
  std::printf("likseq: the four-site (AVX2) path where the CPU has it; two-site: the SSE2 path\n");
  std::printf("%6s %6s %12s %12s %12s %12s %8s %8s %8s %10s\n", "n", "sites", "likseq", "two-site",
              "rebuild", "beagle", "lik/bg", "two/bg", "reb/bg", "ns/step/site");
  for (int n : {100, 500, 1000, 2000}) {
    Data d = simulate(n, F, mu, rng);
    const int L = 2 * n - 1;
    double ll = 0;
    auto lik = [&] {
      ll = tarnvole::likseq_core(d.codes.data(), d.codes.size(), d.freq.data(), F, d.par.data(),
                                 d.par.size(), d.times.data(), d.times.size(), mu, n);
    };
    // stored array with tip blocks, rebuilt in full on every evaluation
    std::vector<double> arr(static_cast<std::size_t>(4) * F * L, 1.0);
    // A tip's block is 1 at its observed state and 0 elsewhere: code 3 gives 0, 0, 1, 0.
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < F; ++k)
        for (int s = 0; s < 4; ++s)
          arr[(static_cast<std::size_t>(j) * F + k) * 4 + s] = (d.codes[j * F + k] == s + 1);
    std::vector<int> reset, start(n);
    for (int v = n + 1; v <= L; ++v) reset.push_back(v);
    std::iota(start.begin(), start.end(), 1);
    double ll2 = 0;
    auto reb = [&] {
      ll2 = tarnvole::likseqenv_core(arr.data(), arr.size(), d.freq.data(), F, d.par.data(),
                                     d.par.size(), d.times.data(), d.times.size(), mu, n,
                                     reset.data(), reset.size(), start.data(), start.size());
    };
    Beagle bg(d, mu);
    double ll3 = 0;
    auto bgl = [&] { ll3 = bg.evaluate(); };
    double ll4 = 0;
    // Read before any switch, so that two() can put it back after each call; otherwise the other
    // tarnvole runs would stay on the SSE2 path.
    const tarnvole::Isa widest = tarnvole::active_isa();
    auto two = [&] {
      tarnvole::use_isa(tarnvole::Isa::sse2);
      ll4 = tarnvole::likseq_core(d.codes.data(), d.codes.size(), d.freq.data(), F, d.par.data(),
                                  d.par.size(), d.times.data(), d.times.size(), mu, n);
      tarnvole::use_isa(widest);
    };
    double t_lik, t_two, t_reb, t_bg;
    race(lik, two, reb, bgl, 101, &t_lik, &t_two, &t_reb, &t_bg);
    // The three tarnvole results must be equal to the last bit, while BEAGLE's may differ by a
    // relative 1e-8, or 0.0005 at a value of -50000. A NaN in ll fails too, as it is unequal to
    // everything.
    if (ll != ll2 || ll != ll4 || std::fabs(ll - ll3) > 1e-8 * std::fabs(ll)) {
      std::printf("log-likelihoods differ: %.12g %.12g %.12g %.12g\n", ll, ll2, ll3, ll4);
      return 1;
    }
    // A ratio above 1 means slower than BEAGLE. The last column divides by the 2n-2 branches times
    // the sites: at n = 100 that is 198,000 steps, so 1 ms gives about 5.05 ns.
    std::printf("%6d %6d %9.3f ms %9.3f ms %9.3f ms %9.3f ms %8.2f %8.2f %8.2f %10.2f\n", n, F,
                1e3 * t_lik, 1e3 * t_two, 1e3 * t_reb, 1e3 * t_bg, t_lik / t_bg, t_two / t_bg,
                t_reb / t_bg, 1e9 * t_lik / ((2.0 * n - 2) * F));
  }
  return 0;
}
