// Sun, Moon and planet positions at J2000.0, the worked examples.
#include <gtest/gtest.h>

#include "astro/astro.hpp"
#include "solve/sky.hpp"

namespace {

// All three functions are called at time zero, where days and centuries from J2000.0 coincide, so
// this test cannot catch a mix-up of their time units.
TEST(Bodies, AtJ2000) {
  const auto sun = solve::sun_radec(0.0);
  EXPECT_NEAR(sun.ra, 281.286, 2e-3);
  EXPECT_NEAR(sun.dec, -23.033, 2e-3);
  const auto moon = solve::moon_radec(0.0);
  EXPECT_NEAR(moon.ra, 222.32, 0.01);
  EXPECT_NEAR(moon.dec, -11.13, 0.01);
  const auto planets = solve::planet_radec(0.0, astro::planet_position_kepler(astro::EARTH_MOON_BARYCENTRE, 0.0));
  // ASSERT rather than EXPECT: with a shorter list, the reads of planets[3] and planets[4] below
  // would run past its end.
  ASSERT_EQ(planets.size(), 5u);
  EXPECT_EQ(planets.front().name, "Mercure");
  EXPECT_EQ(planets.back().name, "Saturne");
  EXPECT_NEAR(planets[3].ra_deg, 23.96, 0.01);
  EXPECT_NEAR(planets[3].dec_deg, 8.63, 0.01);
  EXPECT_EQ(planets[3].mag, -2.2);
  EXPECT_NEAR(planets[4].ra_deg, 38.61, 0.01);
  EXPECT_NEAR(planets[4].dec_deg, 12.56, 0.01);
}

TEST(Bodies, RightAscensionsStayInRange) {
  for (double d = -40000; d <= 20000; d += 997.3) {
    // sun_radec takes days, moon_radec and planet_radec Julian centuries: d = -40000 gives t of
    // about -1.095. The Earth-Moon position must be computed for the same t.
    const double t = d / 36525.0;
    const auto s = solve::sun_radec(d);
    const auto m = solve::moon_radec(t);
    EXPECT_GE(s.ra, 0.0);
    EXPECT_LT(s.ra, 360.0);
    EXPECT_GE(m.ra, 0.0);
    EXPECT_LT(m.ra, 360.0);
    for (const auto& p : solve::planet_radec(t, astro::planet_position_kepler(astro::EARTH_MOON_BARYCENTRE, t))) {
      EXPECT_GE(p.ra_deg, 0.0);
      EXPECT_LT(p.ra_deg, 360.0);
    }
  }
}

}  // namespace
