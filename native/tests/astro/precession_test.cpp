// J2000 directions brought to the mean equator and equinox of the date, against ERFA's IAU 2006
// precession matrix (fixture made by tools/astro_oracle/make_date_frame_fixture.py; ERFA's
// matrix also holds the 0.02 arcsecond frame bias, inside the tolerance).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "astro/astro.hpp"

#include "support/sky_fixture.hpp"

namespace {

using json = nlohmann::json;
const json& fixture() { return test_support::data_json("astro/date_frame.json"); }

using test_support::sky_separation_deg;

TEST(Precession, MatchesErfaToATenthOfAnArcsecond) {
  const json& cases = fixture()["precession"];
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    const double ms = c["unix_ms"], ra = c["ra"], dec = c["dec"];
    const auto d = astro::j2000_to_mean_of_date(ra, dec, ms);
    SCOPED_TRACE(c["iso"].get<std::string>());
    EXPECT_LT(sky_separation_deg(d.ra, d.dec, c["ra_date"], c["dec_date"]) * 3600.0, 0.1);
    EXPECT_GE(d.ra, 0.0);
    EXPECT_LT(d.ra, 360.0);
    // The way back lands on the J2000 direction again.
    const auto back = astro::mean_of_date_to_j2000(d.ra, d.dec, ms);
    EXPECT_LT(sky_separation_deg(back.ra, back.dec, ra, dec) * 3600.0, 1e-6);
  }
}

TEST(Precession, IsTheIdentityAtJ2000AndAboutFiftyArcsecondsAYearAfter) {
  const double j2000 = 946728000000.0;
  const auto p = astro::precession_j2000_to_date(j2000);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[i][k], i == k ? 1.0 : 0.0, 1e-15);
  // A point on the ecliptic slides along it by the general precession, 50.29 arcseconds a year.
  const double year = 365.25 * 86400000.0;
  const auto d = astro::j2000_to_mean_of_date(0.0, 0.0, j2000 + 25 * year);
  EXPECT_NEAR(sky_separation_deg(d.ra, d.dec, 0.0, 0.0) * 3600.0 / 25, 50.29, 0.05);
  // The pole moves by theta_A: 2003.72 arcseconds in the first century.
  const auto pole = astro::j2000_to_mean_of_date(0.0, 90.0, j2000 + 100 * year);
  EXPECT_NEAR((90.0 - pole.dec) * 3600.0, 2003.72, 0.01);
}

}  // namespace
