// Video-track anchoring with one and two solutions.
#include <gtest/gtest.h>

#include <cmath>

#include "astro/astro.hpp"
#include "lib/solve_json.hpp"
#include "solve/sky.hpp"

namespace anchor_track_test {

namespace {

using lib::json;
constexpr double kDeg = 0.017453292519943295;
constexpr double kS = 1e-4;  // radians per pixel

solve::WcsLite wcs_at(double ra, double dec) { return solve::WcsLite{{ra, dec}, {0, 0}, {{{-kS, 0}, {0, kS}}}, 0, 1}; }

json fit(const solve::WcsLite& a, double ta, std::optional<solve::WcsLite> b, double tb,
         const std::vector<solve::TrackPoint>& pts, std::optional<double> lat = {}, std::optional<double> lon = {},
         std::optional<double> t0 = {}) {
  return lib::track_anchor_json(solve::anchor_video_track_fit(a, ta, b, tb, pts, lat, lon, t0));
}

TEST(AnchorTrack, OnePoint) {
  const json r = fit(wcs_at(10, 20), 0, std::nullopt, 0, {{500, 0, 0}});
  EXPECT_EQ(r["anchor_mode"], "simple");
  EXPECT_EQ(r["path_deg"], 0.0);
  EXPECT_EQ(r["duration_s"], 0.001);
  EXPECT_EQ(r["deg_per_s_measured"], 0.0);
  EXPECT_EQ(r["camera_drift_deg"], 0.0);
  ASSERT_EQ(r["points_sky"].size(), 1u);
  EXPECT_NEAR(r["points_sky"][0]["ra"].get<double>(), 10.0, 1e-9);
  EXPECT_NEAR(r["points_sky"][0]["dec"].get<double>(), 20.0, 1e-9);
  EXPECT_EQ(r["points_sky"][0]["t_ms"], 500.0);
  EXPECT_FALSE(r["points_sky"][0].contains("az"));
}

TEST(AnchorTrack, ThreePointsOneDegreeApart) {
  const double step = std::tan(1.0 * kDeg) / kS, step2 = std::tan(2.0 * kDeg) / kS;  // along the meridian
  const json r = fit(wcs_at(10, 0), 0, std::nullopt, 0, {{0, 0, 0}, {1000, 0, step}, {2000, 0, step2}});
  EXPECT_NEAR(r["path_deg"].get<double>(), 2.0, 1e-9);
  EXPECT_EQ(r["duration_s"], 2.0);
  EXPECT_NEAR(r["deg_per_s_measured"].get<double>(), 1.0, 1e-9);
}

TEST(AnchorTrack, BackwardsListGivesMinimumDuration) {
  const json r = fit(wcs_at(10, 0), 0, std::nullopt, 0, {{2000, 0, 0}, {1000, 10, 0}});
  EXPECT_EQ(r["duration_s"], 0.001);
}

// The declination a point at the tangent pixel takes: A at dec 0, B at dec 2.
double dec_at(const json& r, std::size_t i) { return r["points_sky"][i]["dec"].get<double>(); }

// Two anchors of a camera that did not move, the second fitted with its tangent pixel elsewhere
// (a lens fitted whole puts it at its own optical centre): no drift, though the tangent points
// lie 0.24 degrees apart.
TEST(AnchorTrack, DriftIsMeasuredAtOnePixelUnderBoth) {
  const auto a = wcs_at(50, 10);
  solve::WcsLite b = a;
  b.crpix = {40, -10};
  const auto c = solve::wcs_pixel_to_radec(a, 40, -10);
  b.crval = {c.ra, c.dec};
  const json r = fit(a, 0, b, 1000, {{0, 0, 0}, {1000, 0, 0}});
  EXPECT_LT(r["camera_drift_deg"].get<double>(), 1e-3);  // the two tangent planes differ a little
}

TEST(AnchorTrack, TwoSolutionsBlendInTime) {
  const auto a = wcs_at(50, 0), b = wcs_at(50, 2);
  const json r = fit(a, 1000, b, 3000, {{0, 0, 0}, {1000, 0, 0}, {2000, 0, 0}, {3000, 0, 0}, {9000, 0, 0}});
  EXPECT_EQ(r["anchor_mode"], "double");
  EXPECT_NEAR(r["camera_drift_deg"].get<double>(), 2.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 0), 0.0, 1e-9);  // before tA: A alone
  EXPECT_NEAR(dec_at(r, 1), 0.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 2), 1.0, 1e-9);  // halfway: the chord midpoint, renormalised
  EXPECT_NEAR(dec_at(r, 3), 2.0, 1e-9);  // from tB on: B alone
  EXPECT_NEAR(dec_at(r, 4), 2.0, 1e-9);
}

TEST(AnchorTrack, SameInstantSwitchesAfterOneMillisecond) {
  const json r = fit(wcs_at(50, 0), 1000, wcs_at(50, 2), 1000, {{1000, 0, 0}, {1000.5, 0, 0}, {1001, 0, 0}});
  EXPECT_NEAR(dec_at(r, 0), 0.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 1), 1.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 2), 2.0, 1e-9);
}

TEST(AnchorTrack, LaterSolutionListedFirst) {
  // B belongs to an earlier frame than A: points at tB take B, at tA take A.
  const json r = fit(wcs_at(50, 0), 3000, wcs_at(50, 2), 1000, {{0, 0, 0}, {1000, 0, 0}, {2000, 0, 0}, {3000, 0, 0}, {5000, 0, 0}});
  EXPECT_NEAR(dec_at(r, 0), 2.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 1), 2.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 2), 1.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 3), 0.0, 1e-9);
  EXPECT_NEAR(dec_at(r, 4), 0.0, 1e-9);
}

TEST(AnchorTrack, IdenticalSolutions) {
  const json r = fit(wcs_at(50, 10), 0, wcs_at(50, 10), 5000, {{0, 5, 5}, {100, 6, 6}});
  EXPECT_EQ(r["camera_drift_deg"], 0.0);
  EXPECT_EQ(r["anchor_mode"], "double");
}

TEST(AnchorTrack, HorizonOnlyWithStationAndStartTime) {
  const std::vector<solve::TrackPoint> pts = {{0, 0, 0}, {1500, 30, 40}};
  const double t0 = 1723501800000.0;
  const json all = fit(wcs_at(250, 30), 0, std::nullopt, 0, pts, 45.0, 5.0, t0);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& p = all["points_sky"][i];
    // The J2000 position meets the sidereal angle on the equinox of the date.
    const auto m = astro::j2000_to_mean_of_date(p["ra"], p["dec"], t0 + pts[i].t);
    const auto h = astro::equatorial_to_horizontal(m.ra, m.dec, 45.0, 5.0, t0 + pts[i].t);
    EXPECT_EQ(p["az"].get<double>(), h.az);
    EXPECT_EQ(p["el"].get<double>(), h.el);
  }
  for (const json& r : {fit(wcs_at(250, 30), 0, std::nullopt, 0, pts, std::nullopt, 5.0, t0),
                        fit(wcs_at(250, 30), 0, std::nullopt, 0, pts, 45.0, std::nullopt, t0),
                        fit(wcs_at(250, 30), 0, std::nullopt, 0, pts, 45.0, 5.0, std::nullopt)})
    for (const auto& p : r["points_sky"]) EXPECT_FALSE(p.contains("az") || p.contains("el"));
}

}  // namespace

}  // namespace anchor_track_test
