// The five presets, the simulation's random generator and the sampling of the initial
// particles (exponential disks with optional spiral arms, Hernquist bulges, a Plummer sphere),
// all on one thread in a fixed order from a fixed seed, in single precision.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"
#include "cosmos/galaxy_math.hpp"

namespace cosmos {

namespace {

// Builds the starting scene of a simulation: looks up a preset, samples its particles into host
// arrays and uploads them to the device. init_preset drives the work, calling sample_plummer for
// the self-gravitating scene and sample_galaxy once or twice for the others. One generator state
// is passed by reference through the samplers, so the order of the draws decides the result and
// must not change. Random draws are made serially, and the galaxy arithmetic that follows them
// runs in parallel. The particle count in sim.n is set last, after both uploads succeed.
constexpr float kTwoPi = 6.28318530717958647692f;

// The share field is the fraction of particles given to the first galaxy of a pair, and arms0 and
// arms1 switch on spiral arms for the first and second. The view fields are copied into the
// simulation, whereas dt_default and steps_default are only returned to the caller.
struct Preset {
  const char* key;
  const char* name;
  const char* description;
  bool selfgravity;
  int galaxies;
  bool arms0, arms1;
  float share;
  float scale, vmax, rc_rmax, dt_default;
  std::uint32_t steps_default;
};

const Preset kPresets[] = {
    {"flyby", "Survol d'une galaxie naine",
     "Passage hyperbolique rapide : pont de marée éphémère, la naine s'échappe déformée.", false, 2, true, false,
     0.72f, 160, 0.6f, 22, 1.0f, 8},
    {"spiral", "Galaxie spirale",
     "Disque exponentiel + bulbe Hernquist + halo NFW. Courbe de rotation plate : la signature de la matière noire.",
     false, 1, true, false, 1.0f, 45, 0.42f, 22, 1.0f, 4},
    {"cluster", "Amas auto-gravitant (N² exact)",
     "Sphère de Plummer sous-virielle : chaque paire de particules interagit (kernel N² tuilé). Effondrement, "
     "rebond, virialisation.",
     true, 0, false, false, 0.0f, 18, 0.55f, 10, 0.1f, 4},
    {"collision", "Collision Voie lactée ↔ Andromède",
     "Deux galaxies sur orbite quasi parabolique (méthode Toomre & Toomre 1972) : ponts et queues de marée réels.",
     false, 2, true, true, 0.57f, 240, 0.65f, 22, 1.0f, 8},
    {"cartwheel", "Galaxie à anneau (Roue de Chariot)",
     "Un intrus compact traverse le disque de plein fouet : l'onde de densité radiale sculpte un anneau en "
     "expansion, comme la vraie galaxie de la Roue de Chariot.",
     false, 2, false, false, 0.85f, 80, 0.7f, 22, 1.0f, 6},
};

GalaxySpec make_galaxy(std::array<float, 3> c, std::array<float, 3> v, float Md, float ad, float bd, float Mb,
                       float ab, float Hn, float rs, float Mh, float alpha, float beta) {
  GalaxySpec g;
  g.centre = c;
  g.velocity = v;
  g.Md = Md;
  g.ad = ad;
  g.bd = bd;
  g.Mb = Mb;
  g.ab = ab;
  g.Hn = Hn;
  g.rs = rs;
  g.Mh = Mh;
  g.m = orientation(alpha, beta);
  return g;
}

GalaxySpec galaxy0(std::array<float, 3> c, std::array<float, 3> v, float alpha, float beta) {
  return make_galaxy(c, v, 5.5f, 3, 0.35f, 1.2f, 0.7f, 48.72486f, 16, 80, alpha, beta);
}

// Pairs start with no net momentum, so the scene does not drift as a whole. In the collision, the
// masses Md + Mb + Mh are 86.7 and 65.025, and 86.7 * 0.113276 and 65.025 * 0.1510347 are both
// about 9.82. Changing a mass means recomputing the velocities.
std::vector<GalaxySpec> preset_galaxies(const std::string& key) {
  if (key == "spiral") return {galaxy0({0, 0, 0}, {0, 0, 0}, 0.35f, 0.15f)};
  if (key == "flyby")
    return {galaxy0({-23.33333f, 0, 0}, {0.1025232f, -0.06182384f, -0.005986067f}, 0.3f, 0.1f),
            make_galaxy({66.66666f, 0, 10}, {-0.2929235f, 0.1766395f, 0.01710305f}, 1.925f, 1.8f, 0.35f, 0.42f,
                        0.7f, 17.0537f, 16, 28, 0.9f, -0.4f)};
  if (key == "collision")
    return {galaxy0({-51.42857f, 0, -2.571429f}, {0.113276f, -0.04758544f, 0}, 0.25f, 0),
            make_galaxy({68.57143f, 0, 3.428571f}, {-0.1510347f, 0.06344725f, 0}, 4.125f, 3, 0.35f, 0.9f, 0.7f,
                        36.54364f, 16, 60, 1.05f, 0.5f)};
  if (key == "cartwheel")
    return {galaxy0({-0.9310346f, -17.06897f, -1.862069f}, {0, 0.18f, 0.01551724f}, 0.18f, 0.05f),
            make_galaxy({2.068965f, 37.93103f, 4.137931f}, {0, -0.4f, -0.03448276f}, 2.475f, 1.4f, 0.25f, 0.54f,
                        0.7f, 21.92619f, 16, 36, 1.3f, 0.4f)};
  return {};
}

// Box-Muller transform, keeping the cosine half only, so one normal value costs two uniforms. The
// floor on u1 avoids the logarithm of zero and limits the result to about 6.4 in magnitude.
float gaussian_of(float u1, float u2) { return std::sqrt(-2.0f * std::log(std::max(u1, 1e-9f))) * std::cos(kTwoPi * u2); }

// The two draws are separate statements because the evaluation order of function arguments is
// unspecified, and swapping them would change the particles.
float gaussian(std::uint64_t& state) {
  const float u1 = uniform(state);
  const float u2 = uniform(state);
  return gaussian_of(u1, u2);
}

// The galaxy's own acceleration along its frame's x axis at radius rc (the galaxy at the
// origin, at rest, unrotated).
float own_accel_x(const GalaxySpec& g, float rc) {
  GalaxySpec local = g;
  local.centre = {0, 0, 0};
  local.velocity = {0, 0, 0};
  local.m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return galaxy_accel_cpu(local, {rc, 0, 0})[0];
}

// Share of an exponential disk's mass within x scale lengths: 0 at x = 0 and about 0.95957 at x =
// 5.
float disk_mass_fraction(float x) { return 1.0f - std::exp(-x) * (1.0f + x); }

// The first rounds of the bisection always visit the same midpoints: their F, computed once by
// the same expression, for the nodes of the first kCachedRounds levels (heap order, root 1).
constexpr int kCachedRounds = 14;
// Slot 0 is unused. Node 1 holds F(2.5), its children 2 and 3 hold F(1.25) and F(3.75), and so on
// down 14 levels. The function-local static is built once, on first use, even if several threads
// arrive together.
const std::vector<float>& bisection_cache() {
  static const std::vector<float> cache = [] {
    std::vector<float> f(std::size_t{1} << kCachedRounds);
    struct Node {
      std::size_t index;
      float lo, hi;
    };
    std::vector<Node> todo{{1, 0.0f, 5.0f}};
    while (!todo.empty()) {
      const Node n = todo.back();
      todo.pop_back();
      const float mid = (n.lo + n.hi) / 2.0f;
      f[n.index] = disk_mass_fraction(mid);
      // Node 8191 still has children, 16382 and 16383, but node 8192 would need slot 16384, just
      // past the end.
      if (2 * n.index + 1 < f.size()) {
        todo.push_back({2 * n.index, n.lo, mid});
        todo.push_back({2 * n.index + 1, mid, n.hi});
      }
    }
    return f;
  }();
  return cache;
}

// F(x) = 1 - e^-x (1 + x) = target by 40 rounds of bisection on [0, 5]. Once lo and hi stop
// changing no later round changes them (each round depends on lo and hi only): the loop ends
// there. The choices are selects, as they are unpredictable.
float disk_radius_x(float target, const std::vector<float>& cache) {
  float lo = 0.0f, hi = 5.0f;
  std::size_t node = 1;
  int k = 0;
  for (; k < kCachedRounds; ++k) {
    const float mid = (lo + hi) / 2.0f;
    const bool below = cache[node] < target;
    lo = below ? mid : lo;
    hi = below ? hi : mid;
    // Follows the heap order of bisection_cache: the upper half is the odd child. For a target of
    // 0.5, F(2.5) = 0.713 is too high and leads to node 2, then F(1.25) = 0.355 is too low and
    // leads to node 5, with the range now 1.25 to 2.5.
    node = 2 * node + static_cast<std::size_t>(below);
  }
  for (; k < 40; ++k) {
    const float mid = (lo + hi) / 2.0f;
    const bool below = disk_mass_fraction(mid) < target;
    const float nlo = below ? mid : lo, nhi = below ? hi : mid;
    if (nlo == lo && nhi == hi) break;
    lo = nlo;
    hi = nhi;
  }
  return (lo + hi) / 2.0f;
}

void put(std::vector<float>& a, std::uint64_t slot, float x, float y, float z, float w) {
  a[4 * slot] = x;
  a[4 * slot + 1] = y;
  a[4 * slot + 2] = z;
  a[4 * slot + 3] = w;
}

// The matrix is row-major, the layout that orientation returns.
std::array<float, 3> rotate(const std::array<float, 9>& m, float x, float y, float z) {
  return {m[0] * x + m[1] * y + m[2] * z, m[3] * x + m[4] * y + m[5] * z, m[6] * x + m[7] * y + m[8] * z};
}

// Draws a radius, an isotropic direction and three Gaussian velocities for each particle, in that
// order. The caller must have sized both arrays to at least 4 * n.
void sample_plummer(std::uint64_t n, std::vector<float>& pos, std::vector<float>& vel, std::uint64_t& state) {
  for (std::uint64_t i = 0; i < n; ++i) {
    // A value of 1 would put the particle at infinity. The limits keep the radius between about
    // 0.02 and 17.2, for a scale radius of 2.
    const float u = std::min(std::max(uniform(state), 1e-6f), 0.98f);
    const float r = 2.0f / std::sqrt(std::pow(u, -2.0f / 3.0f) - 1.0f);
    const float ct = 2.0f * uniform(state) - 1.0f;
    const float phi = kTwoPi * uniform(state);
    const float st = std::sqrt(std::max(1.0f - ct * ct, 0.0f));
    put(pos, i, r * st * std::cos(phi), r * st * std::sin(phi), r * ct, 0.0f);
    // The last factor is the square root of 0.35, so the particles start with 35 percent of the
    // kinetic energy the unscaled dispersion would give. This is what makes the sphere collapse at
    // first.
    const float sigma = std::sqrt(0.13495469f / (6.0f * std::sqrt(r * r + 4.0f))) * 0.591608f;
    const float g1 = gaussian(state), g2 = gaussian(state), g3 = gaussian(state);
    put(vel, i, sigma * g1, sigma * g2, sigma * g3, 0.0f);
  }
}

}  // namespace

// A 64-bit linear congruential step whose top 31 bits become the result. Converting to float can
// round the largest values up to 2^31, so the range is 0 to 1 with both ends included; callers
// that take a logarithm or divide must clamp.
float uniform(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<float>(state >> 33) * 4.65661287307739257812e-10f;  // 2^-31
}

// Rotates by alpha about the x axis, then by beta about the y axis. Two zero angles give the
// identity.
std::array<float, 9> orientation(float alpha, float beta) {
  const float ca = std::cos(alpha), sa = std::sin(alpha), cb = std::cos(beta), sb = std::sin(beta);
  return {cb, sb * sa, sb * ca, 0.0f, ca, -sa, -sb, cb * sa, cb * ca};
}

std::array<float, 3> galaxy_accel_cpu(const GalaxySpec& g, const std::array<float, 3>& point) {
  float ax = 0, ay = 0, az = 0;
  detail::galaxy_accel(detail::gal_of(g), point[0] - g.centre[0], point[1] - g.centre[1], point[2] - g.centre[2],
                       ax, ay, az);
  return {ax, ay, az};
}

// Fills slots first to first + count - 1 of arrays the caller has already sized, and leaves the
// generator state ready for the next galaxy. The first 80 percent of the slots are disk and the
// rest bulge: a count of 10000 gives 8000 and 2000. The draw buffer can throw bad_alloc, which
// init_preset catches.
void sample_galaxy(const GalaxySpec& g, int galaxy_index, std::uint64_t count, std::vector<float>& pos,
                   std::vector<float>& vel, std::uint64_t first, std::uint64_t& state, bool arms) {
  const auto disk = static_cast<std::uint64_t>(std::trunc(0.8f * static_cast<float>(count)));
  const float group_base = 8.0f * static_cast<float>(galaxy_index);
  // The draws come in the generator's order on this thread: a disk particle's radius, azimuth
  // and arm trials, then the uniforms of its four Gaussians; a bulge particle's three uniforms
  // and those of its three Gaussians. Everything else depends only on a particle's own draws and
  // runs on the pool, with the same operations as one thread would do.
  struct Draws {
    float a, b, c;  // disk: R, phi; bulge: the radius, direction and azimuth draws
    float u[8];     // uniform pairs of the Gaussians
  };
  std::vector<Draws> draws(count);
  const std::vector<float>& cache = bisection_cache();
  for (std::uint64_t k = 0; k < count; ++k) {
    Draws& d = draws[k];
    if (k < disk) {
      float R, phi;
      for (;;) {
        // The factor is the disk mass fraction at x = 5, so every radius falls within the
        // bisection range, at most five scale lengths.
        R = disk_radius_x(uniform(state) * 0.9595723f, cache) * g.ad;
        phi = kTwoPi * uniform(state);
        if (!arms) break;
        const float u3 = uniform(state);
        const float arm = std::log(std::max(R / g.ad, 0.05f)) / 0.3650285f + phi;
        // Rejection sampling of a two-armed pattern: the acceptance chance runs from 0.45 / 1.55,
        // about 0.29, between the arms to 1 on their crests. A rejected trial redraws radius and
        // azimuth together, so the number of draws varies from particle to particle and this loop
        // has to stay serial.
        if (u3 < (1.0f + 0.55f * std::cos(2.0f * arm)) / 1.55f) break;
      }
      d.a = R;
      d.b = phi;
      d.c = 0;
      for (float& u : d.u) u = uniform(state);
    } else {
      d.a = uniform(state);
      d.b = uniform(state);
      d.c = uniform(state);
      for (int i = 0; i < 6; ++i) d.u[i] = uniform(state);
      d.u[6] = d.u[7] = 0;
    }
  }
  // Each index writes only its own slot of pos and vel, so the tasks need no lock.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, 1024), [&](const tbb::blocked_range<std::uint64_t>& range) {
    for (std::uint64_t k = range.begin(); k != range.end(); ++k) {
      const Draws& d = draws[k];
      float gx, gy, gz, gvx, gvy, gvz, population;
      if (k < disk) {
        const float R = d.a, phi = d.b;
        // The disk thins outwards: the height scale is 0.35 at the centre and tends to 0.105 far
        // out.
        const float z = 0.35f * (0.3f + 0.7f * std::exp(-R / (3.0f * g.ad))) * gaussian_of(d.u[0], d.u[1]);
        const float rc = std::max(R, 0.15f);
        // Circular speed from v * v = a * r. The floor on rc keeps the speed from vanishing at the
        // centre, and the dispersions below have floors of their own.
        const float vc = std::sqrt(std::fabs(own_accel_x(g, rc)) * rc);
        const float sR = std::max(0.1f * vc, 0.004f), sP = std::max(0.07f * vc, 0.003f),
                    sZ = std::max(0.05f * vc, 0.003f);
        const float vR = sR * gaussian_of(d.u[2], d.u[3]);
        const float vP = vc + sP * gaussian_of(d.u[4], d.u[5]);
        const float vZ = sZ * gaussian_of(d.u[6], d.u[7]);
        const float c = std::cos(phi), s = std::sin(phi);
        gx = R * c;
        gy = R * s;
        gz = z;
        gvx = vR * c - vP * s;
        gvy = vR * s + vP * c;
        gvz = vZ;
        // Inner disk is 1, outer disk 0 and bulge 2. Adding group_base makes these 9, 8 and 10 for
        // the second galaxy.
        population = R <= 2.2f * g.ad ? 1.0f : 0.0f;
      } else {
        const float s = std::max(0.92f * d.a, 1e-6f);
        const float t = std::sqrt(s);
        // Inverts the Hernquist mass profile, in which t is the square root of the enclosed
        // fraction. A draw of 0.5 gives s = 0.46, t = 0.678 and r of about 2.1 ab; draws above
        // about 0.86 reach the limit below.
        float r = g.ab * t / (1.0f - t);
        if (!(r <= 8.0f * g.ab)) r = 8.0f * g.ab;  // beyond 8 ab, or not a number
        const float ct = 2.0f * d.b - 1.0f;
        const float phi = kTwoPi * d.c;
        const float st = std::sqrt(std::max(1.0f - ct * ct, 0.0f));
        gx = r * st * std::cos(phi);
        gy = r * st * std::sin(phi);
        gz = r * ct;
        const float rc = std::max(r, 0.1f);
        const float sigma = std::max(std::sqrt(0.5f * std::fabs(own_accel_x(g, rc)) * rc), 0.01f);
        gvx = sigma * gaussian_of(d.u[0], d.u[1]);
        gvy = sigma * gaussian_of(d.u[2], d.u[3]);
        gvz = sigma * gaussian_of(d.u[4], d.u[5]);
        population = 2.0f;
      }
      // Position and velocity share one matrix, so the orbits stay in the plane of the tilted
      // disk.
      const auto p = rotate(g.m, gx, gy, gz);
      const auto v = rotate(g.m, gvx, gvy, gvz);
      put(pos, first + k, g.centre[0] + p[0], g.centre[1] + p[1], g.centre[2] + p[2], group_base + population);
      put(vel, first + k, g.velocity[0] + v[0], g.velocity[1] + v[1], g.velocity[2] + v[2], 0.0f);
    }
  });
}

