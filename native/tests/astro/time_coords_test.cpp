// Sidereal time, horizontal and topocentric conversions, Kepler positions: the worked examples.
#include <gtest/gtest.h>

#include <cmath>

#include "astro/astro.hpp"

namespace {

constexpr double kJ2000Ms = 946728000000.0;  // 2000-01-01 12:00 UTC

TEST(Sidereal, Examples) {
  EXPECT_NEAR(astro::gmst_deg(kJ2000Ms), 280.46061837, 1e-9);
  EXPECT_NEAR(astro::gmst_deg(1704067200000.0), 100.1526, 1e-4);  // 2024-01-01 00:00 UTC
  // Always reduced into [0, 360), before 1970 too.
  for (double ms : {-3e12, -1.0, 0.0, 1.5e12, 4e12}) {
    const double g = astro::gmst_deg(ms);
    EXPECT_GE(g, 0.0);
    EXPECT_LT(g, 360.0);
  }
}

TEST(Sidereal, TimeQuantities) {
  EXPECT_DOUBLE_EQ(astro::julian_date(0), 2440587.5);
  EXPECT_DOUBLE_EQ(astro::days_since_j2000(kJ2000Ms), 0.0);
  EXPECT_DOUBLE_EQ(astro::julian_centuries(kJ2000Ms + 36525.0 * 86400000.0), 1.0);
}

TEST(Horizontal, PoleAndMeridian) {
  for (double ms : {0.0, kJ2000Ms, 1.7e12})
    for (double lon : {-120.0, 0.0, 33.3}) {
      const auto p = astro::equatorial_to_horizontal(17.0, 90.0, 45.0, lon, ms);
      EXPECT_NEAR(p.el, 45.0, 1e-9);
      EXPECT_NEAR(std::fmod(p.az + 180.0, 360.0) - 180.0, 0.0, 1e-6);
    }
  // Hour angle 0: ra = gmst + lon.
  const double lon = 7.5;
  const double ra = astro::gmst_deg(kJ2000Ms) + lon;
  const auto m = astro::equatorial_to_horizontal(ra, 0.0, 45.0, lon, kJ2000Ms);
  EXPECT_NEAR(m.el, 45.0, 1e-9);
  EXPECT_NEAR(m.az, 180.0, 1e-9);
  // East of the meridian (negative hour angle) the azimuth lies between 0 and 180.
  const auto east = astro::equatorial_to_horizontal(ra + 30.0, 10.0, 45.0, lon, kJ2000Ms);
  EXPECT_GT(east.az, 0.0);
  EXPECT_LT(east.az, 180.0);
}

TEST(Topocentric, StraightUpAndCoincident) {
  const auto up = astro::topocentric_az_el_range(48.0, 2.0, 0.0, 48.0, 2.0, 10000.0);
  EXPECT_NEAR(up.el, 90.0, 1e-6);
  EXPECT_NEAR(up.range_km, 10.0, 1e-9);
  const auto same = astro::topocentric_az_el_range(10.0, 20.0, 200.0, 10.0, 20.0, 200.0);
  EXPECT_EQ(same.range_km, 0.0);
  EXPECT_TRUE(std::isnan(same.el));
  // A target due north at the same altitude lies at azimuth 0, just below the horizon plane.
  const auto north = astro::topocentric_az_el_range(45.0, 5.0, 200.0, 46.0, 5.0, 200.0);
  EXPECT_NEAR(north.az, 0.0, 1e-9);
  EXPECT_LT(north.el, 0.0);
  EXPECT_GT(north.el, -1.0);
  EXPECT_NEAR(north.range_km, 2 * 6371.2 * std::sin(0.5 * 0.017453292519943295), 1e-6);
  const auto east = astro::topocentric_az_el_range(0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
  EXPECT_NEAR(east.az, 90.0, 1e-9);
}

TEST(Kepler, EarthMoonBarycentreAtJ2000) {
  // The barycentre at J2000.0 lies about 0.983 AU from the Sun, near ecliptic longitude 100.
  const auto p = astro::planet_position_kepler(astro::EARTH_MOON_BARYCENTRE, 0.0);
  EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 0.9833, 2e-4);
  EXPECT_NEAR(std::atan2(p[1], p[0]) / 0.017453292519943295, 100.4, 0.1);
  EXPECT_NEAR(p[2], 0.0, 1e-6);
}

TEST(Kepler, TableOrderAndMagnitudes) {
  const char* names[] = {"Mercure", "Vénus", "Mars", "Jupiter", "Saturne"};
  const double mags[] = {-0.2, -4.3, 0.6, -2.2, 0.8};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(astro::PLANETS[i].name, names[i]);
    EXPECT_EQ(astro::PLANETS[i].mag, mags[i]);
  }
  EXPECT_EQ(astro::PLANETS[0].elements.l0, 252.2503235);
  EXPECT_EQ(astro::PLANETS[4].elements.node_dot, -0.28867794);
}

}  // namespace
