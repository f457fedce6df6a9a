// The physics of the CPU device against oracles in double precision: energy and angular
// momentum of the spiral's test stars, the cluster's softened energy, momentum and collapse,
// the spiral's rotation curve, the motion of the galaxy centres, and frames that do not depend
// on the number of workers.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"

namespace physics_test {

namespace {

// The same value as G_GAL in the kernel source, for kpc and Myr. The oracles need it: an energy
// built with another constant would not be the one the steps conserve.
constexpr double G = 0.0449849;

std::shared_ptr<cosmos::Cosmos> cpu_sim() { return cosmos::create_context_on(cosmos::make_cpu_device()); }

struct State {
  std::vector<float> p, v;
};
State read_state(cosmos::Cosmos& sim) {
  State s{std::vector<float>(4 * sim.n), std::vector<float>(4 * sim.n)};
  EXPECT_TRUE(sim.device->read_positions(s.p).ok());
  EXPECT_TRUE(sim.device->read_velocities(s.v).ok());
  return s;
}

double median(std::vector<double> v) {
  // The vector comes by value because nth_element reorders it. An even count gives the upper of
  // the two middle values, index 2 of 4; the input must not be empty.
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

float f32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  float v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// The galaxy's potential in its own frame (q = m^T (p - centre)).
double potential(const cosmos::GalaxySpec& g, const double q[3]) {
  const double R2 = q[0] * q[0] + q[1] * q[1];
  const double r = std::sqrt(R2 + q[2] * q[2]);
  const double T = g.ad + std::sqrt(q[2] * q[2] + double(g.bd) * g.bd);
  // Disk (Miyamoto-Nagai), bulge (Hernquist) and halo (NFW) terms, per unit mass of the star. The
  // halo term divides by r, so q must not be the exact centre.
  return -G * g.Md / std::sqrt(R2 + T * T) - G * g.Mb / (r + g.ab) - G * g.Hn * std::log1p(r / g.rs) / r;
}

void to_galaxy(const cosmos::GalaxySpec& g, const float* w, bool offset, double q[3]) {
  const double d[3] = {w[0] - (offset ? g.centre[0] : 0.0f), w[1] - (offset ? g.centre[1] : 0.0f),
                       w[2] - (offset ? g.centre[2] : 0.0f)};
  // m is stored by rows and turns galaxy axes into world axes, so the sum runs down column c to
  // apply the transpose. Velocities pass offset false and are only rotated, with no centre
  // velocity taken off, which suits a galaxy at rest.
  for (int c = 0; c < 3; ++c) q[c] = g.m[c] * d[0] + g.m[3 + c] * d[1] + g.m[6 + c] * d[2];
}

TEST(CosmosPhysics, SpiralConservesEnergyAndAxialAngularMomentum) {
  auto sim = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 10000).ok());
  const cosmos::GalaxySpec g = sim->galaxies[0];
  auto measure = [&](std::vector<double>& E, std::vector<double>& L) {
    const State s = read_state(*sim);
    E.resize(sim->n);
    L.resize(sim->n);
    for (std::uint64_t i = 0; i < sim->n; ++i) {
      double q[3], u[3];
      to_galaxy(g, &s.p[4 * i], true, q);
      to_galaxy(g, &s.v[4 * i], false, u);
      E[i] = 0.5 * (u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) + potential(g, q);
      // The potential depends on q[0] and q[1] only through R2, so it exerts no torque about the
      // galaxy's own z axis and this component is conserved.
      L[i] = q[0] * u[1] - q[1] * u[0];
    }
  };
  std::vector<double> E0, L0, E1, L1;
  measure(E0, L0);
  // A call runs at most 64 steps, so 256 Myr take four calls.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(cosmos::step_and_pack(*sim, 64, 1.0f).ok());
  EXPECT_FLOAT_EQ(sim->time, 256.0f);
  measure(E1, L1);
  std::vector<double> dE, dL;
  for (std::uint64_t i = 0; i < sim->n; ++i) {
    dE.push_back(std::fabs((E1[i] - E0[i]) / E0[i]));
    dL.push_back(std::fabs((L1[i] - L0[i]) / L0[i]));
  }
  // The medians judge the typical star, so a few orbits with large errors do not decide. Energy
  // carries the error of the finite step and gets the wider bound.
  EXPECT_LE(median(dE), 5e-3);
  EXPECT_LE(median(dL), 1e-5);
}

TEST(CosmosPhysics, ClusterEnergyMomentumAndCollapse) {
  auto sim = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*sim, "cluster", 4096).ok());
  const double m = sim->particle_mass, eps2 = sim->eps2;
  auto energy = [&](const State& s) {
    double K = 0, W = 0;
    for (std::uint64_t i = 0; i < sim->n; ++i) {
      const float* v = &s.v[4 * i];
      K += 0.5 * m * (double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
      // Starting at i + 1 counts each pair once, 4096 * 4095 / 2 = 8386560 of them. eps2 has to
      // enter as in the softened force, or the sum would not be the conserved energy.
      for (std::uint64_t j = i + 1; j < sim->n; ++j) {
        const double dx = s.p[4 * j] - s.p[4 * i], dy = s.p[4 * j + 1] - s.p[4 * i + 1],
                     dz = s.p[4 * j + 2] - s.p[4 * i + 2];
        W -= G * m * m / std::sqrt(dx * dx + dy * dy + dz * dz + eps2);
      }
    }
    return K + W;
  };
  auto median_radius = [&](const State& s) {
    std::vector<double> r;
    for (std::uint64_t i = 0; i < sim->n; ++i)
      r.push_back(std::sqrt(double(s.p[4 * i]) * s.p[4 * i] + double(s.p[4 * i + 1]) * s.p[4 * i + 1] +
                            double(s.p[4 * i + 2]) * s.p[4 * i + 2]));
    return median(r);
  };
  const State s0 = read_state(*sim);
  const double E0 = energy(s0), r0 = median_radius(s0);
  int steps = 0;
  // A call may run fewer steps than asked: 4096^2 = 2^24 pairs per step and 2^28 per call leave
  // 16. Asking for the remainder each time lands on exactly 200, and the steps run are read back
  // from the clock, rounded.
  while (steps < 200) {
    const float before = sim->time;
    ASSERT_TRUE(cosmos::step_and_pack(*sim, static_cast<std::uint32_t>(200 - steps), 0.1f).ok());
    const int ran = static_cast<int>(std::lround((sim->time - before) / 0.1f));
    ASSERT_GE(ran, 1);
    ASSERT_LE(ran, 16) << "2^28 pairs per call on the CPU device";
    steps += ran;
  }
  ASSERT_EQ(steps, 200);
  const State s1 = read_state(*sim);
  EXPECT_LE(std::fabs((energy(s1) - E0) / E0), 1e-2);
  double P[3] = {0, 0, 0}, v2 = 0;
  for (std::uint64_t i = 0; i < sim->n; ++i)
    for (int c = 0; c < 3; ++c) {
      P[c] += m * s1.v[4 * i + c];
      v2 += double(s1.v[4 * i + c]) * s1.v[4 * i + c];
    }
  // sigma is the root mean square speed, so M * sigma is the yardstick for a total momentum that
  // should cancel to 0.
  const double sigma = std::sqrt(v2 / static_cast<double>(sim->n)), M = m * static_cast<double>(sim->n);
  EXPECT_LE(std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]), 1e-6 * M * sigma);
  EXPECT_LT(median_radius(s1), 0.6 * r0) << "the sub-virial sphere collapses";
}

