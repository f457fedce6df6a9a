// The plate-solving driver on synthetic fields: refusals and reasons, the model choice and the
// retry with the other model, the key sets of each outcome, and solved fields checked against
// the camera that made them.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <set>

#include "solve/solver.hpp"
#include "support/synth_field.hpp"

namespace {

constexpr double kDeg = 0.017453292519943295;

std::set<std::string> keys_of(const nlohmann::json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

double sep_deg(double ra1, double dec1, double ra2, double dec2) {
  const solve::Vec3 a{std::cos(dec1 * kDeg) * std::cos(ra1 * kDeg), std::cos(dec1 * kDeg) * std::sin(ra1 * kDeg), std::sin(dec1 * kDeg)};
  const solve::Vec3 b{std::cos(dec2 * kDeg) * std::cos(ra2 * kDeg), std::cos(dec2 * kDeg) * std::sin(ra2 * kDeg), std::sin(dec2 * kDeg)};
  return solve::angle_deg(a, b);
}

double angle_diff(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

hc_test::SynthOptions tan_field(double ra, double dec, double roll, int parity, double fov, double k1, std::uint64_t seed) {
  hc_test::SynthOptions o;
  o.ra_deg = ra, o.dec_deg = dec, o.roll_deg = roll, o.parity = parity, o.fov_deg = fov, o.k1 = k1, o.seed = seed;
  o.max_stars = 200, o.drop_fraction = 0.15, o.spurious = 20, o.hot_pixels = 5;
  return o;
}

}  // namespace

TEST(SolverDriver, SolvesTangentPlaneFieldsCorrectly) {
  struct Row { double ra, dec, roll; int parity; double fov, k1, hint_factor; };
  const Row rows[] = {
      {83.8, -5.4, 10, 1, 40, 0, 1.1},    {280, 38, -70, -1, 60, 0.02, 0.9},
      {10, 80, 150, 1, 20, 0, 1.0},       {200, -45, 45, 1, 90, -0.05, 1.15},
  };
  std::uint64_t seed = 1;
  for (const auto& r : rows) {
    auto f = hc_test::make_synth_field(tan_field(r.ra, r.dec, r.roll, r.parity, r.fov, r.k1, seed++));
    solve::SolveParams p;
    p.fov_hint_deg = r.fov * r.hint_factor;
    auto out = solve::solve_field_blocking(f.sources, 1920, 1080, p);
    ASSERT_TRUE(out["solved"].get<bool>()) << r.ra << " " << r.dec << " " << out.dump();
    const double scale = out["pixel_scale_arcsec"].get<double>() / 3600;
    EXPECT_LT(sep_deg(out["ra_center"], out["dec_center"], r.ra, r.dec), std::max(3 * scale, 0.05)) << out.dump();
    EXPECT_EQ(out["parity"].get<int>(), r.parity);
    EXPECT_LT(angle_diff(out["rotation_deg"].get<double>(), f.rotation_deg), 0.5);
    EXPECT_EQ(out["quality"], "solide");
  }
}
