// The sky authenticity check: horizon, sidereal-drift table and bright-body rows.
#include <gtest/gtest.h>

#include <cmath>

#include "astro/astro.hpp"
#include "lib/solve_json.hpp"
#include "solve/sky.hpp"
#include "support/sky_fixture.hpp"

namespace sky_verify_test {

namespace {

using lib::json;
constexpr double kDeg = 0.017453292519943295;
constexpr double kJ2000Ms = 946728000000.0;
constexpr double kRate = 0.004178074623790057;

solve::WcsLite wcs_at(double ra, double dec, double scale_rad = 1e-4) {
  return solve::WcsLite{{ra, dec}, {320, 240}, {{{-scale_rad, 0}, {0, scale_rad}}}, 0, 1};
}

json check(const solve::WcsLite& a, const solve::WcsLite& b, double dt, double lat = 45, double lon = 0,
           double t = kJ2000Ms, double w = 640, double h = 480) {
  return lib::sky_verification_json(solve::sky_verify_check(a, b, dt, w, h, lat, lon, t));
}

TEST(SkyVerify, RecordShape) {
  const auto a = wcs_at(10, 10);
  const json r = check(a, a, 0);
  EXPECT_EQ(r["schema"], "halvorn-corvada/sky-authenticity@1");
  EXPECT_EQ(r["note"],
            "Chaque test est indépendant : compatible / contredit / intestable. Aucun test ne prouve à lui seul "
            "qu'une vidéo est authentique.");
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r["checks"].size(), 3u);
}

TEST(SkyVerify, Horizon) {
  // On the southern meridian at latitude 45, elevation = 45 + dec.
  const double ra = astro::gmst_deg(kJ2000Ms);
  const json up = check(wcs_at(ra, -45.5), wcs_at(ra, -45.5), 0)["checks"]["horizon"];
  EXPECT_EQ(up["verdict"], "compatible");
  EXPECT_EQ(up["detail"], "Champ au-dessus de l'horizon au moment revendiqué.");
  EXPECT_NEAR(up["el_deg"].get<double>(), -0.5, 1e-9);
  EXPECT_NEAR(up["az_deg"].get<double>(), 180.0, 1e-9);
  const json down = check(wcs_at(ra, -46.5), wcs_at(ra, -46.5), 0)["checks"]["horizon"];
  EXPECT_EQ(down["verdict"], "contredit");
  EXPECT_EQ(down["detail"],
            "Ce champ d'étoiles était SOUS l'horizon au lieu et à l'heure revendiqués — la vidéo ne peut pas y avoir "
            "été filmée.");
  EXPECT_NEAR(down["el_deg"].get<double>(), -1.5, 1e-9);
}

const char* kShort = "Vidéo trop courte pour mesurer la rotation du ciel (il faut ≥ ~20 s d'écart entre ancrages).";
const char* kMoving = "Caméra en mouvement (dérive mesurée >> rotation du ciel) — test sidéral non applicable.";
const char* kFrozen =
    "Ciel FIGÉ : sur cette durée le vrai ciel tourne de façon mesurable, or le champ n'a pas bougé — incompatible "
    "avec une caméra fixe filmant le vrai ciel (composite ou image générée probable).";
const char* kGood = "Dérive sidérale mesurée conforme (amplitude et direction) — signature d'un vrai ciel filmé en continu.";
const char* kOdd = "Dérive dans la plage sidérale mais direction/amplitude atypiques (suivi manuel probable).";

TEST(SkyVerify, SiderealDriftTable) {
  const double k30 = kRate * 30;  // predicted drift at dec 0 over 30 s
  const double a40 = 39.99 * kDeg, b40 = 40.01 * kDeg;
  struct Row {
    const char* what;
    double ra_a, dec_a, ra_b, dec_b, dt;
    const char* verdict;
    const char* detail;
    bool angle;
  };
  const Row rows[] = {
      {"no interval", 10, 0, 10, 0, 0, "intestable", kShort, false},
      {"11 s at the equator", 10, 0, 10, 0, 11, "intestable", kShort, false},
      {"12 s at the equator", 10, 0, 10, 0, 12, "contredit", kFrozen, false},
      {"12 s at dec 60", 10, 60, 10, 60, 12, "intestable", kShort, false},
      {"frozen sky", 10, 0, 10, 0, 30, "contredit", kFrozen, false},
      {"moving camera", 10, 0, 10.5, 0, 30, "intestable", kMoving, false},
      {"exactly 3K is not moving", 10, 0, 10, 3 * k30, 30, "intestable", kOdd, true},
      {"exactly K/3 is not frozen", 10, 0, 10, k30 / 3, 30, "intestable", kOdd, true},
      {"conforming drift", 0, 0, k30, 0, 30, "compatible", kGood, true},
      {"half the rate", 0, 0, k30 * 0.5, 0, 30, "compatible", kGood, true},
      {"twice the rate", 0, 0, k30 * 2, 0, 30, "compatible", kGood, true},
      {"angle just below 40", 0, 0, k30 * std::cos(a40), k30 * std::sin(a40), 30, "compatible", kGood, true},
      {"angle just above 40", 0, 0, k30 * std::cos(b40), k30 * std::sin(b40), 30, "intestable", kOdd, true},
      {"backwards", 10, 0, 10 - k30, 0, 30, "intestable", kOdd, true},
      {"through RA 0", 359.9, 0, 0.05, 0, 0.15 / kRate, "compatible", kGood, true},
  };
  for (const auto& r : rows) {
    const json d = check(wcs_at(r.ra_a, r.dec_a), wcs_at(r.ra_b, r.dec_b), r.dt)["checks"]["sidereal_drift"];
    EXPECT_EQ(d["verdict"], r.verdict) << r.what;
    EXPECT_EQ(d["detail"], r.detail) << r.what;
    EXPECT_EQ(d.contains("angle_deg"), r.angle) << r.what;
    EXPECT_TRUE(d.contains("predicted_deg") && d.contains("measured_deg")) << r.what;
  }
  const json wrap = check(wcs_at(359.9, 0), wcs_at(0.05, 0), 30)["checks"]["sidereal_drift"];
  EXPECT_NEAR(wrap["measured_deg"].get<double>(), 0.15, 1e-9);
  EXPECT_NEAR(wrap["predicted_deg"].get<double>(), 0.12534, 1e-5);
  const json back = check(wcs_at(10, 0), wcs_at(10 - k30, 0), 30)["checks"]["sidereal_drift"];
  EXPECT_NEAR(std::fabs(back["angle_deg"].get<double>()), 180.0, 1e-9);
  const json eleven = check(wcs_at(10, 0), wcs_at(10, 0), 11)["checks"]["sidereal_drift"];
  EXPECT_NEAR(eleven["predicted_deg"].get<double>(), 0.0460, 1e-4);
}

// A lens fitted whole places its tangent pixel at its own optical centre, which two anchors of one
// clip may put a little apart: the drift is the sky's at one pixel under both, not the distance
// between the two tangent points. A frozen sky stays frozen.
TEST(SkyVerify, DriftIsMeasuredAtOnePixelUnderBothAnchors) {
  const solve::WcsLite a = wcs_at(10, 0);
  solve::WcsLite b = a;
  b.crpix = {360, 230};  // 40 px right, 10 px up: 0.24 degrees of sky
  const auto c = solve::wcs_pixel_to_radec(a, 360, 230);
  b.crval = {c.ra, c.dec};
  const json d = check(a, b, 30)["checks"]["sidereal_drift"];
  EXPECT_EQ(d["verdict"], "contredit");
  EXPECT_EQ(d["detail"], kFrozen);
  EXPECT_LT(d["measured_deg"].get<double>(), 1e-3);
}

// The claimed station at local midnight (Sun on the lower meridian) of the given instant.
struct Night {
  double t, lat, lon;
};
Night midnight_at(double t, double lat) {
  const auto sun = solve::sun_radec(astro::days_since_j2000(t));
  return Night{t, lat, sun.ra + 180.0 - astro::gmst_deg(t)};
}

using test_support::sky_separation_deg;

TEST(SkyVerify, SunInTheFrame) {
  const double t = 1718971200000.0;  // 2024-06-21 12:00 UTC
  const auto sun = solve::sun_radec(astro::days_since_j2000(t));
  // Whatever its elevation: here it is below the horizon at the claimed place.
  const Night n = midnight_at(t, 40);
  const auto a = wcs_at(sun.ra, sun.dec);
  const json b = check(a, a, 0, n.lat, n.lon, t)["checks"]["bright_bodies"];
  EXPECT_EQ(b["verdict"], "contredit");
  EXPECT_EQ(b["detail"], "Le SOLEIL se trouverait dans ce champ au moment revendiqué — incompatible avec un champ d'étoiles résolu.");
  EXPECT_LT(b["sun_el_deg"].get<double>(), -5.0);
  EXPECT_FALSE(b.contains("expected_in_frame"));
  EXPECT_EQ(b.size(), 3u);
}

TEST(SkyVerify, DaylightThresholdIsStrictlyAboveFiveDegrees) {
  // Bisect the morning of 2024-06-21 at 45 N, 0 E for the Sun's elevation of 5 degrees.
  auto sun_el = [](double t) {
    const auto s = solve::sun_radec(astro::days_since_j2000(t));
    return astro::equatorial_to_horizontal(s.ra, s.dec, 45, 0, t).el;
  };
  double lo = 1718935200000.0, hi = lo + 5 * 3600e3;  // 02:00 to 07:00 UTC
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (sun_el(mid) < 5.005 ? lo : hi) = mid;
  }
  const double t_above = lo;  // elevation just about 5.005
  const double t_below = t_above - 60e3;
  ASSERT_GT(sun_el(t_above), 5.0);
  ASSERT_LE(sun_el(t_below), 5.0);
  const auto sun = solve::sun_radec(astro::days_since_j2000(t_above));
  const auto a = wcs_at(std::fmod(sun.ra + 180.0, 360.0), -sun.dec);  // away from the Sun
  const json day = check(a, a, 0, 45, 0, t_above)["checks"]["bright_bodies"];
  EXPECT_EQ(day["verdict"], "contredit");
  EXPECT_EQ(day["detail"],
            "Plein jour au lieu/heure revendiqués (Soleil à plus de 5° de hauteur), or la vidéo montre un ciel étoilé "
            "résolu.");
  EXPECT_FALSE(day.contains("expected_in_frame"));
  const json dawn = check(a, a, 0, 45, 0, t_below)["checks"]["bright_bodies"];
  EXPECT_NE(dawn["detail"], day["detail"]);
  EXPECT_TRUE(dawn.contains("expected_in_frame"));
}