TEST(CosmosPhysics, SpiralRotationCurveIsFlat) {
  auto sim = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*sim, "spiral", 100000).ok());
  for (std::uint32_t steps : {0u, 16u}) {
    auto f = cosmos::step_and_pack(*sim, steps, 1.0f);
    ASSERT_TRUE(f.ok()) << f.error();
    const float dr = sim->rc_rmax / 64.0f;
    for (int b = 0; b < 64; ++b) {
      const float centre = (b + 0.5f) * dr;
      // Bins are 22 / 64 = 0.34375 kpc wide, which leaves bins 15 (centre 5.33) to 41 (centre
      // 14.27).
      if (centre < 5.0f || centre > 14.5f) continue;
      const float v = f32_at(*f, 84 + 4 * b);
      // The curve is in km/s and a bin with too few stars reads 0, so the lower bound also demands
      // a populated bin.
      EXPECT_GE(v, 185.0f) << "bin " << b << " after " << steps;
      EXPECT_LE(v, 245.0f) << "bin " << b << " after " << steps;
    }
  }
}

TEST(CosmosPhysics, CentresStayOrMoveWithTheirVelocity) {
  auto spiral = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*spiral, "spiral", 10000).ok());
  auto f = cosmos::step_and_pack(*spiral, 64, 4.0f);
  ASSERT_TRUE(f.ok());
  for (int c = 0; c < 12; ++c) EXPECT_EQ(f32_at(*f, 28 + 4 * c), 0.0f);

  auto flyby = cpu_sim();
  ASSERT_TRUE(cosmos::init_preset(*flyby, "flyby", 10000).ok());
  const auto g0 = flyby->galaxies;
  auto g = cosmos::step_and_pack(*flyby, 8, 1.0f);
  ASSERT_TRUE(g.ok());
  for (int k = 0; k < 2; ++k) {
    double err = 0, path = 0;
    for (int c = 0; c < 3; ++c) {
      const double expect = g0[k].centre[c] + 8.0 * g0[k].velocity[c];
      err += std::pow(f32_at(*g, 28 + 12 * k + 4 * c) - expect, 2);
      path += std::pow(8.0 * g0[k].velocity[c], 2);
    }
    // The 5 percent leave room for changes of velocity during the 8 Myr; the next check keeps the
    // path long enough for the ratio to mean something.
    EXPECT_LT(std::sqrt(err), 0.05 * std::sqrt(path)) << "galaxy " << k;
    EXPECT_GT(std::sqrt(path), 0.5);
  }
}

