// Circular-orbit fit on tracks made here from circular orbits (a great circle swept at the
// Kepler rate, seen from a station turned by the mean sidereal angle), and its search and
// acceptance rules on injected altitude tests.
#include <gtest/gtest.h>

#include "astro/astro.hpp"
#include "support/dispatch_call.hpp"

#include <cmath>
#include <random>

#include "lib/orbit_json.hpp"
#include "platform/numbers.hpp"

namespace orbit_fit_test {

namespace {

using lib::json;
using orbit::Vec3;

constexpr double kPi = 3.14159265358979323846;
// Degrees times kDeg gives radians, and radians divided by kDeg gives degrees; both directions are
// used below.
constexpr double kDeg = kPi / 180.0;

// Defaults give 31 samples 1 s apart, a 30 s arc. At least two samples are needed, since the ramp
// term divides by the arc. The folded inclination must not be below the station's latitude, or no
// such orbit crosses its zenith.
struct TrackSpec {
  double h_km = 550, inc_deg = 53, lat = 45, lon = 5;
  int n = 31;
  double dt_s = 1;
  double noise_deg = 0;
  unsigned seed = 1;
  double rate_ramp = 0;  // the angular rate grows by this fraction from the first to the last sample
};

Vec3 station_at(double t_ms, double lat, double lon) {
  // Mean sidereal angle in degrees: t_ms becomes days since the Unix epoch, and 10957.5 of those
  // days lead to 2000-01-01 12:00, the epoch of the formula.
  double g = 280.46061837 + 360.98564736629 * (t_ms / 86400000.0 - 10957.5);
  // The second fmod brings a negative remainder, from a date before the epoch, into 0..360 as
  // well.
  g = std::fmod(std::fmod(g, 360.0) + 360.0, 360.0);
  const double th = (g + lon) * kDeg, p = lat * kDeg;
  return {6371 * std::cos(p) * std::cos(th), 6371 * std::cos(p) * std::sin(th), 6371 * std::sin(p)};
}

// The object passes over the station's zenith at mid-arc.
std::vector<orbit::SkyPoint> circular_track(const TrackSpec& s) {
  const double t0 = 1.7e12;
  const double arc = (s.n - 1) * s.dt_s;
  // Half the arc in milliseconds: arc * 1000 / 2.
  const double t_mid = t0 + arc * 500.0;
  const Vec3 o_mid = station_at(t_mid, s.lat, s.lon);
  const Vec3 up{o_mid[0] / 6371, o_mid[1] / 6371, o_mid[2] / 6371};
  const double theta = std::atan2(up[1], up[0]);
  const double i = s.inc_deg * kDeg, p = s.lat * kDeg;
  // Chooses the node so that the orbit's normal is perpendicular to the zenith direction: n·up =
  // sin i cos p cos(alpha - theta) + cos i sin p = 0. When the latitude exceeds the folded
  // inclination, acos gets an argument outside -1..1 and the track becomes NaN.
  const double alpha = theta + std::acos(-std::cos(i) * std::sin(p) / (std::sin(i) * std::cos(p)));
  const Vec3 n{std::sin(i) * std::cos(alpha), std::sin(i) * std::sin(alpha), std::cos(i)};
  // n × up, the unit direction of motion at the zenith; with up it spans the orbital plane, so psi
  // = 0 is the zenith itself.
  const Vec3 e2{n[1] * up[2] - n[2] * up[1], n[2] * up[0] - n[0] * up[2], n[0] * up[1] - n[1] * up[0]};
  const double r = 6371 + s.h_km;
  const double w = std::sqrt(398600.4418 / (r * r * r));
  std::mt19937 rng(s.seed);
  // The distribution requires a positive deviation, so a noiseless track gets 1.0, which is never
  // drawn from.
  std::normal_distribution<double> noise(0.0, s.noise_deg > 0 ? s.noise_deg : 1.0);
  std::vector<orbit::SkyPoint> out;
  for (int k = 0; k < s.n; ++k) {
    const double tau = k * s.dt_s;
    const double t_ms = t0 + tau * 1000;
    // The derivative is w * (1 + rate_ramp * (tau / arc - 1/2)). A ramp of 0.5 thus runs from 0.75
    // w to 1.25 w with a mean of w, and the ramp term vanishes at both ends, leaving the total
    // sweep unchanged.
    const double psi = w * ((tau - arc / 2) + s.rate_ramp * (tau * tau - arc * tau) / (2 * arc));
    const Vec3 obj{r * (std::cos(psi) * up[0] + std::sin(psi) * e2[0]), r * (std::cos(psi) * up[1] + std::sin(psi) * e2[1]),
                   r * (std::cos(psi) * up[2] + std::sin(psi) * e2[2])};
    // The station is placed anew for each sample: at 45° latitude the Earth's rotation carries it
    // about 10 km in 30 s, which shifts the apparent direction of a low object.
    const Vec3 o = station_at(t_ms, s.lat, s.lon);
    Vec3 d{obj[0] - o[0], obj[1] - o[1], obj[2] - o[2]};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double dec = std::asin(d[2] / len) / kDeg;
    double ra = std::atan2(d[1], d[0]) / kDeg;
    if (s.noise_deg > 0) {
      dec += noise(rng);
      // Dividing by cos(dec) keeps the scatter on the sky equal in both axes, because a degree of
      // right ascension shrinks towards the poles.
      ra += noise(rng) / std::cos(dec * kDeg);
    }
    out.push_back({std::fmod(ra + 360, 360), dec, t_ms});
  }
  return out;
}

// The reply of a fit, as the command shapes it.
json fit_reply(const std::vector<orbit::SkyPoint>& track, double lat, double lon) {
  return lib::orbit_fit_json(orbit::orbit_fit(track, lat, lon));
}

double kepler_period_min(double h) { return 2 * kPi / std::sqrt(398600.4418 / std::pow(6371 + h, 3)) / 60; }

}  // namespace

TEST(OrbitFit, NoiselessCircularOrbitsGiveTheirAltitudeAndPlane) {
  for (double h : {400.0, 550.0, 1200.0})
    for (double inc : {51.6, 53.0, 97.0}) {
      TrackSpec s;
      s.h_km = h, s.inc_deg = inc;
      const json out = fit_reply(circular_track(s), s.lat, s.lon);
      ASSERT_TRUE(out["fitted"].get<bool>()) << h << ' ' << inc << ' ' << out.dump();
      EXPECT_NEAR(out["altitude_km"].get<double>(), h, 1e-3) << h << ' ' << inc;
      // The fit is expected to report inclination without the sense of motion, so a retrograde 97°
      // comes back as 83°.
      const double folded = inc > 90 ? 180 - inc : inc;
      EXPECT_NEAR(out["inclination_deg"].get<double>(), folded, 1e-3) << h << ' ' << inc;
      EXPECT_LT(out["kepler_mismatch"].get<double>(), 1e-6);
      EXPECT_NEAR(out["period_min"].get<double>(), kepler_period_min(h), 1e-4);
      EXPECT_NEAR(out["speed_km_s"].get<double>(), std::sqrt(398600.4418 / (6371 + h)), 1e-5);
      EXPECT_EQ(out["quality"], "solide");
      EXPECT_EQ(out["n_points"], 31);
      EXPECT_EQ(out["arc_s"], 30.0);
      EXPECT_EQ(out["schema"], "halvorn-corvada/orbit-fit@1");
    }
}

TEST(OrbitFit, NoisyTracksStayWithinOnePercent) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    TrackSpec s;
    // 61 samples at 0.5 s keep the arc at 30 s; only the sampling density and the noise differ
    // from the noiseless case.
    s.h_km = 550, s.n = 61, s.dt_s = 0.5, s.noise_deg = 0.02, s.seed = seed;
    const json out = fit_reply(circular_track(s), s.lat, s.lon);
    // A refused fit carries best_h_km instead of altitude_km, so the altitude is checked either
    // way and acceptance is checked separately.
    const double h = out.value("altitude_km", out.value("best_h_km", 0.0));
    EXPECT_NEAR(h, 550, 5.5) << seed << ' ' << out.dump();
    EXPECT_TRUE(out["fitted"].get<bool>()) << seed;
  }
}

