// The earlier-time draw, fed from scripted uniform values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "earlier_times.h"

namespace {

// Hands out a fixed list of uniforms and counts what was taken.
struct Scripted {
  std::vector<double> u;
  std::size_t next = 0;
  double operator()() { return u.at(next++); }
};

std::vector<double> draw(const std::vector<double>& x, Scripted& src) {
  std::vector<double> out(x.size() < 2 ? 0 : x.size() - 1, -12345.0);
  tarnvole::draw_earlier_times(x.data(), x.size(), src, out.data());
  return out;
}

}  // namespace

TEST(EarlierTimes, TwoElementsGiveTimePlusLogU) {
  Scripted src{{0.3}};
  std::vector<double> out = draw({100.0, 5.0}, src);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], static_cast<double>(5.0L - static_cast<long double>(-std::log(0.3))));
  EXPECT_NEAR(out[0], 5.0 + std::log(0.3), 1e-15);
  EXPECT_EQ(src.next, 1u);
}

TEST(EarlierTimes, ZeroAndOneAreRejected) {
  Scripted src{{0.0, 1.0, 0.5}};
  std::vector<double> out = draw({0.0, 2.0}, src);
  EXPECT_EQ(src.next, 3u);
  EXPECT_NEAR(out[0], 2.0 + std::log(0.5), 1e-15);
}

TEST(EarlierTimes, ShortInputDrawsNothing) {
  for (std::size_t n : {0u, 1u}) {
    Scripted src{{}};
    std::vector<double> x(n, 1.0);
    EXPECT_TRUE(draw(x, src).empty());
    EXPECT_EQ(src.next, 0u);
  }
}

// Hand-worked second step: list {a0}, t above a0, so m = 1, W_1 = 2 (t - a0).
TEST(EarlierTimes, SecondDrawWalksTheSegments) {
  const double u1 = std::exp(-1.0);  // E = 1: a0 = 10 - 1 = 9
  // E small: stays in the segment of rate 2 below t = 10: w = 10 - E / 2.
  Scripted small{{u1, std::exp(-0.5)}};
  std::vector<double> out = draw({0.0, 10.0, 10.0}, small);
  EXPECT_NEAR(out[0], 9.0, 1e-12);
  EXPECT_NEAR(out[1], 9.75, 1e-12);
  // E = 3 exceeds W_1 = 2: one unit left below a0 at rate 1: w = 9 - 1 = 8.
  Scripted big{{u1, std::exp(-3.0)}};
  out = draw({0.0, 10.0, 10.0}, big);
  EXPECT_NEAR(out[0], 8.0, 1e-12);
  EXPECT_NEAR(out[1], 9.0, 1e-12);
}

TEST(EarlierTimes, ReferenceBelowEveryDrawnTimeIgnoresTheList) {
  // a0 = 9; t = 3 < a0, so m = 0 and w = t - E.
  Scripted src{{std::exp(-1.0), std::exp(-0.25)}};
  std::vector<double> out = draw({0.0, 10.0, 3.0}, src);
  EXPECT_NEAR(out[0], 2.75, 1e-12);
  EXPECT_NEAR(out[1], 9.0, 1e-12);
  // t equal to a0: m = 1 and W_1 = 0, so the walk reaches r = 0 and w = t - E.
  Scripted eq{{std::exp(-1.0), std::exp(-0.25)}};
  out = draw({0.0, 10.0, 9.0}, eq);
  EXPECT_NEAR(out[0], 8.75, 1e-12);
}

TEST(EarlierTimes, NaNAndInfinitiesKeepTheListOrdered) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x = {0.0, 5.0, nan, inf, -inf, 3.0, nan, 7.0, 1.0};
  Scripted src{{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}};
  std::vector<double> out = draw(x, src);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(src.next, 8u);
  // Numbers ascending, then every NaN.
  std::size_t k = 0;
  while (k < out.size() && !std::isnan(out[k])) {
    if (k > 0) {
      EXPECT_LE(out[k - 1], out[k]);
    }
    ++k;
  }
  for (; k < out.size(); ++k) EXPECT_TRUE(std::isnan(out[k]));
}