std::vector<std::vector<std::uint8_t>> call_sequence() {
  std::vector<std::vector<std::uint8_t>> frames;
  auto sim = cpu_sim();
  auto take = [&](std::uint32_t steps, float dt) {
    auto f = cosmos::step_and_pack(*sim, steps, dt);
    EXPECT_TRUE(f.ok()) << f.error();
    if (f) {
      std::fill(f->begin() + 12, f->begin() + 16, 0);  // the wall-clock time
      frames.push_back(std::move(*f));
    }
  };
  EXPECT_TRUE(cosmos::init_preset(*sim, "collision", 30000).ok());
  take(8, 1.0f);
  EXPECT_TRUE(cosmos::inject_rogue(*sim, 900).ok());
  take(5, 2.5f);
  take(0, 1.0f);
  // A second preset on the same context also covers a load over a scene with a rogue, and the
  // change to self-gravity.
  EXPECT_TRUE(cosmos::init_preset(*sim, "cluster", 5000).ok());
  take(4, 0.1f);
  take(3, 0.1f);
  return frames;
}

TEST(CosmosPhysics, FramesDoNotDependOnTheWorkerCount) {
  const auto all = call_sequence();
  tbb::task_arena one(1);
  std::vector<std::vector<std::uint8_t>> single;
  // The whole sequence, device creation included, runs inside the one-thread arena. Float sums
  // depend on their order, so equal bytes require an order that ignores how the work is split.
  one.execute([&] { single = call_sequence(); });
  ASSERT_EQ(all.size(), 5u);
  ASSERT_EQ(single.size(), all.size());
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_TRUE(all[k] == single[k]) << "frame " << k;
}

}  // namespace

}  // namespace physics_test
