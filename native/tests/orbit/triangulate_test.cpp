// Two-station triangulation on a straight meteor path seen from two stations (bearings made
// here on the same sphere), and the edge cases of interpolation, medians, bands and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/orbit_json.hpp"
#include "lib/reply.hpp"

namespace {

using orbit::Bearing;
using lib::json;
using orbit::Vec3;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// The reply of a triangulation, as the command shapes it.
json triangulation(const std::vector<Bearing>& a, double lat_a, double lon_a, const std::vector<Bearing>& b, double lat_b,
                   double lon_b, double sigma) {
  return lib::triangulation_json(orbit::triangulate_tracks(a, lat_a, lon_a, b, lat_b, lon_b, sigma));
}

// Bearing from a station to an Earth-fixed point (km).
Bearing bearing_to(double lat, double lon, const Vec3& p, double t_ms) {
  const Vec3 s = orbit::station_position(lat, lon);
  const Vec3 d{p[0] - s[0], p[1] - s[1], p[2] - s[2]};
  const double la = lat * kDeg, lo = lon * kDeg;
  const Vec3 east{-std::sin(lo), std::cos(lo), 0};
  const Vec3 north{-std::sin(la) * std::cos(lo), -std::sin(la) * std::sin(lo), std::cos(la)};
  const Vec3 up{std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
  const double az = std::atan2(dot(d, east), dot(d, north)) / kDeg;
  return {std::fmod(az + 360, 360), std::asin(dot(d, up) / norm(d)) / kDeg, t_ms};
}

Vec3 point_at(double lat, double lon, double alt_km) {
  const Vec3 u = orbit::station_position(lat, lon);
  const double k = (6371 + alt_km) / 6371;
  return {u[0] * k, u[1] * k, u[2] * k};
}

// A meteor from 100 km at 20 km/s, 40° below the horizontal, heading south-west, between two
// stations 78 km apart; B samples 50 ms after A.
struct Meteor {
  double lat_a = 45, lon_a = 5, lat_b = 45, lon_b = 5 + 78.0 / (6371 * kDeg * std::cos(45 * kDeg));
  Vec3 p0 = point_at(45.25, 5.5, 100);
  Vec3 v{};
  double t0 = 1.7e12;
  Meteor() {
    const double la = 45.25 * kDeg, lo = 5.5 * kDeg, head = 200 * kDeg, dip = 40 * kDeg;
    const Vec3 east{-std::sin(lo), std::cos(lo), 0};
    const Vec3 north{-std::sin(la) * std::cos(lo), -std::sin(la) * std::sin(lo), std::cos(la)};
    const Vec3 up{std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
    for (int k = 0; k < 3; ++k)
      v[k] = 20 * (std::cos(dip) * (std::sin(head) * east[k] + std::cos(head) * north[k]) - std::sin(dip) * up[k]);
  }
  Vec3 at(double t_s) const { return {p0[0] + v[0] * t_s, p0[1] + v[1] * t_s, p0[2] + v[2] * t_s}; }
  std::vector<Bearing> track(double lat, double lon, double offset_s, int n, double dt_s) const {
    std::vector<Bearing> out;
    for (int i = 0; i < n; ++i) {
      const double t = offset_s + i * dt_s;
      out.push_back(bearing_to(lat, lon, at(t), t0 + t * 1000));
    }
    return out;
  }
};

}  // namespace

TEST(Triangulate, StraightMeteorFromTwoStations) {
  const Meteor m;
  const auto a = m.track(m.lat_a, m.lon_a, 0, 41, 0.05);
  const auto b = m.track(m.lat_b, m.lon_b, 0.05, 41, 0.05);  // 50 ms off, overlapping 0.05..2.0 s
  const json out = triangulation(a, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, 2.5);
  ASSERT_TRUE(out["triangulated"].get<bool>()) << out.dump();
  // Solutions exist for A samples 1..40, descending; the upper median of their altitudes is
  // the 21st lowest, sample 20.
  EXPECT_EQ(out["n_points"], 40);
  EXPECT_NEAR(out["altitude_km"].get<double>(), norm(m.at(20 * 0.05)) - 6371, 0.05);
  EXPECT_NEAR(out["speed_km_h"].get<double>(), 72000, 72);
  EXPECT_NEAR(out["baseline_km"].get<double>(), 78, 0.05);
  const json& term = out["terminal"];
  const Vec3 end = point_at(term["lat"], term["lon"], term["alt_km"]);
  const Vec3 truth = m.at(2.0);
  EXPECT_LT(norm({end[0] - truth[0], end[1] - truth[1], end[2] - truth[2]}), 0.05);
  EXPECT_LT(term["v_enu_m_s"][2].get<double>(), 0);
  EXPECT_EQ(out["quality"], "solide");
  EXPECT_TRUE(out["same_object_likely"].get<bool>());
  const double lo = out["altitude_range_km"][0], hi = out["altitude_range_km"][1];
  EXPECT_LT(lo, out["altitude_km"].get<double>());
  EXPECT_GT(hi, out["altitude_km"].get<double>());
  EXPECT_EQ(out["schema"], "halvorn-corvada/triangulation@1");
}

TEST(Triangulate, Refusals) {
  const Meteor m;
  const auto a = m.track(m.lat_a, m.lon_a, 0, 20, 0.05);
  // Stations 40 m apart.
  const double lon_near = m.lon_a + 0.04 / (6371 * kDeg * std::cos(45 * kDeg));
  EXPECT_EQ(triangulation(a, 45, m.lon_a, m.track(45, lon_near, 0, 20, 0.05), 45, lon_near, 2.5),
            (json{{"triangulated", false}, {"reason", "stations à moins de 50 m — aucune parallaxe exploitable"}}));
  // No common instant: the overlap is named, whatever sigma (never "same directions, 0°").
  const auto late = m.track(m.lat_b, m.lon_b, 10, 20, 0.05);
  json out = triangulation(a, m.lat_a, m.lon_a, late, m.lat_b, m.lon_b, 2.5);
  EXPECT_EQ(out, (json{{"triangulated", false},
                       {"reason", "moins de 3 instants communs aux deux pistes (synchronisation ou recouvrement insuffisants)"}}));
  out = triangulation(a, m.lat_a, m.lon_a, late, m.lat_b, m.lon_b, 0);
  EXPECT_EQ(out, (json{{"triangulated", false},
                       {"reason", "moins de 3 instants communs aux deux pistes (synchronisation ou recouvrement insuffisants)"}}));
  // Tracks out of time order are refused, whichever it is; equal times are allowed.
  auto shuffled = a;
  std::swap(shuffled[3], shuffled[4]);
  const auto b = m.track(m.lat_b, m.lon_b, 0, 20, 0.05);
  EXPECT_EQ(triangulation(shuffled, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, 2.5)["reason"],
            "pistes non ordonnées dans le temps (piste A)");
  EXPECT_EQ(triangulation(a, m.lat_a, m.lon_a, shuffled, m.lat_b, m.lon_b, 2.5)["reason"],
            "pistes non ordonnées dans le temps (piste B)");
  auto repeated = b;
  repeated[5].t_ms = repeated[4].t_ms;
  EXPECT_TRUE(triangulation(a, m.lat_a, m.lon_a, repeated, m.lat_b, m.lon_b, 2.5)["triangulated"].get<bool>());
}

TEST(Triangulate, SightAngleBoundAndSolutionCount) {
  const Meteor m;
  const auto b = m.track(m.lat_b, m.lon_b, 0, 41, 0.05);
  const auto a3 = m.track(m.lat_a, m.lon_a, 0.5, 3, 0.05);
  const json three = triangulation(a3, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, 2.5);
  ASSERT_TRUE(three["triangulated"].get<bool>());
  EXPECT_EQ(three["n_points"], 3);
  const auto a2 = m.track(m.lat_a, m.lon_a, 0.5, 2, 0.05);
  EXPECT_EQ(triangulation(a2, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, 2.5)["reason"],
            "moins de 3 instants communs aux deux pistes (synchronisation ou recouvrement insuffisants)");
  // A median sight angle exactly 2.5 sigma passes; a hair above it does not.
  const double p = three["parallax_deg"];
  double sigma = p / 2.5;
  for (int i = 0; i < 4 && 2.5 * sigma != p; ++i) sigma = std::nextafter(sigma, 2.5 * sigma > p ? 0.0 : 1e9);
  ASSERT_EQ(2.5 * sigma, p);
  EXPECT_TRUE(triangulation(a3, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, sigma)["triangulated"].get<bool>());
  EXPECT_FALSE(triangulation(a3, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, sigma * (1 + 1e-12))["triangulated"]
                   .get<bool>());
}

TEST(Triangulate, UpperMedianOfFourAngles) {
  const Meteor m;
  const auto b = m.track(m.lat_b, m.lon_b, 0, 41, 0.05);
  const auto a = m.track(m.lat_a, m.lon_a, 0.3, 4, 0.3);
  std::vector<double> angles;
  for (const auto& s : a) {
    const auto ib = orbit::interpolate_bearing(b, s.t_ms);
    ASSERT_TRUE(ib);
    const Vec3 da = orbit::bearing_direction(m.lat_a, m.lon_a, s.az, s.el);
    const Vec3 db = orbit::bearing_direction(m.lat_b, m.lon_b, ib->az, ib->el);
    angles.push_back(std::acos(std::clamp(dot(da, db), -1.0, 1.0)) / kDeg);
  }
  std::sort(angles.begin(), angles.end());
  const json out = triangulation(a, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, 2.5);
  EXPECT_EQ(out["parallax_deg"].get<double>(), angles[2]);
}

TEST(Triangulate, OneInstantGivesNoVelocity) {
  const Meteor m;
  const auto b = m.track(m.lat_b, m.lon_b, 0, 41, 0.05);
  auto a = m.track(m.lat_a, m.lon_a, 1.0, 3, 0.05);
  for (auto& s : a) s.t_ms = a[0].t_ms, s.az = a[0].az, s.el = a[0].el;
  const json out = triangulation(a, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, 2.5);
  ASSERT_TRUE(out["triangulated"].get<bool>()) << out.dump();
  EXPECT_EQ(out["terminal"]["v_enu_m_s"], (json{0.0, 0.0, 0.0}));
  EXPECT_EQ(out["speed_km_h"], 0.0);
}

TEST(Triangulate, LinesThatMeetBehindAStationStillCountTheirAngle) {
  const Vec3 a = orbit::station_position(45, 5), b = orbit::station_position(45, 6);
  // A looks east, B looks further east: the lines meet west of B, behind it.
  const Vec3 da = orbit::bearing_direction(45, 5, 90, 10), db = orbit::bearing_direction(45, 6, 80, 10);
  EXPECT_FALSE(orbit::meet_sight_lines(a, da, b, db).has_value());
  const double t0 = 1.7e12;
  std::vector<Bearing> ta, tb;
  for (int i = 0; i < 5; ++i) ta.push_back({90, 10, t0 + i * 100.0}), tb.push_back({80, 10, t0 + i * 100.0});
  const json out = triangulation(ta, 45, 5, tb, 45, 6, 0.1);
  // Five common instants: the lines, not the timing, are to blame.
  EXPECT_EQ(out["reason"], "les lignes de visée ne se rencontrent devant les deux stations qu'à 0 instants sur 5 communs — "
                           "les deux pistes ne suivent sans doute pas le même objet");
}

TEST(Triangulate, InterpolationRules) {
  const double t0 = 1.7e12;
  const std::vector<Bearing> north{{350, 10, t0}, {10, 20, t0 + 10000}};
  auto mid = orbit::interpolate_bearing(north, t0 + 5000);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(mid->az, 0, 1e-12);
  EXPECT_GE(mid->az, 0);
  EXPECT_LT(mid->az, 360);
  EXPECT_NEAR(mid->el, 15, 1e-12);
  EXPECT_NEAR(orbit::interpolate_bearing(north, t0 + 2500)->az, 355, 1e-9);
  EXPECT_TRUE(orbit::interpolate_bearing(north, t0));          // ends included
  EXPECT_TRUE(orbit::interpolate_bearing(north, t0 + 10000));
  EXPECT_FALSE(orbit::interpolate_bearing(north, t0 - 1));
  EXPECT_FALSE(orbit::interpolate_bearing(north, t0 + 10001));
  EXPECT_FALSE(orbit::interpolate_bearing({{1, 2, t0}}, t0));
  // Times 0, 10, 10 s: at 10 s the segment's two samples share a time, so r = 0 gives the first
  // 10 s sample.
  const std::vector<Bearing> equal{{100, 5, t0}, {110, 6, t0 + 10000}, {130, 9, t0 + 10000}};
  const auto at10 = orbit::interpolate_bearing(equal, t0 + 10000);
  EXPECT_EQ(at10->az, 110);
  EXPECT_EQ(at10->el, 6);
}

TEST(Triangulate, SameObjectBandNeverUnder300Metres) {
  struct Case { double miss, dist, sigma; bool same; };
  const Case cases[] = {{0.29, 5, 2.5, true}, {0.326, 5, 2.5, true}, {0.328, 5, 2.5, false},
                        {0.29, 1, 2.5, true}, {0.31, 1, 2.5, false}};
  for (const auto& c : cases) EXPECT_EQ(orbit::same_object_likely(c.miss, c.dist, c.sigma), c.same) << c.miss << ' ' << c.dist;
}

TEST(Triangulate, RangeWithoutAnyShiftedMeetingIsNull) {
  // Both stations look straight away from each other, low on the horizon: no pair meets.
  const auto r = orbit::altitude_range_km(45, 5, {270, 1, 0}, 45, 6, {90, 1, 0}, 2.5);
  EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]));
  EXPECT_EQ(lib::to_json_text(json{r[0], r[1]}), "[null,null]");
  const auto ok = orbit::altitude_range_km(45, 5, {90, 30, 0}, 45, 6, {270, 30, 0}, 2.5);
  EXPECT_LT(ok[0], ok[1]);
}

