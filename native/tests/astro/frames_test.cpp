// TEME to Earth-fixed: a rotation by minus the mean sidereal angle about the polar axis.
#include <gtest/gtest.h>

#include <cmath>

#include "astro/astro.hpp"

namespace {

constexpr double kDeg = 0.017453292519943295;

TEST(Frames, TemeToEarthFixedRotatesByTheSiderealAngle) {
  for (double ms : {946728000000.0, 1704067200000.0, 1704067200123.0, -3e11}) {
    SCOPED_TRACE(ms);
    const double th = astro::gmst_deg(ms) * kDeg;
    // The TEME direction at the sidereal angle is Greenwich: it lands on the X axis.
    const auto g = astro::teme_to_earth_fixed({7000 * std::cos(th), 7000 * std::sin(th), 1234.5}, ms);
    EXPECT_NEAR(g[0], 7000.0, 1e-9);
    EXPECT_NEAR(g[1], 0.0, 1e-9);
    EXPECT_EQ(g[2], 1234.5);
    // The TEME X axis lands at minus the angle; the TEME Y axis a quarter turn east of it.
    const auto x = astro::teme_to_earth_fixed({1, 0, 0}, ms);
    EXPECT_NEAR(x[0], std::cos(th), 1e-15);
    EXPECT_NEAR(x[1], -std::sin(th), 1e-15);
    const auto y = astro::teme_to_earth_fixed({0, 1, 0}, ms);
    EXPECT_NEAR(y[0], std::sin(th), 1e-15);
    EXPECT_NEAR(y[1], std::cos(th), 1e-15);
    // Lengths are kept.
    const auto v = astro::teme_to_earth_fixed({-3000, 4000, -12000}, ms);
    EXPECT_NEAR(std::hypot(v[0], v[1], v[2]), 13000.0, 1e-9);
  }
  // The exact milliseconds count: one second turns the Earth by about 0.004178 degrees.
  const auto a = astro::teme_to_earth_fixed({7000, 0, 0}, 1704067200000.0);
  const auto b = astro::teme_to_earth_fixed({7000, 0, 0}, 1704067201000.0);
  const double turn = std::atan2(a[1], a[0]) - std::atan2(b[1], b[0]);
  EXPECT_NEAR(turn / kDeg, 360.98564736629 / 86400.0, 1e-9);
}

}  // namespace
