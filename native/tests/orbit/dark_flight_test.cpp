// Dark flight against an independent RK4 of the same model (tools/dark_flight_oracle), against
// the physics of a body at terminal speed, and on the domain bounds and wind rules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "lib/orbit_json.hpp"

namespace {

using lib::json;

// The reply of a dark flight, as the command shapes it.
json strewn_field(double lat, double lon, double alt_km, const orbit::Vec3& v, const std::vector<orbit::WindPoint>& winds) {
  return lib::strewn_field_json(orbit::dark_flight(lat, lon, alt_km, v, winds));
}

json oracle_cases() {
  std::ifstream f(std::string(HC_TEST_DATA_DIR) + "/orbit/dark_flight_rk4.json");
  return json::parse(f);
}

std::vector<orbit::WindPoint> winds_of(const json& a) {
  std::vector<orbit::WindPoint> w;
  for (const auto& p : a) w.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
  return w;
}

}  // namespace

TEST(DarkFlight, MatchesTheIndependentIntegration) {
  for (const json& c : oracle_cases()) {
    const orbit::Vec3 v{c["v"][0].get<double>(), c["v"][1].get<double>(), c["v"][2].get<double>()};
    const json out = strewn_field(c["lat"], c["lon"], c["alt_km"], v, winds_of(c["winds"]));
    ASSERT_TRUE(out["computed"].get<bool>());
    ASSERT_EQ(out["impacts"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const json& got = out["impacts"][i];
      const json& want = c["impacts"][i];
      EXPECT_EQ(got["mass_kg"], want["mass_kg"]);
      EXPECT_NEAR(got["downrange_km"].get<double>(), want["downrange_km"].get<double>(), 1e-6) << i;
      EXPECT_NEAR(got["fall_s"].get<double>(), want["fall_s"].get<double>(), 1e-6) << i;
      EXPECT_NEAR(got["lon"].get<double>(), want["lon"].get<double>(), 1e-9) << i;
      EXPECT_NEAR(got["lat"].get<double>(), 45.0, 1e-12) << i;
    }
  }
}

TEST(DarkFlight, FiguresOfTheReferenceFall) {
  // From (45°, 5°) at 25 km, (3000, 0, -2000) m/s, no wind.
  struct Row { double km, s, lon; };
  const Row rows[] = {{5.128, 409.15, 5.065141}, {8.736, 269.20, 5.110983}, {13.854, 172.90, 5.176006}, {20.388, 107.10, 5.259011}};
  const json out = strewn_field(45, 5, 25, {3000, 0, -2000}, {});
  for (std::size_t i = 0; i < 4; ++i) {
    const json& got = out["impacts"][i];
    EXPECT_NEAR(got["downrange_km"].get<double>(), rows[i].km, 5e-4) << i;
    EXPECT_NEAR(got["fall_s"].get<double>(), rows[i].s, 1e-6) << i;
    EXPECT_NEAR(got["lon"].get<double>(), rows[i].lon, 5e-7) << i;
  }
  EXPECT_EQ(out["wind_profile_points"], 0);
  EXPECT_EQ(out["schema"], "halvorn-corvada/strewn-field@1");
  // A wind from the west at 10 m/s pushes the fragments east.
  const json windy = strewn_field(45, 5, 25, {3000, 0, -2000}, {{0, 270, 10}});
  EXPECT_NEAR(windy["impacts"][2]["downrange_km"].get<double>(), 15.551, 5e-4);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_GT(windy["impacts"][i]["lon"].get<double>(), out["impacts"][i]["lon"].get<double>()) << i;
  EXPECT_EQ(windy["wind_profile_points"], 1);
  EXPECT_EQ(windy["note"].get<std::string>().rfind("Avec profil de vents fourni.", 0), 0u);
}

// A light body released at its local terminal speed stays near terminal speed all the way
// down, so its fall lasts about the integral of dz / v_t(z).
TEST(DarkFlight, TerminalSpeedFallTakesTheIntegralOfItsSpeed) {
  const double m = 0.01, pi = 3.14159265358979323846;
  const double r = std::cbrt(3 * m / (4 * pi * 3500)), k = 0.35 * pi * r * r / m;
  auto vt = [&](double z) { return std::sqrt(9.81 / (1.225 * std::exp(-z / 8500) * k)); };
  double expected = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) expected += (5000.0 / n) / vt((i + 0.5) * 5000.0 / n);
  const orbit::FallEnd end = orbit::integrate_fall(m, 5, {0, 0, -vt(5000)}, {});
  EXPECT_NEAR(end.t_s, expected, 0.01 * expected);
  EXPECT_LE(end.z_m, 0);
  EXPECT_EQ(end.east_m, 0);
}

