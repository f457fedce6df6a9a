// Where a J2000 plate or catalogue position meets the sidereal angle of the date, against
// astropy's real sky (fixture made by tools/astro_oracle/make_date_frame_fixture.py, UTC with
// astropy's bundled UT1, aberration included): the position fix from true zenith directions,
// the horizon test's elevation, a track point's and a solved field centre's azimuth and
// elevation, and the bright-bodies Moon seen from the station.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "astro/astro.hpp"
#include "lib/solve_json.hpp"
#include "solve/sky.hpp"
#include "solve/solver.hpp"
#include "support/synth_field.hpp"

#include "support/sky_fixture.hpp"

namespace date_frame_test {

namespace {

using lib::json;
constexpr double kDeg = 0.017453292519943295;
constexpr double kKmPerDeg = 111.2;

const json& fixture() { return test_support::data_json("astro/date_frame.json"); }

using test_support::sky_separation_deg;

double angle_diff(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

solve::WcsLite wcs_at(double ra, double dec, double scale_rad = 1e-4, double cx = 320, double cy = 240) {
  return solve::WcsLite{{ra, dec}, {cx, cy}, {{{-scale_rad, 0}, {0, scale_rad}}}, 0, 1};
}

TEST(DateFrame, ZenithFixWithinTwoKilometresAndItsSigma) {
  const json& cases = fixture()["zenith"];
  ASSERT_EQ(cases.size(), 15u);  // five places x 2000, 2025, 2060
  double worst = 0;
  for (const auto& c : cases) {
    std::vector<solve::ZenithField> fields;
    for (const auto& f : c["fields"]) fields.push_back({f["ra"], f["dec"], f["unix_ms"]});
    ASSERT_EQ(fields.size(), 6u);
    const json r = lib::celestial_fix_json(solve::celestial_fix_solve(fields));
    const double err_km = sky_separation_deg(r["lon"], r["lat"], c["lon"], c["lat"]) * kKmPerDeg;
    SCOPED_TRACE(c["place"].get<std::string>() + " " + std::to_string(c["year"].get<int>()));
    EXPECT_LT(err_km, 2.0);
    EXPECT_LE(err_km, r["sigma_km"].get<double>());
    for (const auto& p : r["per_photo"])
      EXPECT_LT(sky_separation_deg(p["lon"], p["lat"], c["lon"], c["lat"]) * kKmPerDeg, 2.0);
    worst = std::max(worst, err_km);
  }
  std::printf("position fix: worst error %.2f km over %zu cases\n", worst, cases.size());
}

TEST(DateFrame, HorizonTrackAndAnnotationElevationsWithinAHundredthOfADegree) {
  const json& cases = fixture()["horizon"];
  ASSERT_EQ(cases.size(), 20u);
  double worst_el = 0;
  for (const auto& c : cases) {
    const double ra = c["ra"], dec = c["dec"], lat = c["lat"], lon = c["lon"], t = c["unix_ms"];
    const double el = c["el"], az = c["az"];
    SCOPED_TRACE(c["iso"].get<std::string>());
    const auto a = wcs_at(ra, dec);
    const json hz = lib::sky_verification_json(solve::sky_verify_check(a, a, 0, 640, 480, lat, lon, t))["checks"]["horizon"];
    EXPECT_NEAR(hz["el_deg"].get<double>(), el, 0.01);
    EXPECT_LT(angle_diff(hz["az_deg"], az) * std::cos(el * kDeg), 0.01);
    worst_el = std::max(worst_el, std::fabs(hz["el_deg"].get<double>() - el));

    // A track point at the reference pixel, 2 s after the video's clock zero.
    const json tr =
        lib::track_anchor_json(solve::anchor_video_track_fit(a, 0, std::nullopt, 0, {{2000, 320, 240}}, lat, lon, t - 2000));
    EXPECT_NEAR(tr["points_sky"][0]["el"].get<double>(), el, 0.01);
    EXPECT_LT(angle_diff(tr["points_sky"][0]["az"], az) * std::cos(el * kDeg), 0.01);

    const auto an = solve::annotate_points_wcs(a, {{320, 240, t}}, lat, lon);
    EXPECT_NEAR(an[0].el, el, 0.01);
    EXPECT_LT(angle_diff(an[0].az, az) * std::cos(el * kDeg), 0.01);
  }
  std::printf("horizon test: worst elevation difference %.4f deg over %zu fields\n", worst_el, cases.size());
}

TEST(DateFrame, SolvedFieldCentreDirection) {
  // Two fields of the table, solved from synthetic stars, their centre's az/el for the station.
  for (const std::size_t i : {0u, 7u}) {
    const json& c = fixture()["horizon"][i];
    hc_test::SynthOptions o;
    o.ra_deg = c["ra"], o.dec_deg = c["dec"], o.fov_deg = 40, o.max_stars = 200, o.seed = 5 + i;
    const auto f = hc_test::make_synth_field(o);
    solve::SolveParams p;
    p.fov_hint_deg = 40;
    p.lat = c["lat"].get<double>(), p.lon = c["lon"].get<double>(), p.obs_unix_ms = c["unix_ms"].get<double>();
    const json out = lib::solve_result_json(solve::solve_field_blocking(f.sources, o.width, o.height, p));
    ASSERT_TRUE(out["solved"].get<bool>()) << c["iso"];
    // The solved centre sits within arcseconds of the pointing, far inside the tolerance.
    ASSERT_LT(sky_separation_deg(out["ra_center"], out["dec_center"], c["ra"], c["dec"]), 0.002);
    const double el = c["el"];
    EXPECT_NEAR(out["center_azel"]["el"].get<double>(), el, 0.01) << c["iso"];
    EXPECT_LT(angle_diff(out["center_azel"]["az"], c["az"]) * std::cos(el * kDeg), 0.01) << c["iso"];
  }
}

TEST(DateFrame, MoonSeenFromTheStationOnTheJ2000Plate) {
  const json& nights = fixture()["moon"];
  ASSERT_EQ(nights.size(), 12u);
  std::vector<double> now_arcmin, geo_arcmin;
  for (const auto& n : nights) {
    const double lat = n["lat"], lon = n["lon"], t = n["unix_ms"];
    SCOPED_TRACE(n["iso"].get<std::string>());
    // A plate centred on astropy's topocentric Moon: 20 arcseconds a pixel, about 11 degrees wide.
    const auto a = wcs_at(n["ra"], n["dec"], 1e-4, 1000, 1000);
    const json b =
        lib::sky_verification_json(solve::sky_verify_check(a, a, 0, 2000, 2000, lat, lon, t))["checks"]["bright_bodies"];
    ASSERT_EQ(b["verdict"], "a_confirmer");
    ASSERT_GE(b["expected_in_frame"].size(), 1u);
    const json& moon = b["expected_in_frame"][0];
    ASSERT_EQ(moon["name"], "la Lune");
    const auto sky = solve::wcs_pixel_to_radec(a, moon["x"], moon["y"]);
    now_arcmin.push_back(sky_separation_deg(sky.ra, sky.dec, n["ra"], n["dec"]) * 60);
    // The series alone, from the Earth's centre on the equinox of the date, as the plate once took it.
    const auto geo = solve::moon_radec(astro::julian_centuries(t));
    geo_arcmin.push_back(sky_separation_deg(geo.ra, geo.dec, n["ra"], n["dec"]) * 60);
    // What remains is the series' own error: its geocentric Moon, brought to J2000, against
    // astropy's geocentric Moon. The parallax adds less than 1 arcminute to it.
    const auto own = astro::mean_of_date_to_j2000(geo.ra, geo.dec, t);
    EXPECT_LT(now_arcmin.back(), sky_separation_deg(own.ra, own.dec, n["ra_geo"], n["dec_geo"]) * 60 + 1.0);
  }
  const double med = median(now_arcmin), worst = *std::max_element(now_arcmin.begin(), now_arcmin.end());
  std::printf("Moon on the plate: median %.1f', max %.1f' (series alone, geocentric of date: median %.1f', max %.1f')\n",
              med, worst, median(geo_arcmin), *std::max_element(geo_arcmin.begin(), geo_arcmin.end()));
  EXPECT_LT(med, 23.0);
  EXPECT_LT(med, median(geo_arcmin) / 2);
}

}  // namespace

}  // namespace date_frame_test
