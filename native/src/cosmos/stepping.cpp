// Stepping: the centre motion of galaxy pairs on the host, the batch of steps on the device,
// the rotation curve and the packed particles, written into one binary frame.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"

namespace cosmos {

namespace {

// Advances the simulation by a batch of steps and returns the result as one little-endian binary
// frame. For galaxy scenes, step_and_pack first runs move_centres on the host for the whole batch
// and turns each state into a table for the device; the self-gravitating scene goes straight to
// the device. It then has the particles packed, waits for the device, reads the results back and
// writes header and body. The galaxies and the clock in sim move forward even when a batch fails
// partway.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_f32(std::uint8_t* p, float v) { put_u32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace

// Writes 22 floats per galaxy: centre, velocity, seven model values and the 3 by 3 matrix. Unused
// rows stay zero, and Mh is left out, as only move_centres needs it as a separate mass.
GalaxyTable galaxy_table(const std::vector<GalaxySpec>& galaxies) {
  GalaxyTable t{};
  for (std::size_t k = 0; k < galaxies.size() && k < kMaxTableGalaxies; ++k) {
    const GalaxySpec& g = galaxies[k];
    float* r = t.data() + k * kGalStride;
    std::copy(g.centre.begin(), g.centre.end(), r);
    std::copy(g.velocity.begin(), g.velocity.end(), r + 3);
    const float model[] = {g.Md, g.ad, g.bd, g.Mb, g.ab, g.Hn, g.rs};
    std::copy(std::begin(model), std::end(model), r + 6);
    std::copy(g.m.begin(), g.m.end(), r + 13);
  }
  return t;
}

void move_centres(std::vector<GalaxySpec>& galaxies, float dt) {
  // Forces are read from this copy, so a galaxy already moved in the loop does not affect the pull
  // on the next one.
  const std::vector<GalaxySpec> before = galaxies;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const GalaxySpec& gi = before[i];
    std::array<float, 3> a{0, 0, 0};
    for (std::size_t j = 0; j < before.size(); ++j) {
      if (j == i) continue;
      const GalaxySpec& gj = before[j];
      const auto aj = galaxy_accel_cpu(gj, gi.centre);
      for (int c = 0; c < 3; ++c) a[c] += aj[c];
      const float dx = gi.centre[0] - gj.centre[0], dy = gi.centre[1] - gj.centre[1],
                  dz = gi.centre[2] - gj.centre[2];
      const float D = std::sqrt(dx * dx + dy * dy + dz * dz);
      const float reach = gi.rs + gj.rs;
      if (D < reach) {
        const float Mi = gi.Md + gi.Mb + gi.Mh, Mj = gj.Md + gj.Mb + gj.Mh;
        // Drag between overlapping halos, growing from zero at D = reach to 0.012 at D = 0 before
        // the mass factor. That factor makes the forces on the two galaxies equal and opposite, so
        // the drag keeps their total momentum.
        const float k = 0.012f * (1.0f - D / reach) * Mj / (Mi + Mj);
        for (int c = 0; c < 3; ++c) a[c] -= k * (gi.velocity[c] - gj.velocity[c]);
      }
    }
    GalaxySpec& live = galaxies[i];
    for (int c = 0; c < 3; ++c) {
      // The velocity is updated first and the new value moves the centre, a semi-implicit Euler
      // step. Swapping the two lines would change the orbits.
      live.velocity[c] += a[c] * dt;
      live.centre[c] += live.velocity[c] * dt;
    }
  }
}

hc::Expected<std::vector<std::uint8_t>> step_and_pack(Cosmos& sim, std::uint32_t steps, float dt) {
  if (sim.n == 0 || !sim.device) return hc::fail("Aucun preset initialisé");
  Device& dev = *sim.device;
  std::uint32_t s = std::min(steps, kMaxStepsPerCall);
  const DeviceLimits limits = dev.limits();
  if (sim.selfgravity && limits.pair_budget > 0) {
    const std::uint64_t per_step = sim.n * sim.n;
    // With 4096 particles a step costs 16777216 pairs, so a budget of 100 million allows 5 steps.
    // At least one step is kept if any was requested.
    s = std::min<std::uint64_t>(s, std::max<std::uint64_t>(1, limits.pair_budget / per_step));
  }
  const auto t0 = std::chrono::steady_clock::now();
  // With zero steps, the current state is still packed and returned.
  if (s > 0) {
    const float step = std::fmin(std::fmax(dt, 0.01f), 4.0f);  // NaN gives 0.01
    std::uint32_t done = 0;
    hc::Expected<void> r;
    if (!sim.selfgravity) {
      // The centres of every step are known before the particles move; each table is what the
      // step uploads. The moves of steps after a failure are undone, the failing step's kept.
      std::vector<GalaxyTable> tables(s);
      std::vector<std::vector<GalaxySpec>> after(s);
      std::vector<GalaxySpec> g = sim.galaxies;
      for (std::uint32_t k = 0; k < s; ++k) {
        if (g.size() >= 2) move_centres(g, step);
        tables[k] = galaxy_table(g);
        after[k] = g;
      }
      const int n_gal = static_cast<int>(std::min<std::size_t>(sim.galaxies.size(), kMaxTableGalaxies));
      r = dev.step_analytic(tables, n_gal, step, done);
      // For s = 4, a complete batch takes after[3], while a failure with done = 2 takes after[2].
      sim.galaxies = after[std::min(done, s - 1)];
    } else {
      r = dev.step_selfgravity(s, kG * sim.particle_mass, sim.eps2, step, done);
    }
    // Adding step by step gives the same rounding however the steps are split between calls.
    for (std::uint32_t k = 0; k < done; ++k) sim.time += step;
    if (!r) return hc::fail(r.error());
  }
  const bool curve = !sim.selfgravity && !sim.galaxies.empty();
  if (curve) {
    // The argument is bins per unit of radius: with rc_rmax = 22, a radius of 11 falls at bin 32.
    if (auto r = dev.rotation_curve(64.0f / sim.rc_rmax); !r) return hc::fail(r.error());
  }
  if (auto r = dev.pack(1.0f / sim.scale, 1.0f / sim.vmax); !r) return hc::fail(r.error());
  // Waiting here makes the measured time include work the device still had queued.
  if (auto r = dev.synchronize(); !r) return hc::fail(r.error());
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const float ms = static_cast<float>(std::chrono::duration<double, std::milli>(elapsed).count());

  if (sim.packed_host.size() != 2 * sim.n) return hc::fail("dtoh packed: tampon hôte absent");
  if (auto r = dev.read_packed(sim.packed_host); !r) return hc::fail(r.error());
  std::array<float, kRcBins> rc{};
  if (curve) {
    std::array<std::uint32_t, kRcBins> cnt{};
    std::array<float, kRcBins> sum{};
    if (auto r = dev.read_bins(cnt, sum); !r) return hc::fail(r.error());
    // Bins with 8 particles or fewer stay at 0, as their mean would be too noisy.
    for (int b = 0; b < kRcBins; ++b)
      if (cnt[b] > 8) rc[b] = sum[b] / static_cast<float>(cnt[b]) * kKmsPerKpcMyr;
  }

  std::vector<std::uint8_t> out;
  try {
    out.resize(kHeaderBytes + 8 * sim.n);
  } catch (const std::bad_alloc&) {
    return hc::fail("mémoire insuffisante pour la trame");
  }
  std::uint8_t* h = out.data();
  put_u32(h + 0, kFrameMagic);
  put_u32(h + 4, static_cast<std::uint32_t>(sim.n));
  put_f32(h + 8, sim.time);
  put_f32(h + 12, ms);
  put_f32(h + 16, sim.scale);
  put_f32(h + 20, sim.vmax);
  put_u32(h + 24, static_cast<std::uint32_t>(sim.galaxies.size()));
  // Offsets are 12 bytes per galaxy and 4 per axis, so the y of the second centre is at byte 44.
  // Absent galaxies are written as zeros to keep later fields in place.
  for (std::size_t k = 0; k < kMaxTableGalaxies; ++k)
    for (int c = 0; c < 3; ++c) put_f32(h + 28 + 12 * k + 4 * c, k < sim.galaxies.size() ? sim.galaxies[k].centre[c] : 0.0f);
  put_u32(h + 76, kRcBins);
  put_f32(h + 80, sim.rc_rmax);
  for (int b = 0; b < kRcBins; ++b) put_f32(h + 84 + 4 * b, rc[b]);
  // All bits set means that no rogue has been injected.
  put_u32(h + 340, sim.rogue ? static_cast<std::uint32_t>(*sim.rogue) : 0xffffffffu);
  std::uint8_t* body = h + kHeaderBytes;
  // The packed words can be copied whole only where the host already stores them in the frame's
  // byte order.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(body, sim.packed_host.data(), 8 * sim.n);
  } else {
    for (std::uint64_t i = 0; i < 2 * sim.n; ++i) put_u32(body + 4 * i, sim.packed_host[i]);
  }
  return out;
}

}  // namespace cosmos