// Replaces the current scene. It requires sim.device to be set, and the returned particle count
// can differ from the requested one because of the limits below.
hc::Expected<PresetInfo> init_preset(Cosmos& sim, const std::string& key, std::uint64_t requested) {
  sim.time = 0;
  sim.rogue.reset();
  sim.preset = key;
  const Preset* p = nullptr;
  for (const auto& candidate : kPresets)
    if (key == candidate.key) p = &candidate;
  if (!p) return hc::fail("Preset inconnu : " + key);

  const DeviceLimits limits = sim.device->limits();
  // A self-gravitating request of 100 is raised to 4096, but the device limit is applied last and
  // wins if it is smaller. The other presets accept 10000 to 1200000.
  const std::uint64_t N = p->selfgravity ? std::min<std::uint64_t>(std::max<std::uint64_t>(requested, 4096),
                                                                  std::min<std::uint64_t>(limits.cluster_max, 65536))
                                         : std::min<std::uint64_t>(std::max<std::uint64_t>(requested, 10000), 1200000);
  sim.galaxies = preset_galaxies(key);
  sim.selfgravity = p->selfgravity;
  sim.scale = p->scale;
  sim.vmax = p->vmax;
  sim.rc_rmax = p->rc_rmax;
  if (p->selfgravity) {
    // The total mass is 3 whatever the count, so each of 4096 particles weighs about 0.00073.
    sim.particle_mass = 3.0f / static_cast<float>(N);
    sim.eps2 = 0.0025f;
  }
  // Until every upload succeeds the simulation holds no particle, so no kernel can run over
  // buffers still sized for the previous scene.
  sim.n = 0;

  std::vector<float> pos, vel;
  try {
    pos.assign(4 * N, 0.0f);
    vel.assign(4 * N, 0.0f);
    sim.packed_host.assign(2 * N, 0u);
  } catch (const std::bad_alloc&) {
    sim.packed_host.clear();
    return hc::fail("mémoire insuffisante pour " + std::to_string(N) + " particules");
  }
  // The generator restarts from the same seed on every call, so a preset and a count give the same
  // draws again.
  std::uint64_t state = kSeed;
  try {
  if (p->selfgravity) {
    sample_plummer(N, pos, vel, state);
    float sx = 0, sy = 0, sz = 0;
    for (std::uint64_t i = 0; i < N; ++i) {
      sx += vel[4 * i];
      sy += vel[4 * i + 1];
      sz += vel[4 * i + 2];
    }
    // Removing the mean velocity stops the sampled sphere from drifting out of view.
    const float inv = 1.0f / static_cast<float>(N);
    sx *= inv;
    sy *= inv;
    sz *= inv;
    for (std::uint64_t i = 0; i < N; ++i) {
      vel[4 * i] -= sx;
      vel[4 * i + 1] -= sy;
      vel[4 * i + 2] -= sz;
    }
  } else if (p->galaxies == 1) {
    sample_galaxy(sim.galaxies[0], 0, N, pos, vel, 0, state, p->arms0);
  } else {
    // With N = 100000 and a share of 0.57, the first galaxy gets slots 0 to 56999. The second
    // takes the remainder, so the truncation loses no particle.
    const auto n0 = static_cast<std::uint64_t>(std::trunc(static_cast<float>(N) * p->share));
    sample_galaxy(sim.galaxies[0], 0, n0, pos, vel, 0, state, p->arms0);
    sample_galaxy(sim.galaxies[1], 1, N - n0, pos, vel, n0, state, p->arms1);
  }
  } catch (const std::bad_alloc&) {
    sim.packed_host.clear();
    return hc::fail("mémoire insuffisante pour " + std::to_string(N) + " particules");
  }

  if (auto r = sim.device->load_particles(pos, vel); !r) return hc::fail(r.error());
  if (auto r = sim.device->upload_galaxies(galaxy_table(sim.galaxies)); !r) return hc::fail(r.error());
  sim.n = N;
  return PresetInfo{p->name, p->description, N, p->scale, p->vmax, p->dt_default, p->steps_default,
                    p->selfgravity ? "selfgravity" : "analytic"};
}

}  // namespace cosmos
