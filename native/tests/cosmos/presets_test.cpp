// The preset loads on the CPU device: the generator's first values, the particle splits between
// galaxies, disks and bulges, the count clamps, reproducible loads, the cluster's zero mean
// velocity, exact key matching, and the halo's logarithm against the standard library.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"
#include "cosmos/galaxy_math.hpp"

namespace {

std::shared_ptr<cosmos::Cosmos> cpu_sim() { return cosmos::create_context_on(cosmos::make_cpu_device()); }

std::vector<float> positions(cosmos::Cosmos& sim) {
  std::vector<float> p(4 * sim.n);
  EXPECT_TRUE(sim.device->read_positions(p).ok());
  return p;
}
std::vector<float> velocities(cosmos::Cosmos& sim) {
  std::vector<float> v(4 * sim.n);
  EXPECT_TRUE(sim.device->read_velocities(v).ok());
  return v;
}

TEST(CosmosGenerator, FirstUniformsFromTheSeed) {
  // uniform advances s through its reference, so the four values follow one another. They are
  // compared exactly, since a shift in the sequence would change the loaded scenes.
  std::uint64_t s = cosmos::kSeed;
  const float expected[] = {0.551602304f, 0.777239144f, 0.705788136f, 0.494730800f};
  for (float e : expected) EXPECT_EQ(cosmos::uniform(s), e);
}

TEST(CosmosPresets, SplitsBetweenGalaxiesDisksAndBulges) {
  struct Case {
    const char* key;
    std::uint64_t n;
    std::map<int, std::uint64_t> groups;  // disk groups 0/1 and 8/9 summed under 0 and 8
  };
  // The shares truncate and the rest goes to the other part. Cartwheel: 85% of 12345 gives 10493
  // and leaves 1852; 80% of each for the disk gives 8394 and 1481, leaving 2099 and 371 for the
  // bulges.
  const Case cases[] = {
      {"flyby", 300000, {{0, 172800}, {2, 43200}, {8, 67200}, {10, 16800}}},
      {"collision", 10000, {{0, 4560}, {2, 1140}, {8, 3440}, {10, 860}}},
      {"cartwheel", 12345, {{0, 8394}, {2, 2099}, {8, 1481}, {10, 371}}},
      {"spiral", 10000, {{0, 8000}, {2, 2000}}},
      {"cluster", 4096, {{0, 4096}}},
  };
  for (const auto& c : cases) {
    auto sim = cpu_sim();
    auto info = cosmos::init_preset(*sim, c.key, c.n);
    ASSERT_TRUE(info.ok()) << info.error();
    ASSERT_EQ(info->n, c.n);
    std::map<int, std::uint64_t> got;
    const auto p = positions(*sim);
    for (std::uint64_t i = 0; i < c.n; ++i) {
      // The fourth float of a position holds the group; dividing it by 8 gives the galaxy, so 2
      // belongs to galaxy 0 and 10 to galaxy 1.
      const int g = static_cast<int>(p[4 * i + 3]);
      // Folds 1 into 0 and 9 into 8, because only the sum of the two disk groups is fixed here.
      got[g == 1 || g == 9 ? g - 1 : g] += 1;
      // Galaxy 0 fills the first slots, galaxy 1 the rest.
      if (i > 0) {
        ASSERT_LE(static_cast<int>(p[4 * (i - 1) + 3]) / 8, g / 8) << c.key << " " << i;
      }
    }
    // Comparing whole maps also rejects particles in a group that the case does not list.
    EXPECT_EQ(got, c.groups) << c.key;
  }
}

TEST(CosmosPresets, CountClamps) {
  struct Case {
    const char* key;
    std::uint64_t requested, n;
  };
  // The CPU device takes the cluster at 4096..8192 particles.
  const Case cases[] = {{"spiral", 0, 10000},       {"flyby", 5000000, 1200000}, {"cluster", 0, 4096},
                        {"cluster", 5000000, 8192}, {"cluster", 5000, 5000},     {"collision", 12345, 12345}};
  // One context serves the cases in a row, so n and packed_host must shrink as well as grow:
  // 1200000 falls to 4096.
  auto sim = cpu_sim();
  for (const auto& c : cases) {
    auto info = cosmos::init_preset(*sim, c.key, c.requested);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->n, c.n) << c.key << " " << c.requested;
    EXPECT_EQ(sim->n, c.n);
    // Two 32-bit words per particle, the 8 bytes each one takes in a frame.
    EXPECT_EQ(sim->packed_host.size(), 2 * c.n);
  }
}

TEST(CosmosPresets, TwoLoadsAreBitIdentical) {
  auto a = cpu_sim(), b = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*a, "collision", 20000).ok());
  // b holds another scene first: its next load must restart the generator and keep nothing of the
  // spiral.
  ASSERT_TRUE(cosmos::init_preset(*b, "spiral", 10000).ok());
  ASSERT_TRUE(cosmos::init_preset(*b, "collision", 20000).ok());
  EXPECT_EQ(positions(*a), positions(*b));
  EXPECT_EQ(velocities(*a), velocities(*b));
}