TEST(SkyVerify, SunAndMoonSeriesMeetThePlateOnJ2000) {
  // The Sun and Moon series are of the date; the plate is J2000. In 2060 the two equinoxes are
  // 0.84 degree apart, so a frame 0.37 degree wide centred on the series' place of date misses
  // the body, while one centred on its J2000 place holds it.
  const double t = 2854051200000.0;  // 2060-06-10 00:00 UTC
  const Night n = midnight_at(t, 40);
  const auto sun = solve::sun_radec(astro::days_since_j2000(t));
  const auto sun_j2000 = astro::mean_of_date_to_j2000(sun.ra, sun.dec, t);
  const auto on_sun = wcs_at(sun_j2000.ra, sun_j2000.dec, 1e-5);
  EXPECT_EQ(check(on_sun, on_sun, 0, n.lat, n.lon, t)["checks"]["bright_bodies"]["verdict"], "contredit");
  const auto beside_sun = wcs_at(sun.ra, sun.dec, 1e-5);
  EXPECT_EQ(check(beside_sun, beside_sun, 0, n.lat, n.lon, t)["checks"]["bright_bodies"]["verdict"], "compatible");

  // Without a usable station the Moon stays geocentric: its J2000 place is the frame's centre.
  const auto moon = solve::moon_radec(astro::julian_centuries(t));
  const auto moon_j2000 = astro::mean_of_date_to_j2000(moon.ra, moon.dec, t);
  const auto on_moon = wcs_at(moon_j2000.ra, moon_j2000.dec, 1e-5);
  const json geo = check(on_moon, on_moon, 0, 40, std::nan(""), t)["checks"]["bright_bodies"];
  ASSERT_EQ(geo["expected_in_frame"].size(), 1u);
  EXPECT_NEAR(geo["expected_in_frame"][0]["x"].get<double>(), 320, 1e-6);
  EXPECT_NEAR(geo["expected_in_frame"][0]["y"].get<double>(), 240, 1e-6);
}