TEST(OrbitFit, ARampingRateIsNoOrbit) {
  TrackSpec s;
  s.rate_ramp = 0.5;
  const json out = fit_reply(circular_track(s), s.lat, s.lon);
  ASSERT_FALSE(out["fitted"].get<bool>());
  EXPECT_TRUE(out.contains("best_h_km"));
  // rfind from position 0 that returns 0 is a prefix test; the figures after the prefix are left
  // free.
  EXPECT_EQ(out["reason"].get<std::string>().rfind("aucune orbite circulaire basse ne colle (écart Kepler ", 0), 0u);
  EXPECT_FALSE(out.contains("schema"));
}

TEST(OrbitFit, ShortTracksAndArcs) {
  TrackSpec s;
  // Seven samples at 1 s also span only 6 s, so this reply shows that the point count is reported
  // ahead of the arc length.
  s.n = 7;
  EXPECT_EQ(fit_reply(circular_track(s), 45, 5),
            (json{{"fitted", false}, {"reason", "moins de 8 points datés — arc trop pauvre pour contraindre une orbite"}}));
  const json short_arc{{"fitted", false}, {"reason", "arc de moins de 10 s — la vitesse angulaire n'est pas assez contrainte"}};
  // Eight samples have seven intervals, so the arc is 9.999 s, just under the limit.
  s.n = 8, s.dt_s = 9.999 / 7;
  auto track = circular_track(s);
  EXPECT_EQ(fit_reply(track, 45, 5), short_arc);
  std::reverse(track.begin(), track.end());
  EXPECT_EQ(fit_reply(track, 45, 5), short_arc);
  s.dt_s = 10.0 / 7;
  track = circular_track(s);
  // Seven steps of 10/7 s may not sum to exactly 10 s, so the last time is set on the bound, which
  // must be accepted.
  track.back().t_ms = track.front().t_ms + 10000;
  json out = fit_reply(track, 45, 5);
  ASSERT_TRUE(out["fitted"].get<bool>()) << out.dump();
  EXPECT_EQ(out["quality"], "incertaine");
  s.dt_s = 15.0 / 7;
  track = circular_track(s);
  // Exactly 15 s already earns the better quality, while 10 s above did not.
  track.back().t_ms = track.front().t_ms + 15000;
  out = fit_reply(track, 45, 5);
  EXPECT_EQ(out["quality"], "solide") << out.dump();
}

