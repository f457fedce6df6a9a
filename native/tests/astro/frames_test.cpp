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

namespace {

// The local frame is the sphere's: up is the place's radius, east and north complete a right-
// handed set, and to_enu reads an offset along them.
TEST(Frames, LocalEastNorthUp) {
  for (const auto& [lat, lon] : {std::pair{48.8, 2.35}, {-33.9, 18.4}, {0.0, 0.0}, {89.9, -179.0}, {-60.0, 120.5}}) {
    SCOPED_TRACE(testing::Message() << lat << ' ' << lon);
    const astro::EnuAxes ax = astro::enu_axes(lat, lon);
    const auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
      return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    const auto up = cross(ax.east, ax.north);
    const auto radius = astro::sphere_point(1.0, lat, lon);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(up[k], ax.up[k], 1e-15);
      EXPECT_EQ(ax.up[k], radius[k]);
    }
    EXPECT_EQ(ax.east[2], 0.0);
    const auto p = astro::sphere_point(astro::kEarthRadiusM, lat, lon);
    EXPECT_NEAR(std::hypot(p[0], p[1], p[2]), 6371000.0, 1e-6);
    // 1 km straight up, then 1 km north along the axis.
    const auto v = astro::to_enu(ax, {radius[0] * 1000, radius[1] * 1000, radius[2] * 1000});
    EXPECT_NEAR(v[0], 0, 1e-9);
    EXPECT_NEAR(v[1], 0, 1e-9);
    EXPECT_NEAR(v[2], 1000, 1e-9);
    const auto n = astro::to_enu(ax, {ax.north[0] * 1000, ax.north[1] * 1000, ax.north[2] * 1000});
    EXPECT_NEAR(n[1], 1000, 1e-9);
    const auto dir = astro::enu_az_el(n, 1000);
    EXPECT_NEAR(dir.el, 0, 1e-9);
    EXPECT_NEAR(std::fmod(dir.az + 180, 360) - 180, 0, 1e-9);
  }
}

// The two readings of a local offset agree to rounding, and differ where they are meant to: a
// zero length is NaN in one and the horizon in the other, a length under 1 m is taken as 1 m.
TEST(Frames, AzimuthElevationOfALocalOffset) {
  struct Case {
    std::array<double, 3> enu;
    double az, el;
  };
  const Case cases[] = {{{0, 100, 0}, 0, 0},   {{100, 0, 0}, 90, 0},      {{0, -100, 0}, 180, 0},
                        {{-100, 0, 100}, 270, 45}, {{0, 0, 100}, 0, 90}, {{-1e-9, 100, 0}, 360, 0}};
  for (const auto& c : cases) {
    const double range = std::hypot(c.enu[0], c.enu[1], c.enu[2]);
    for (const auto& a : {astro::enu_az_el(c.enu, range), astro::enu_az_el_by_rad(c.enu, range)}) {
      EXPECT_NEAR(a.az, c.az, 1e-9) << c.enu[0] << ' ' << c.enu[1];
      EXPECT_LT(a.az, 360.0);
      EXPECT_NEAR(a.el, c.el, 1e-9);
      EXPECT_EQ(a.range_km, range / 1000);
    }
  }
  EXPECT_TRUE(std::isnan(astro::enu_az_el({0, 0, 0}, 0).el));
  EXPECT_EQ(astro::enu_az_el_by_rad({0, 0, 0}, 0).el, 0.0);
  EXPECT_NEAR(astro::enu_az_el({0, 0, 0.5}, 0.5).el, 90, 1e-12);
  EXPECT_NEAR(astro::enu_az_el_by_rad({0, 0, 0.5}, 0.5).el, 30, 1e-12);
}

}  // namespace