TEST(SkyVerify, NothingBrightInTheFrame) {
  const double t = 1718971200000.0;
  const Night n = midnight_at(t, 40);
  const auto sun = solve::sun_radec(astro::days_since_j2000(t));
  const auto moon = solve::moon_radec(astro::julian_centuries(t));
  // A narrow field at the ecliptic pole: no planet, Moon or Sun near it.
  const auto a = wcs_at(270, 66.56, 1e-5);
  ASSERT_GT(sky_separation_deg(270, 66.56, moon.ra, moon.dec), 30);
  ASSERT_GT(sky_separation_deg(270, 66.56, sun.ra, sun.dec), 30);
  const json b = check(a, a, 0, n.lat, n.lon, t)["checks"]["bright_bodies"];
  EXPECT_EQ(b["verdict"], "compatible");
  EXPECT_EQ(b["detail"], "Aucun astre brillant attendu dans ce champ — rien à contredire.");
  EXPECT_EQ(b["expected_in_frame"], json::array());
}

TEST(SkyVerify, MoonThenJupiterInTheFrame) {
  // Find an instant in 2024 with the Moon within 3 degrees of Jupiter, far from the Sun.
  double t = 1704067200000.0;
  solve::RaDec moon{}, jup{};
  bool found = false;
  for (int i = 0; i < 366 * 24; ++i, t += 3600e3) {
    const double tc = astro::julian_centuries(t);
    moon = solve::moon_radec(tc);
    const auto planets = solve::planet_radec(tc, astro::planet_position_kepler(astro::EARTH_MOON_BARYCENTRE, tc));
    jup = solve::RaDec{planets[3].ra_deg, planets[3].dec_deg};
    const auto sun = solve::sun_radec(astro::days_since_j2000(t));
    found = sky_separation_deg(moon.ra, moon.dec, jup.ra, jup.dec) < 3 && sky_separation_deg(moon.ra, moon.dec, sun.ra, sun.dec) > 60;
    if (found) break;
  }
  ASSERT_TRUE(found);
  const Night n = midnight_at(t, 30);
  // 0.001 rad per pixel on a 200 x 200 frame: about 5.7 degrees around the Moon.
  solve::WcsLite a{{moon.ra, moon.dec}, {100, 100}, {{{-1e-3, 0}, {0, 1e-3}}}, 0, 1};
  const json b = check(a, a, 0, n.lat, n.lon, t, 200, 200)["checks"]["bright_bodies"];
  EXPECT_EQ(b["verdict"], "a_confirmer");
  EXPECT_EQ(b["detail"],
            "Astres brillants attendus dans le champ aux positions indiquées : vérifier leur présence dans l'image.");
  const json& list = b["expected_in_frame"];
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "la Lune");
  EXPECT_EQ(list[0]["mag"], -12.0);
  // Seen from the station on the J2000 plate, the Moon stands off its geocentric place of date by
  // the parallax (at most about 1 degree) and the precession since J2000 (about 0.33 degree here):
  // at 1 mrad per pixel, at most about 23 pixels from the centre, but not at it.
  const double off = std::hypot(list[0]["x"].get<double>() - 100, list[0]["y"].get<double>() - 100);
  EXPECT_GT(off, 1.0);
  EXPECT_LT(off, 1.35 * kDeg / 1e-3);
  EXPECT_EQ(list[1]["name"], "Jupiter");
  EXPECT_EQ(list[1]["mag"], -2.2);
  const auto px = solve::wcs_radec_to_pixel(a, jup.ra, jup.dec);
  ASSERT_TRUE(px);
  EXPECT_DOUBLE_EQ(list[1]["x"].get<double>(), px->x);

  // The same bodies seen from the far side of a huge frame are never listed.
  solve::WcsLite far{{std::fmod(moon.ra + 180, 360), -moon.dec}, {5e8, 5e8}, {{{-1, 0}, {0, 1}}}, 0, 1};
  const json fb = check(far, far, 0, n.lat, n.lon, t, 1e9, 1e9)["checks"]["bright_bodies"];
  for (const auto& e : fb.value("expected_in_frame", json::array())) EXPECT_NE(e["name"], "la Lune");
}

TEST(SkyVerify, DegenerateSolutionOrFrameListsNothing) {
  const double t = 1718971200000.0;
  const auto sun = solve::sun_radec(astro::days_since_j2000(t));
  const Night n = midnight_at(t, 40);
  auto singular = wcs_at(sun.ra, sun.dec);
  singular.cd = {{{1e-10, 0}, {0, 1e-9}}};  // determinant 1e-19
  const json s = check(singular, singular, 0, n.lat, n.lon, t)["checks"]["bright_bodies"];
  EXPECT_EQ(s["verdict"], "compatible");
  const auto a = wcs_at(sun.ra, sun.dec);
  const json z = check(a, a, 0, n.lat, n.lon, t, 0, 480)["checks"]["bright_bodies"];
  EXPECT_EQ(z["verdict"], "compatible");
  EXPECT_EQ(z["expected_in_frame"], json::array());
}

}  // namespace

}  // namespace sky_verify_test