TEST(CosmosPresets, ClusterMeanVelocityIsZero) {
  auto sim = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*sim, "cluster", 8192).ok());
  const auto v = velocities(*sim);
  double s[3] = {0, 0, 0}, speed = 0;
  for (std::uint64_t i = 0; i < sim->n; ++i) {
    // Summed in double so that the rounding of 8192 additions stays well below the bound, which is
    // relative to the mean speed.
    for (int c = 0; c < 3; ++c) s[c] += v[4 * i + c];
    speed += std::sqrt(v[4 * i] * v[4 * i] + v[4 * i + 1] * v[4 * i + 1] + v[4 * i + 2] * v[4 * i + 2]);
  }
  speed /= static_cast<double>(sim->n);
  for (double c : s) EXPECT_LT(std::fabs(c / static_cast<double>(sim->n)), 1e-6 * speed);
  // The 8192 particles share a total mass of 3.
  EXPECT_FLOAT_EQ(sim->particle_mass, 3.0f / 8192.0f);
}

TEST(CosmosPresets, KeysMatchExactly) {
  auto sim = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 10000).ok());
  // The rogue is there so that its reset by the rejected load can be seen.
  ASSERT_TRUE(cosmos::inject_rogue(*sim, 500).ok());
  auto bad = cosmos::init_preset(*sim, "Spiral", 10000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Preset inconnu : Spiral");
  // The earlier scene stays, its time and rogue already reset and the key stored.
  EXPECT_EQ(sim->n, 10000u);
  EXPECT_FALSE(sim->rogue.has_value());
  EXPECT_EQ(sim->preset, "Spiral");
}

TEST(CosmosPresets, ALoadAfterARogueLeavesNoRogue) {
  auto sim = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 10000).ok());
  ASSERT_TRUE(cosmos::inject_rogue(*sim, 500).ok());
  ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 10000).ok());
  const auto p = positions(*sim);
  // inject_rogue marks its particle by writing 255 as the group; the load must overwrite that mark
  // as well as clear sim->rogue.
  for (std::uint64_t i = 0; i < sim->n; ++i) ASSERT_LT(p[4 * i + 3], 254.0f);
  EXPECT_FALSE(sim->rogue.has_value());
}

TEST(CosmosPresets, InfoOfThePresets) {
  struct Case {
    const char* key;
    float scale, vmax, dt;
    std::uint32_t steps;
    const char* mode;
  };
  const Case cases[] = {{"flyby", 160, 0.6f, 1.0f, 8, "analytic"},
                        {"spiral", 45, 0.42f, 1.0f, 4, "analytic"},
                        {"cluster", 18, 0.55f, 0.1f, 4, "selfgravity"},
                        {"collision", 240, 0.65f, 1.0f, 8, "analytic"},
                        {"cartwheel", 80, 0.7f, 1.0f, 6, "analytic"}};
  auto sim = cpu_sim();
  for (const auto& c : cases) {
    // A request of 0 clamps to the preset's smallest count, which keeps the loads short.
    auto info = cosmos::init_preset(*sim, c.key, 0);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->scale, c.scale);
    EXPECT_EQ(info->vmax, c.vmax);
    EXPECT_EQ(info->dt_default, c.dt);
    EXPECT_EQ(info->steps_default, c.steps);
    EXPECT_EQ(info->mode, c.mode);
  }
}

TEST(CosmosMath, LogAgreesWithTheStandardLibrary) {
  float worst = 0;
  // Multiplying by 1.0001 spaces the samples evenly in the logarithm, about 99000 of them up to
  // 2e4.
  for (float y = 1.0f; y < 2e4f; y *= 1.0001f) {
    const float ours = cosmos::detail::log_f32(y), ref = std::log(y);
    // The gap from |ref| to the next float is the unit of error. At y = 1 the reference is 0 and
    // this gap is the smallest denormal, so the absolute error is taken there instead.
    const float ulp = std::nextafter(std::fabs(ref), INFINITY) - std::fabs(ref);
    worst = std::max(worst, ref == 0 ? std::fabs(ours) : std::fabs(ours - ref) / ulp);
  }
  EXPECT_LE(worst, 2.0f);
  // Arguments below 1 and with extreme exponents; the constant 1e-7 gives the smaller logarithms
  // some absolute room.
  for (float y : {1e-30f, 0.3f, 0.7071f, 1.4142f, 3e30f}) EXPECT_NEAR(cosmos::detail::log_f32(y), std::log(y), 4e-7f * std::fabs(std::log(y)) + 1e-7f) << y;
  EXPECT_EQ(cosmos::detail::log_f32(INFINITY), INFINITY);
  EXPECT_EQ(cosmos::detail::log_f32(0.0f), -INFINITY);
  EXPECT_TRUE(std::isnan(cosmos::detail::log_f32(-1.0f)));
  EXPECT_TRUE(std::isnan(cosmos::detail::log_f32(NAN)));
}

}  // namespace