TEST(OrbitFit, EqualCoarseCostsSeedTheLowerAltitude) {
  auto test = [](double h) {
    orbit::AltitudeHypothesis t;
    t.ok = true;
    // The cost is zero at both 300 and 900 km, a true tie that only the search's own rule can
    // settle.
    t.cost = std::min(std::fabs(h - 300), std::fabs(h - 900));
    return t;
  };
  const auto s = orbit::search_altitude(test);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.coarse_h_km, 300);
  EXPECT_NEAR(s.h_km, 300, 1e-5);
}

TEST(OrbitFit, FailedTestsPushTheRefinementAway) {
  // Cheapest at 400 km on the grid, but nothing above 400 can be tested.
  auto test = [](double h) {
    orbit::AltitudeHypothesis t;
    t.ok = h <= 400;
    // The cost keeps falling up to 403 km, beyond the last testable altitude. A search that
    // compared costs without looking at ok would drift past 400.
    t.cost = std::fabs(h - 403);
    return t;
  };
  const auto s = orbit::search_altitude(test);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.coarse_h_km, 400);
  EXPECT_LE(s.h_km, 400);
  EXPECT_GT(s.h_km, 399.99);
  EXPECT_FALSE(orbit::search_altitude([](double) { return orbit::AltitudeHypothesis{}; }).found);
}

