// Position fix from zenith photos.
#include <gtest/gtest.h>

#include <cmath>

#include "astro/astro.hpp"
#include "lib/solve_json.hpp"
#include "solve/sky.hpp"

namespace {

using lib::json;
constexpr double kJ2000Ms = 946728000000.0;

json fix(const std::vector<solve::ZenithField>& fields) { return lib::celestial_fix_json(solve::celestial_fix_solve(fields)); }

TEST(CelestialFix, EmptyList) {
  EXPECT_EQ(fix({}), json::parse(R"({"ok":false,"reason":"aucun champ résolu fourni"})"));
}

TEST(CelestialFix, OneField) {
  const double t = 1723501800000.0;
  const json r = fix({{123.0, 47.5, t}});
  EXPECT_EQ(r["ok"], true);
  // The J2000 zenith is read on the equator and equinox of its date (2024: about 0.17 degree).
  const auto z = astro::j2000_to_mean_of_date(123.0, 47.5, t);
  EXPECT_GT(std::hypot(z.ra - 123.0, z.dec - 47.5), 0.1);
  EXPECT_NEAR(r["lat"].get<double>(), z.dec, 1e-9);
  EXPECT_NEAR(r["lon"].get<double>(), std::remainder(z.ra - astro::gmst_deg(t), 360.0), 1e-9);
  EXPECT_EQ(r["dispersion_km"], 0.0);
  EXPECT_EQ(r["sigma_km"], 5.0);
  EXPECT_EQ(r["n_photos"], 1);
  ASSERT_EQ(r["per_photo"].size(), 1u);
  EXPECT_EQ(r["note"],
            "Position par le zénith : la précision dépend surtout de l'horizontalité de l'appareil (1° d'inclinaison "
            "≈ 111 km). L'incertitude affichée ne mesure que la cohérence entre photos.");
}

TEST(CelestialFix, LongitudeWrapAtJ2000) {
  const json zero = fix({{280.46061837, 10, kJ2000Ms}});
  EXPECT_NEAR(zero["lon"].get<double>(), 0.0, 1e-9);
  const json half = fix({{100.46061837, 10, kJ2000Ms}});
  EXPECT_NEAR(half["per_photo"][0]["lon"].get<double>(), 180.0, 1e-9);  // (-180, 180]
  EXPECT_NEAR(std::fabs(half["lon"].get<double>()), 180.0, 1e-9);
}

TEST(CelestialFix, TwoFieldsTwoDegreesApart) {
  const json r = fix({{200, 10, kJ2000Ms}, {200, 12, kJ2000Ms}});
  EXPECT_NEAR(r["lat"].get<double>(), 11.0, 1e-9);
  EXPECT_NEAR(r["dispersion_km"].get<double>(), 111.2, 1e-6);
  EXPECT_NEAR(r["sigma_km"].get<double>(), 111.2, 1e-6);
  EXPECT_NEAR(r["per_photo"][0]["lat"].get<double>(), 10.0, 1e-12);
  EXPECT_NEAR(r["per_photo"][1]["lat"].get<double>(), 12.0, 1e-12);
}

TEST(CelestialFix, RecoversAKnownPlaceFromTiltedPhotos) {
  // Photos taken over a night from 43.61 N, 3.88 E, each tilted a little off the zenith.
  const double lat0 = 43.61, lon0 = 3.88;
  const double tilts[][2] = {{0.02, -0.01}, {-0.015, 0.02}, {0.005, 0.01}, {-0.01, -0.02}, {0.0, 0.0}};
  std::vector<solve::ZenithField> fields;
  double t = 1723501800000.0;
  for (const auto& d : tilts) {
    // The tilted zenith on the equator of the date, as the plate solution gives it: J2000.
    const double dec = lat0 + d[0];
    const double ra = std::fmod(astro::gmst_deg(t) + lon0 + d[1] / std::cos(lat0 * 0.017453292519943295), 360.0);
    const auto j2000 = astro::mean_of_date_to_j2000(ra, dec, t);
    fields.push_back({j2000.ra, j2000.dec, t});
    t += 47 * 60e3;
  }
  const json r = fix(fields);
  EXPECT_NEAR(r["lat"].get<double>(), lat0, 1.0 / 60);
  EXPECT_NEAR(r["lon"].get<double>(), lon0, 1.0 / 60);
  EXPECT_EQ(r["n_photos"], 5);
  // Dispersion: RMS of the tilts (small angles) times 111.2 km; sigma floored at 5 km.
  double sq = 0, mlat = 0, mlon = 0;
  for (const auto& d : tilts) mlat += d[0] / 5, mlon += d[1] / 5;
  for (const auto& d : tilts) sq += (d[0] - mlat) * (d[0] - mlat) + (d[1] - mlon) * (d[1] - mlon);
  const double expected = std::sqrt(sq / 5) * 111.2;
  EXPECT_NEAR(r["dispersion_km"].get<double>(), expected, 1e-3);
  EXPECT_EQ(r["sigma_km"], 5.0);  // about 1.6 km of spread
  ASSERT_EQ(r["per_photo"].size(), 5u);
  EXPECT_NEAR(r["per_photo"][1]["lat"].get<double>(), lat0 - 0.015, 1e-9);
}

}  // namespace