TEST(DarkFlight, DomainBounds) {
  const char* alt_reason = "altitude d'extinction hors du domaine du vol sombre (5-60 km)";
  const char* speed_reason =
      "vitesse au point terminal > 8 km/s — le vol lumineux n'était pas fini, le point d'extinction est plus loin";
  struct Case { double alt, speed; const char* reason; };
  const Case cases[] = {{4.9, 1000, alt_reason}, {5, 1000, nullptr},     {60, 1000, nullptr},
                        {60.1, 1000, alt_reason}, {25, 8000, nullptr},   {25, 8000.1, speed_reason},
                        {70, 9000, alt_reason},   {NAN, 1000, alt_reason}};
  for (const auto& c : cases) {
    const json out = strewn_field(45, 5, c.alt, {0, 0, -c.speed}, {});
    if (c.reason) {
      EXPECT_EQ(out, (json{{"computed", false}, {"reason", c.reason}})) << c.alt << ' ' << c.speed;
    } else {
      EXPECT_TRUE(out["computed"].get<bool>()) << c.alt << ' ' << c.speed;
    }
  }
}

TEST(DarkFlight, StillAirStraightDownAndThePoles) {
  const json out = strewn_field(90, 12, 20, {0, 0, -500}, {});
  for (const json& i : out["impacts"]) {
    EXPECT_EQ(i["downrange_km"], 0.0);
    EXPECT_EQ(i["lat"], 90.0);
    EXPECT_EQ(i["lon"], 12.0);
    const double steps = i["fall_s"].get<double>() / 0.05;
    EXPECT_NEAR(steps, std::round(steps), 1e-6);
  }
  // At the pole the longitude scale is floored at cos = 0.01, so an eastward fall stays finite.
  const json east = strewn_field(90, 0, 20, {100, 0, -500}, {});
  EXPECT_TRUE(std::isfinite(east["impacts"][0]["lon"].get<double>()));
}

// The profile is looked up by bisection: a long profile of one wind agrees with two points of
// it, and a profile out of altitude order still answers.
TEST(DarkFlight, ALongOrUnsortedProfileFindsTheSegmentAScanFinds) {
  std::vector<orbit::WindPoint> many;
  for (int i = 0; i < 20000; ++i) many.push_back({i * 2.0, 200, 12});
  const auto flat = orbit::integrate_fall(1, 20, {100, 0, -300}, many);
  const auto two = orbit::integrate_fall(1, 20, {100, 0, -300}, {{0, 200, 12}, {39998, 200, 12}});
  EXPECT_DOUBLE_EQ(flat.east_m, two.east_m);
  EXPECT_DOUBLE_EQ(flat.north_m, two.north_m);
  // Out of order: a scan in the order received blends (1000, 8000) up to 8000 m, then
  // (3000, 12000) above.
  const auto odd = orbit::integrate_fall(1, 20, {0, 0, -300}, {{1000, 90, 4}, {8000, 180, 9}, {3000, 0, 2}, {12000, 270, 6}});
  EXPECT_TRUE(std::isfinite(odd.east_m) && std::isfinite(odd.north_m));
}

TEST(DarkFlight, WindProfileBlendsBetweenPointsAndHoldsBeyond) {
  // One point: its wind at every altitude, so two profiles with the same single vector agree.
  const auto one = orbit::integrate_fall(1, 20, {0, 0, -300}, {{5000, 270, 10}});
  const auto same = orbit::integrate_fall(1, 20, {0, 0, -300}, {{0, 270, 10}, {30000, 270, 10}});
  EXPECT_NEAR(one.east_m, same.east_m, 1e-9);
  EXPECT_GT(one.east_m, 0);
  EXPECT_NEAR(one.north_m, 0, 1e-9);
  // A profile out of altitude order still answers.
  const auto odd = orbit::integrate_fall(1, 20, {0, 0, -300}, {{10000, 0, 5}, {10000, 90, 5}, {2000, 180, 5}});
  EXPECT_TRUE(std::isfinite(odd.east_m) && std::isfinite(odd.north_m));
}
