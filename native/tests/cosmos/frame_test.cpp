// The frame, the rogue and the observation on crafted scenes: packing at the range edges (NaN
// included), the header, step and time clamps, the rotation-curve bin rules, the rogue's index
// and speed, and the observation's projection and saturation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"

namespace {

struct P {
  float x, y, z, w, vx, vy, vz;
};

// A scene of the given particles on the CPU device: scale 10 kpc, vmax 0.5 kpc/Myr.
std::shared_ptr<cosmos::Cosmos> scene(const std::vector<P>& ps, std::vector<cosmos::GalaxySpec> gals = {}) {
  auto sim = cosmos::create_context_on(cosmos::make_cpu_device());
  std::vector<float> pos, vel;
  for (const P& p : ps) {
    pos.insert(pos.end(), {p.x, p.y, p.z, p.w});
    vel.insert(vel.end(), {p.vx, p.vy, p.vz, 0.0f});
  }
  EXPECT_TRUE(sim->device->load_particles(pos, vel).ok());
  EXPECT_TRUE(sim->device->upload_galaxies(cosmos::galaxy_table(gals)).ok());
  sim->galaxies = std::move(gals);
  sim->n = ps.size();
  sim->packed_host.assign(2 * ps.size(), 0u);
  sim->scale = 10;
  sim->vmax = 0.5f;
  sim->rc_rmax = 22;
  return sim;
}

template <class T>
T at(const std::vector<std::uint8_t>& b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

TEST(CosmosFrame, PackingAtTheEdges) {
  struct Case {
    P p;
    std::int16_t x, y, z;
    std::uint8_t speed, group;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{20, -5, 0, 0, 0, 0, 0}, 32766, -16383, 0, 0, 0},           // 2 scale, -scale/2, at rest
      {{-1e30f, 10, 9.9999f, 9.6f, 0.5f, 0, 0}, -32766, 32766, 32765, 255, 10},  // at vmax
      {{nan, nan, 0.0001f, 255, 3, 4, 0}, -32766, -32766, 0, 255, 255},   // NaN clamps low, faster than vmax
      {{1, 0, 0, 300, nan, 0, 0}, 3276, 0, 0, 0, 44},              // NaN speed, group modulo 256
      {{0, 0, 0, -3, 0.25f, 0, 0}, 0, 0, 0, 127, 254},             // half speed; trunc(-2.5) = -2
      {{0, 0, 0, nan, 0, 0, 0}, 0, 0, 0, 0, 0},                    // NaN group gives 0
  };
  std::vector<P> ps;
  for (const auto& c : cases) ps.push_back(c.p);
  auto sim = scene(ps);
  auto f = cosmos::step_and_pack(*sim, 0, 1.0f);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->size(), 344u + 8 * ps.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::size_t o = 344 + 8 * i;
    EXPECT_EQ(at<std::int16_t>(*f, o), cases[i].x) << i;
    EXPECT_EQ(at<std::int16_t>(*f, o + 2), cases[i].y) << i;
    EXPECT_EQ(at<std::int16_t>(*f, o + 4), cases[i].z) << i;
    EXPECT_EQ((*f)[o + 6], cases[i].speed) << i;
    EXPECT_EQ((*f)[o + 7], cases[i].group) << i;
  }
}

TEST(CosmosFrame, HeaderAndStepClamps) {
  struct Case {
    std::uint32_t steps;
    float dt, time;
  };
  const Case cases[] = {{0, 1, 0}, {100, 1, 64}, {3, 0, 0.03f}, {2, -5, 0.02f}, {2, 10, 8}, {1, std::nanf(""), 0.01f}};
  for (const auto& c : cases) {
    auto sim = cosmos::create_context_on(cosmos::make_cpu_device());
    ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 10000).ok());
    auto f = cosmos::step_and_pack(*sim, c.steps, c.dt);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_EQ(f->size(), 80344u);
    EXPECT_EQ(std::string(f->begin(), f->begin() + 4), "COSM");
    EXPECT_EQ(at<std::uint32_t>(*f, 4), 10000u);
    EXPECT_FLOAT_EQ(at<float>(*f, 8), c.time) << c.steps << " " << c.dt;
    EXPECT_GE(at<float>(*f, 12), 0.0f);
    EXPECT_EQ(at<float>(*f, 16), 45.0f);
    EXPECT_EQ(at<float>(*f, 20), 0.42f);
    EXPECT_EQ(at<std::uint32_t>(*f, 24), 1u);
    EXPECT_EQ(at<std::uint32_t>(*f, 76), 64u);
    EXPECT_EQ(at<float>(*f, 80), 22.0f);
    EXPECT_EQ(at<std::int32_t>(*f, 340), -1);
  }
}

TEST(CosmosFrame, ClusterHasNoCurveAndNoCentres) {
  auto sim = cosmos::create_context_on(cosmos::make_cpu_device());
  ASSERT_TRUE(cosmos::init_preset(*sim, "cluster", 4096).ok());
  auto f = cosmos::step_and_pack(*sim, 2, 0.1f);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(at<std::uint32_t>(*f, 24), 0u);
  for (std::size_t o = 28; o < 76; o += 4) EXPECT_EQ(at<float>(*f, o), 0.0f) << o;
  for (std::size_t o = 84; o < 340; o += 4) EXPECT_EQ(at<float>(*f, o), 0.0f) << o;
  EXPECT_EQ(at<float>(*f, 80), 10.0f);
}