TEST(OrbitFit, BoundsThemselvesAreAccepted) {
  struct Case { double omega, plane, theta; bool fitted; };
  // Limits are 10 % rate mismatch (11 against 10), 0.5° off the plane and 0.03° along it. Each
  // accepted row sits on one limit, and each refused row exceeds just that one by a hair.
  const Case cases[] = {{11, 0.1, 0.005, true},  {10, 0.5, 0.005, true},  {10, 0.1, 0.03, true},
                        {11.0001, 0.1, 0.005, false}, {10, 0.5000001, 0.005, false}, {10, 0.1, 0.0300001, false}};
  for (const auto& c : cases) {
    orbit::AltitudeHypothesis h;
    h.ok = true, h.omega = c.omega, h.omega_kepler = 10, h.plane_rms_deg = c.plane, h.theta_rms_deg = c.theta;
    h.normal = {0, 0, 1};
    const json out = lib::orbit_fit_json(orbit::assess_fit(h, 500, 30, 31));
    EXPECT_EQ(out["fitted"].get<bool>(), c.fitted) << c.omega << ' ' << c.plane << ' ' << c.theta;
    if (c.fitted) {
      // The arc and point count match the noiseless tracks rated "solide", so here it is the
      // residuals that lower the quality.
      EXPECT_EQ(out["quality"], "incertaine");
    }
  }
  orbit::AltitudeHypothesis h;
  // The text quotes all three measures, even the plane's 0.3751, which is within its limit: 1.237
  // / 10 prints as 12 %, 0.3751 as 0.38 and 0.1234 as 0.123.
  h.ok = true, h.omega = 11.237, h.omega_kepler = 10, h.plane_rms_deg = 0.3751, h.theta_rms_deg = 0.1234;
  EXPECT_EQ(lib::orbit_fit_json(orbit::assess_fit(h, 500, 30, 31))["reason"],
            "aucune orbite circulaire basse ne colle (écart Kepler 12 %, planéité 0.38°, uniformité 0.123°) — mouvement non "
            "orbital (avion, proche, erratique) ou arc trop bruité");
}

TEST(OrbitFit, FixedTextRoundsHalfAwayFromZero) {
  struct Case { double x; int d; const char* text; };
  // 12.5 and 2.25 are exact in binary and so real ties; rounding half to even would give 12 and
  // 2.2. Negative values that round to zero must lose their sign.
  const Case cases[] = {{0.375, 2, "0.38"}, {-0.375, 2, "-0.38"}, {12.5, 0, "13"},  {-12.5, 0, "-13"},
                        {0.0004, 3, "0.000"}, {-0.0004, 3, "0.000"}, {78.4, 0, "78"}, {2.25, 1, "2.3"},
                        {-0.04, 1, "0.0"},  {NAN, 1, "NaN"},    {-HUGE_VAL, 2, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(hc::fixed_text(c.x, c.d), c.text) << c.x;
}

// The page's tracks are in the star catalogue's frame: sent as "j2000" they are carried to their
// date before the fit, which then answers as on the positions of date themselves.
TEST(OrbitFitCommand, J2000PositionsAreCarriedToTheirDate) {
  TrackSpec s;
  s.h_km = 300;
  json track = json::array(), as_of_date = json::array();
  for (const auto& p : circular_track(s)) {
    // Applies the inverse of the conversion expected from the command, keeping each sample's own
    // time, so the round trip should restore the original track.
    const auto j = astro::mean_of_date_to_j2000(p.ra, p.dec, p.t_ms);
    track.push_back({{"ra", j.ra}, {"dec", j.dec}, {"t_ms", p.t_ms}});
  }
  const auto fit = [&](json extra) {
    json args{{"track", track}, {"lat", s.lat}, {"lon", s.lon}};
    // Keys in extra are added to the arguments or replace them; an empty object leaves the frame
    // out altogether.
    args.update(extra);
    const auto r = test_support::call("orbit_fit", args);
    EXPECT_TRUE(r.ok) << r.error;
    return r.reply.value;
  };
  const json j2000 = fit({{"frame", "j2000"}});
  ASSERT_TRUE(j2000["fitted"].get<bool>()) << j2000.dump();
  EXPECT_NEAR(j2000["altitude_km"].get<double>(), 300, 0.5);
  EXPECT_EQ(j2000["quality"], "solide");
  const json of_date = fit_reply(circular_track(s), s.lat, s.lon);
  EXPECT_NEAR(j2000["altitude_km"].get<double>(), of_date["altitude_km"].get<double>(), 1e-3);
  EXPECT_NEAR(j2000["inclination_deg"].get<double>(), of_date["inclination_deg"].get<double>(), 1e-3);
  // Without a frame, or "date", the positions are taken as they come.
  EXPECT_EQ(fit({{"frame", "date"}}), fit(json::object()));
  // An unknown frame fails the call itself, unlike a track that fits no orbit, which is a
  // successful call with fitted set to false.
  const auto bad = test_support::call("orbit_fit", json{{"track", track}, {"lat", 45}, {"lon", 5}, {"frame", "b1950"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "repère attendu : j2000 ou date");
}

}  // namespace orbit_fit_test