// Noisy bearings: the altitude's range is taken over the same instants as the altitude, so it
// always holds it, whatever the noise and however small the compass error.
TEST(Triangulate, TheRangeHoldsTheAltitude) {
  const Meteor m;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    auto a = m.track(m.lat_a, m.lon_a, 0, 41, 0.05);
    auto b = m.track(m.lat_b, m.lon_b, 0.05, 41, 0.05);
    unsigned x = seed * 2654435761u;
    const auto noise = [&] {
      x = x * 1664525u + 1013904223u;
      return (double(x >> 8) / double(1u << 24) - 0.5) * 0.6;  // within ±0.3 degree
    };
    for (auto* t : {&a, &b})
      for (auto& p : *t) p.az += noise(), p.el += noise();
    for (const double sigma : {0.1, 0.5, 2.5}) {
      const json out = triangulation(a, m.lat_a, m.lon_a, b, m.lat_b, m.lon_b, sigma);
      if (!out["triangulated"].get<bool>()) continue;
      const double alt = out["altitude_km"], lo = out["altitude_range_km"][0], hi = out["altitude_range_km"][1];
      EXPECT_LE(lo, alt) << seed << " sigma " << sigma;
      EXPECT_GE(hi, alt) << seed << " sigma " << sigma;
    }
  }
}