TEST(CosmosFrame, RotationCurveBinRules) {
  cosmos::GalaxySpec g;  // at the origin, unrotated, no mass: nothing moves with steps 0
  std::vector<P> ps;
  // Bin 14 (R = 5 kpc, bins of 22/64 kpc): 9 disk particles at 0.2 kpc/Myr, one at 0.3 in the
  // bulge (group 2) and one rogue, neither counted.
  for (int k = 0; k < 9; ++k) ps.push_back({5, 0, 0.1f * k, k % 2 ? 1.0f : 0.0f, 0, 0.2f, 0});
  ps.push_back({0, 5, 0, 2, -0.3f, 0, 0});
  ps.push_back({5, 0, 0, 255, 0, 0.3f, 0});
  // Bin 30 (R = 10.5): 8 particles only; galaxy 1's disk (group 8) in bin 30 too.
  for (int k = 0; k < 8; ++k) ps.push_back({0, -10.5f, 0, 0, 0.1f, 0, 0});
  ps.push_back({10.5f, 0, 0, 8, 0, 0.1f, 0});
  // Too close to the axis, and at R = rc_rmax: never binned.
  for (int k = 0; k < 10; ++k) ps.push_back({0.04f, 0, 0, 0, 0, 0.2f, 0});
  for (int k = 0; k < 10; ++k) ps.push_back({22, 0, 0, 0, 0, 0.2f, 0});
  auto sim = scene(ps, {g});
  auto f = cosmos::step_and_pack(*sim, 0, 1.0f);
  ASSERT_TRUE(f.ok()) << f.error();
  for (int b = 0; b < 64; ++b) {
    const float v = at<float>(*f, 84 + 4 * b);
    if (b == 14)
      EXPECT_NEAR(v, 0.2f * 977.8f, 1e-3f);
    else
      EXPECT_EQ(v, 0.0f) << "bin " << b;
  }
}

TEST(CosmosRogue, IndexSpeedAndMark) {
  struct Case {
    float time;
    std::uint64_t n, index;
  };
  const Case cases[] = {{250.7f, 300000, 194250}, {0, 10000, 3333},  {0.99f, 10000, 3333},
                        {-4, 10000, 3333},        {std::nanf(""), 10000, 3333}, {1, 10000, 4310}};
  for (const auto& c : cases) EXPECT_EQ(cosmos::rogue_index(c.time, c.n), c.index) << c.time;

  for (auto [asked, used] : {std::pair{50.0f, 100.0f}, {5000.0f, 3000.0f}, {700.0f, 700.0f}}) {
    auto sim = cosmos::create_context_on(cosmos::make_cpu_device());
    ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 10000).ok());
    auto idx = cosmos::inject_rogue(*sim, asked);
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(*idx, 3333u);
    EXPECT_EQ(sim->rogue, 3333u);
    std::vector<float> v(4 * sim->n), p(4 * sim->n);
    ASSERT_TRUE(sim->device->read_velocities(v).ok());
    ASSERT_TRUE(sim->device->read_positions(p).ok());
    const float* r = &v[4 * 3333];
    const double expect = std::sqrt(0.62 * 0.62 + 0.30 * 0.30 + 0.72 * 0.72) * used / 977.8;  // 0.99639 s
    EXPECT_NEAR(std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]), expect, 1e-6 * expect) << asked;
    EXPECT_EQ(p[4 * 3333 + 3], 255.0f);
    auto f = cosmos::step_and_pack(*sim, 0, 1.0f);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(at<std::int32_t>(*f, 340), 3333);
  }
  auto empty = cosmos::create_context_on(cosmos::make_cpu_device());
  auto none = cosmos::inject_rogue(*empty, 500);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Aucun preset initialisé");
}

TEST(CosmosObservation, ProjectionAndSaturation) {
  std::vector<P> ps;
  // 81 ordinary particles at the centre saturate their pixel at 4 (80 in single precision
  // stop 3 ulp short of it); 80 more one pixel to the right.
  for (int k = 0; k < 81; ++k) ps.push_back({0, 0, 0, 0, 0, 0, 0});
  for (int k = 0; k < 80; ++k) ps.push_back({0.2f, 0, 0, 0, 0, 0, 0});
  // The rogue alone at x = 4 kpc: column trunc((0.94 * 4 * 0.085 + 0.5) * 64) = 52, row
  // trunc((0.11 * 4 * 0.085 + 0.5) * 64) = 34.
  ps.push_back({4, 0, 0, 255, 0, 0, 0});
  // Less than one pixel beyond the left edge: column 0 (row 28); far outside: nowhere; NaN
  // coordinates convert to 0: pixel (0, 0).
  ps.push_back({-6.3f, 0, 0, 0, 0, 0, 0});
  ps.push_back({-1e30f, 0, 0, 0, 0, 0, 0});
  ps.push_back({0, 1e30f, 0, 0, 0, 0, 0});
  ps.push_back({std::nanf(""), std::nanf(""), 0, 0, 0, 0, 0});
  auto sim = scene(ps);
  auto img = cosmos::render_observation(*sim, 64, 64);
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_EQ(img->size(), 64u * 64u);
  EXPECT_EQ((*img)[32 * 64 + 32], 4.0f);
  EXPECT_NEAR((*img)[32 * 64 + 33], 4.0f, 1e-5f);
  EXPECT_EQ((*img)[34 * 64 + 52], 3.0f);
  EXPECT_FLOAT_EQ((*img)[28 * 64 + 0], 0.05f);
  EXPECT_FLOAT_EQ((*img)[0], 0.05f);
  int lit = 0;
  for (float v : *img) lit += v > 0;
  EXPECT_EQ(lit, 5);

  auto empty = cosmos::create_context_on(cosmos::make_cpu_device());
  auto none = cosmos::render_observation(*empty, 64, 64);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Aucun preset initialisé");
  auto no_frame = cosmos::step_and_pack(*empty, 1, 1.0f);
  ASSERT_FALSE(no_frame.ok());
  EXPECT_EQ(no_frame.error(), "Aucun preset initialisé");
}

}  // namespace
