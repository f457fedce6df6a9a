// The lane arithmetic of the propagator: our sin, cos and atan2 within two units in the last
// place of the C library's, the remainder of 2 pi equal to the C library's, and eight lanes
// giving the bits of the plain double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "sgp4/kernel.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace sgp4::detail;
using sgp4::kLanes;

// Distance in units of the last place of the reference value.
double ulps(double got, double ref) {
  if (got == ref) return 0;
  const double u = std::nextafter(std::fabs(ref), INFINITY) - std::fabs(ref);
  return std::fabs(got - ref) / u;
}

TEST(Sgp4Kernel, SinCosWithinTwoUlps) {
  std::mt19937_64 rng(7);
  double worst = 0;
  for (double range : {0.8, 10.0, 1e3, 1e5, 1.5e6}) {
    std::uniform_real_distribution<double> d(-range, range);
    for (int i = 0; i < 20000; ++i) {
      const double x = d(rng);
      double s, c;
      vsincos(x, s, c);
      // Compare where the value is not the tiny remainder of a near-multiple of pi/2.
      if (std::fabs(std::sin(x)) > 1e-3) worst = std::max(worst, ulps(s, std::sin(x)));
      if (std::fabs(std::cos(x)) > 1e-3) worst = std::max(worst, ulps(c, std::cos(x)));
      EXPECT_NEAR(s, std::sin(x), 1e-15 * std::max(1.0, std::fabs(x) * 1e-5));
    }
  }
  EXPECT_LE(worst, 2.0);
  std::printf("sin/cos: worst %.2f ulp\n", worst);
  // Beyond the reduction's range and non-finite arguments: the C library's answer.
  double s, c;
  vsincos(3.0e7, s, c);
  EXPECT_EQ(s, std::sin(3.0e7));
  EXPECT_EQ(c, std::cos(3.0e7));
  vsincos(static_cast<double>(INFINITY), s, c);
  EXPECT_TRUE(std::isnan(s) && std::isnan(c));
  vsincos(0.0, s, c);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(c, 1.0);
}

TEST(Sgp4Kernel, Atan2WithinTwoUlps) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-30, 30);
  double worst = 0;
  for (int i = 0; i < 100000; ++i) {
    const double y = std::ldexp(d(rng), e(rng)), x = std::ldexp(d(rng), e(rng));
    worst = std::max(worst, ulps(vatan2(y, x), std::atan2(y, x)));
  }
  EXPECT_LE(worst, 2.0);
  std::printf("atan2: worst %.2f ulp\n", worst);
  for (double y : {0.0, 1.0, -1.0})
    for (double x : {1.0, -1.0, 0.5, -2.0}) EXPECT_NEAR(vatan2(y, x), std::atan2(y, x), 1e-16) << y << " " << x;
  EXPECT_EQ(vatan2(1.0, 0.0), std::atan2(1.0, 0.0));
  EXPECT_EQ(vatan2(-1.0, 1.0), std::atan2(-1.0, 1.0));
}

TEST(Sgp4Kernel, RemainderOfTwoPiIsTheLibrarys) {
  std::mt19937_64 rng(5);
  for (double range : {1.0, 7.0, 1e3, 1e6, 1e9}) {
    std::uniform_real_distribution<double> d(-range, range);
    for (int i = 0; i < 20000; ++i) {
      const double x = d(rng);
      EXPECT_EQ(vfmod2pi(x), std::fmod(x, kTwoPi)) << x;
    }
  }
  for (int k = -5; k <= 5; ++k)
    for (double x : {k * kTwoPi, std::nextafter(k * kTwoPi, 1e9), std::nextafter(k * kTwoPi, -1e9)})
      EXPECT_EQ(vfmod2pi(x), std::fmod(x, kTwoPi)) << x;
}

TEST(Sgp4Kernel, LanesGiveThePlainDoubleBits) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> d(-2e4, 2e4);
  for (int i = 0; i < 2000; ++i) {
    v8d x, y;
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = d(rng), y[l] = d(rng);
    if (i == 0) x[3] = 5.0e7, x[5] = NAN;  // lanes that go to the C library
    v8d s, c;
    vsincos(x, s, c);
    const v8d a = vatan2(y, x), r = vfmod2pi(x);
    for (std::size_t l = 0; l < kLanes; ++l) {
      double s1, c1;
      vsincos(x[l], s1, c1);
      const double a1 = vatan2(y[l], x[l]), r1 = vfmod2pi(x[l]);
      EXPECT_EQ(std::memcmp(&s1, &s[l], 8), 0);
      EXPECT_EQ(std::memcmp(&c1, &c[l], 8), 0);
      EXPECT_EQ(std::memcmp(&a1, &a[l], 8), 0);
      EXPECT_EQ(std::memcmp(&r1, &r[l], 8), 0);
    }
  }
}

}  // namespace
