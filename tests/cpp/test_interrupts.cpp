// The interrupt hook of the long loops: it is called while the work goes on
// (often enough that a caller can stop a long call soon), an exception thrown
// from it leaves the core cleanly, and the incremental likelihood asks only
// before its first write.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "clade_engine.h"
#include "earlier_times.h"
#include "pruning.h"
#include "trees.h"

namespace {

struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

// Counts the questions and throws at the `stop_at`-th one (never when 0).
struct Hook {
  long calls = 0, stop_at = 0;
  static void ask(void* self) {
    Hook* h = static_cast<Hook*>(self);
    if (++h->calls == h->stop_at) throw Stop();
  }
  tarnvole::InterruptCheck check() {
    tarnvole::InterruptCheck c;
    c.check = &Hook::ask;
    c.data = this;
    return c;
  }
};

// A caterpillar on n tips: node n+1 joins tips 1 and 2, node n+k joins tip
// k+1 and node n+k-1, the top 2n-1 sits below the pass-through root 2n.
void caterpillar(int n, std::vector<int>& par, std::vector<double>& times) {
  par.assign(2 * n, 0);
  times.assign(2 * n, 0.0);
  par[0] = par[1] = n + 1;
  for (int t = 3; t <= n; ++t) par[t - 1] = n + t - 1;
  for (int v = n + 1; v <= 2 * n - 1; ++v) par[v - 1] = v + 1;
  for (int v = n + 1; v <= 2 * n - 1; ++v) times[v - 1] = (2 * n - 1 - v) * 0.01;
  for (int t = 1; t <= n; ++t) times[t - 1] = 1.0;
}

}  // namespace

TEST(Interrupts, LikelihoodAsksWhileItWorksAndStopsCleanly) {
  const int n = 200, F = 40000;  // 8 million node-sites
  std::vector<int> par;
  std::vector<double> times;
  caterpillar(n, par, times);
  std::vector<int> codes(static_cast<std::size_t>(n) * F, 1), freq(F, 1);
  Hook count;
  const double ll = tarnvole::likseq_core(codes.data(), codes.size(), freq.data(), F,
                                          par.data(), par.size(), times.data(),
                                          times.size(), 1.0, n, count.check());
  EXPECT_TRUE(std::isfinite(ll));
  EXPECT_GE(count.calls, 1);
  Hook stop;
  stop.stop_at = 1;
  EXPECT_THROW(tarnvole::likseq_core(codes.data(), codes.size(), freq.data(), F, par.data(),
                                     par.size(), times.data(), times.size(), 1.0, n,
                                     stop.check()),
               Stop);
}

TEST(Interrupts, IncrementalLikelihoodAsksOnceBeforeWriting) {
  const int n = 4;
  const std::vector<int> par = {5, 5, 6, 6, 7, 7, 8, 0};
  const std::vector<double> t = {2, 2, 2, 2, 1, 1, 0, 0};
  const std::vector<int> freq = {1}, reset = {5, 6, 7}, start = {1, 2, 3, 4};
  std::vector<double> arr(28, 0.5);
  Hook stop;
  stop.stop_at = 1;
  EXPECT_THROW(tarnvole::likseqenv_core(arr.data(), arr.size(), freq.data(), 1, par.data(),
                                        par.size(), t.data(), t.size(), 1.0, n, reset.data(),
                                        reset.size(), start.data(), start.size(),
                                        stop.check()),
               Stop);
  for (double x : arr) ASSERT_EQ(x, 0.5);
  Hook count;
  tarnvole::likseqenv_core(arr.data(), arr.size(), freq.data(), 1, par.data(), par.size(),
                           t.data(), t.size(), 1.0, n, reset.data(), reset.size(),
                           start.data(), start.size(), count.check());
  EXPECT_EQ(count.calls, 1);
}

TEST(Interrupts, ConsensusAsksWhileItWorksAndStopsCleanly) {
  std::mt19937 rng(4);
  for (auto kind : {tarnvole::CladeKind::phylo, tarnvole::CladeKind::trans}) {
    const int n = 1000, m = 600;
    std::vector<int> parents;
    for (int s = 0; s < m; ++s) {
      const std::vector<int> p = kind == tarnvole::CladeKind::phylo ? random_phylo(n, rng)
                                                                   : random_trans(n, rng);
      parents.insert(parents.end(), p.begin(), p.end());
    }
    const int slots = kind == tarnvole::CladeKind::phylo ? n - 1 : n;
    const std::vector<double> times(static_cast<std::size_t>(slots) * m, 1.0);
    Hook count;
    tarnvole::consensus(kind, parents, times, {n, m}, count.check());
    EXPECT_GE(count.calls, 2);
    Hook stop;
    stop.stop_at = 2;
    EXPECT_THROW(tarnvole::consensus(kind, parents, times, {n, m}, stop.check()), Stop);
  }
}

TEST(Interrupts, TimeDrawAsksWhileItWorks) {
  std::vector<double> x(20000, 5.0), out(x.size() - 1);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  auto u = [&] { return unif(rng); };
  Hook count;
  tarnvole::draw_earlier_times(x.data(), x.size(), u, out.data(), count.check());
  EXPECT_GE(count.calls, 1);
  Hook stop;
  stop.stop_at = 1;
  EXPECT_THROW(tarnvole::draw_earlier_times(x.data(), x.size(), u, out.data(), stop.check()),
               Stop);
}

// Reference times in descending order: every drawn time lies below all the
// earlier ones, so the walk takes no step and each insert shifts the whole
// list; the inserts alone must make the draw ask.
TEST(Interrupts, TimeDrawCountsTheShiftsOfItsInserts) {
  const std::size_t n = 20000;
  std::vector<double> x(n), out(n - 1);
  for (std::size_t i = 0; i < n; ++i) x[i] = -static_cast<double>(i);
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  auto u = [&] { return unif(rng); };
  Hook count;
  tarnvole::draw_earlier_times(x.data(), x.size(), u, out.data(), count.check());
  EXPECT_GE(count.calls, 5);  // about n^2 / 2 shifted entries, one question per 2^24
}
