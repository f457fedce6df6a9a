// The simple models against astropy and ephem (fixtures made by tools/astro_oracle), within the
// accuracy those models have: sidereal time 1e-4 degree, horizontal 0.01 degree, Sun 0.05
// degree, planets 0.2 degree, Moon 1 degree.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "astro/astro.hpp"
#include "solve/sky.hpp"

#include "support/sky_fixture.hpp"

namespace oracle_test {

namespace {

using json = nlohmann::json;
const json& oracle() { return test_support::data_json("astro/oracle.json"); }

using test_support::sky_separation_deg;

double angle_diff(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

TEST(Oracle, SiderealTime) {
  ASSERT_FALSE(oracle()["gmst"].empty());
  for (const auto& c : oracle()["gmst"])
    EXPECT_LT(angle_diff(astro::gmst_deg(c["unix_ms"]), c["gmst_deg"]), 1e-4) << c["iso"];
}

TEST(Oracle, HorizontalCoordinates) {
  ASSERT_FALSE(oracle()["horizontal"].empty());
  for (const auto& c : oracle()["horizontal"]) {
    const auto h = astro::equatorial_to_horizontal(c["ra"], c["dec"], c["lat"], c["lon"], c["unix_ms"]);
    // Compare directions on the local sphere (azimuth is ill-defined near the zenith).
    const double err = sky_separation_deg(h.az, h.el, c["az"], c["el"]);
    EXPECT_LT(err, 0.01) << c.dump();
  }
}

TEST(Oracle, Planets) {
  ASSERT_FALSE(oracle()["planets"].empty());
  for (const auto& c : oracle()["planets"]) {
    const double t = astro::julian_centuries(c["unix_ms"]);
    const auto list = solve::planet_radec(t, astro::planet_position_kepler(astro::EARTH_MOON_BARYCENTRE, t));
    ASSERT_EQ(list.size(), 5u);
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == c["name"]; });
    ASSERT_NE(it, list.end());
    EXPECT_LT(sky_separation_deg(it->ra_deg, it->dec_deg, c["ra"], c["dec"]), 0.2) << c.dump();
  }
}

TEST(Oracle, Sun) {
  for (const auto& c : oracle()["sun"]) {
    const auto s = solve::sun_radec(astro::days_since_j2000(c["unix_ms"]));
    EXPECT_LT(sky_separation_deg(s.ra, s.dec, c["ra"], c["dec"]), 0.05) << c.dump();
  }
}

TEST(Oracle, Moon) {
  for (const auto& c : oracle()["moon"]) {
    const auto m = solve::moon_radec(astro::julian_centuries(c["unix_ms"]));
    EXPECT_LT(sky_separation_deg(m.ra, m.dec, c["ra"], c["dec"]), 1.0) << c.dump();
  }
}

}  // namespace

}  // namespace oracle_test
