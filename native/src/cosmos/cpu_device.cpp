// The CPU device: host twins of the six kernels over structure-of-arrays particles, run on the
// data-parallel pool in fixed chunks. Each particle's result depends only on its own data (and,
// for the N^2 sum, on every position in ascending order), and the rotation-curve bins are added
// per chunk and then in chunk order, so no frame depends on the number of workers.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "cosmos/device.hpp"
#include "cosmos/galaxy_math.hpp"
#include "platform/numbers.hpp"

#define HC_PARTICLE_LOOP __attribute__((target_clones("avx512f", "avx2", "default")))
// The N^2 group is 8 lanes wide: one AVX2 vector.
#define HC_GROUP_LOOP __attribute__((target_clones("avx2", "default")))

namespace cosmos {

namespace {

constexpr std::size_t kChunk = 2048;  // particles per task
constexpr std::size_t kLanes = 8;     // particles i of one N^2 group

// Runs body(begin, end) over [0, n) in chunks of kChunk, one task per chunk.
template <class F>
void for_chunks(std::size_t n, F&& body) {
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t c = r.begin(); c != r.end(); ++c)
                        body(c, c * kChunk, std::min(n, (c + 1) * kChunk));
                    },
                    tbb::simple_partitioner());
}

// max then min, as fminf(fmaxf(v, lo), hi) on the device: NaN gives lo.
[[gnu::always_inline]] inline float clamp_dev(float v, float lo, float hi) {
  const float a = v > lo ? v : lo;
  return a < hi ? a : hi;
}

struct Particles {
  std::vector<float> x, y, z, w, vx, vy, vz, ax, ay, az;
  std::vector<std::uint32_t> packed;
  std::size_t n = 0;

  void resize(std::size_t count) {
    for (auto* v : {&x, &y, &z, &w, &vx, &vy, &vz, &ax, &ay, &az}) v->assign(count, 0.0f);
    packed.assign(2 * count, 0u);
  }
  void clear() {
    for (auto* v : {&x, &y, &z, &w, &vx, &vy, &vz, &ax, &ay, &az}) std::vector<float>().swap(*v);
    std::vector<std::uint32_t>().swap(packed);
    n = 0;
  }
};

// v = v + a dt, then p = p + v dt (the new v), over `len` particles.
[[gnu::always_inline]] inline void kick_drift_arrays(float* __restrict x, float* __restrict y, float* __restrict z,
                                                     float* __restrict vx, float* __restrict vy, float* __restrict vz,
                                                     const float* __restrict ax, const float* __restrict ay,
                                                     const float* __restrict az, std::size_t len, float dt) {
  for (std::size_t i = 0; i < len; ++i) {
    const float nvx = vx[i] + ax[i] * dt, nvy = vy[i] + ay[i] * dt, nvz = vz[i] + az[i] * dt;
    vx[i] = nvx;
    vy[i] = nvy;
    vz[i] = nvz;
    x[i] = x[i] + nvx * dt;
    y[i] = y[i] + nvy * dt;
    z[i] = z[i] + nvz * dt;
  }
}

// Analytic steps of particles [b, e): each step sums the galaxies in table order into a, then
// v = v + a dt and p = p + v dt. All steps of one chunk run while it is in cache.
HC_PARTICLE_LOOP void analytic_chunk(Particles& p, std::size_t b, std::size_t e,
                                     std::span<const GalaxyTable> tables, int n_gal, float dt) {
  float ax[kChunk], ay[kChunk], az[kChunk];
  const std::size_t len = e - b;
  float* __restrict x = p.x.data() + b;
  float* __restrict y = p.y.data() + b;
  float* __restrict z = p.z.data() + b;
  float* __restrict vx = p.vx.data() + b;
  float* __restrict vy = p.vy.data() + b;
  float* __restrict vz = p.vz.data() + b;
  for (const GalaxyTable& t : tables) {
    for (std::size_t i = 0; i < len; ++i) ax[i] = ay[i] = az[i] = 0.0f;
    for (int g = 0; g < n_gal; ++g) {
      const detail::Gal gal = detail::gal_of(t.data() + g * kGalStride);
      for (std::size_t i = 0; i < len; ++i) {
        float sx = ax[i], sy = ay[i], sz = az[i];
        detail::galaxy_accel(gal, x[i] - gal.cx, y[i] - gal.cy, z[i] - gal.cz, sx, sy, sz);
        ax[i] = sx;
        ay[i] = sy;
        az[i] = sz;
      }
    }
    kick_drift_arrays(x, y, z, vx, vy, vz, ax, ay, az, len, dt);
  }
}

// Accelerations of the particles i of one group of kLanes (starting at i0, the missing ones
// repeating the last): every j in ascending order, as one device thread sums its tiles. The
// lanes are the vector: the loop over them stays a loop (not unrolled away), so it is the one
// vectorised, rather than the loop over j, which would need in-order reductions.
HC_GROUP_LOOP void nbody_group(const Particles& p, std::size_t i0, float g_pm, float eps2, float* __restrict ax,
                                  float* __restrict ay, float* __restrict az) {
  const std::size_t n = p.n;
  float px[kLanes], py[kLanes], pz[kLanes], sx[kLanes] = {}, sy[kLanes] = {}, sz[kLanes] = {};
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::size_t i = std::min(i0 + l, n - 1);
    px[l] = p.x[i];
    py[l] = p.y[i];
    pz[l] = p.z[i];
  }
  const float* __restrict xs = p.x.data();
  const float* __restrict ys = p.y.data();
  const float* __restrict zs = p.z.data();
  for (std::size_t j = 0; j < n; ++j) {
    const float xj = xs[j], yj = ys[j], zj = zs[j];
#pragma GCC unroll 1
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float dx = xj - px[l], dy = yj - py[l], dz = zj - pz[l];
      const float r2 = dx * dx + dy * dy + dz * dz + eps2;
      const float inv = 1.0f / std::sqrt(r2);
      const float w = g_pm * (inv * inv * inv);
      sx[l] += w * dx;
      sy[l] += w * dy;
      sz[l] += w * dz;
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    ax[l] = sx[l];
    ay[l] = sy[l];
    az[l] = sz[l];
  }
}

HC_PARTICLE_LOOP void kick_drift_chunk(Particles& p, std::size_t b, std::size_t e, float dt) {
  kick_drift_arrays(p.x.data() + b, p.y.data() + b, p.z.data() + b, p.vx.data() + b, p.vy.data() + b,
                    p.vz.data() + b, p.ax.data() + b, p.ay.data() + b, p.az.data() + b, e - b, dt);
}

HC_PARTICLE_LOOP void pack_chunk(Particles& p, std::size_t b, std::size_t e, float inv_scale, float inv_vmax) {
  const float* __restrict x = p.x.data();
  const float* __restrict y = p.y.data();
  const float* __restrict z = p.z.data();
  const float* __restrict w = p.w.data();
  const float* __restrict vx = p.vx.data();
  const float* __restrict vy = p.vy.data();
  const float* __restrict vz = p.vz.data();
  std::uint32_t* __restrict out = p.packed.data();
  for (std::size_t i = b; i < e; ++i) {
    const auto ix = hc::saturate_cast<std::int32_t>(clamp_dev(x[i] * inv_scale, -1.0f, 1.0f) * 32766.0f);
    const auto iy = hc::saturate_cast<std::int32_t>(clamp_dev(y[i] * inv_scale, -1.0f, 1.0f) * 32766.0f);
    const auto iz = hc::saturate_cast<std::int32_t>(clamp_dev(z[i] * inv_scale, -1.0f, 1.0f) * 32766.0f);
    const float v = std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]) * inv_vmax;
    const auto s = hc::saturate_cast<std::int32_t>(clamp_dev(v, 0.0f, 1.0f) * 255.0f);
    const auto grp = hc::saturate_cast<std::int32_t>(w[i] + 0.5f);
    out[2 * i] = (static_cast<std::uint32_t>(ix) & 0xffffu) | ((static_cast<std::uint32_t>(iy) & 0xffffu) << 16);
    out[2 * i + 1] = (static_cast<std::uint32_t>(iz) & 0xffffu) | (static_cast<std::uint32_t>(s) << 16) |
                     ((static_cast<std::uint32_t>(grp) & 0xffu) << 24);
  }
}

struct Bins {
  std::uint32_t count[kRcBins] = {};
  float sum[kRcBins] = {};
};

// The disk of galaxy 0 (groups 0 and 1) binned by radius in its own frame, particles in order:
// the bin and speed of each particle first (a loop that vectorises; -1 for a particle not
// binned), then the additions.
HC_PARTICLE_LOOP void curve_chunk(const Particles& p, std::size_t b, std::size_t e, const float* rec, float inv_dr,
                                  Bins& bins) {
  const detail::Gal g = detail::gal_of(rec);
  const float cx = rec[0], cy = rec[1], cz = rec[2], gvx = rec[3], gvy = rec[4], gvz = rec[5];
  std::int32_t bin[kChunk];
  float speed[kChunk];
  const std::size_t len = e - b;
  const float* __restrict px = p.x.data() + b;
  const float* __restrict py = p.y.data() + b;
  const float* __restrict pz = p.z.data() + b;
  const float* __restrict pw = p.w.data() + b;
  const float* __restrict pvx = p.vx.data() + b;
  const float* __restrict pvy = p.vy.data() + b;
  const float* __restrict pvz = p.vz.data() + b;
  for (std::size_t i = 0; i < len; ++i) {
    const auto grp = hc::saturate_cast<std::int32_t>(pw[i] + 0.5f);
    const float dx = px[i] - cx, dy = py[i] - cy, dz = pz[i] - cz;
    const float ux = pvx[i] - gvx, uy = pvy[i] - gvy, uz = pvz[i] - gvz;
    const float x = g.m00 * dx + g.m10 * dy + g.m20 * dz;
    const float y = g.m01 * dx + g.m11 * dy + g.m21 * dz;
    const float vx = g.m00 * ux + g.m10 * uy + g.m20 * uz;
    const float vy = g.m01 * ux + g.m11 * uy + g.m21 * uz;
    const float R = std::sqrt(x * x + y * y);
    speed[i] = std::fabs((-y * vx + x * vy) / R);
    const auto k = hc::saturate_cast<std::int32_t>(R * inv_dr);
    const bool take = (grp == 0 || grp == 1) && R > 0.05f && k >= 0 && k < kRcBins;
    bin[i] = take ? k : -1;
  }
  for (std::size_t i = 0; i < len; ++i) {
    if (bin[i] < 0) continue;
    bins.count[bin[i]] += 1;
    bins.sum[bin[i]] += speed[i];
  }
}

class CpuDevice final : public Device {
 public:
  CpuDevice() : workers_(tbb::this_task_arena::max_concurrency()) {}

  std::string name() const override { return "CPU multi-thread (" + std::to_string(workers_) + " cœurs)"; }

  DeviceLimits limits() const override { return DeviceLimits{8192, std::uint64_t{1} << 28}; }

  hc::Expected<void> load_particles(std::span<const float> pos, std::span<const float> vel) override {
    const std::size_t n = pos.size() / 4;
    p_.clear();
    try {
      p_.resize(n);
    } catch (const std::bad_alloc&) {
      p_.clear();
      return hc::fail("htod pos: mémoire insuffisante");
    }
    for (std::size_t i = 0; i < n; ++i) {
      p_.x[i] = pos[4 * i];
      p_.y[i] = pos[4 * i + 1];
      p_.z[i] = pos[4 * i + 2];
      p_.w[i] = pos[4 * i + 3];
      p_.vx[i] = vel[4 * i];
      p_.vy[i] = vel[4 * i + 1];
      p_.vz[i] = vel[4 * i + 2];
    }
    p_.n = n;
    return {};
  }

  hc::Expected<void> upload_galaxies(const GalaxyTable& table) override {
    table_ = table;
    return {};
  }

  hc::Expected<void> step_analytic(std::span<const GalaxyTable> tables, int n_gal, float dt,
                                   std::uint32_t& done) override {
    done = 0;
    if (tables.empty()) return {};
    for_chunks(p_.n, [&](std::size_t, std::size_t b, std::size_t e) { analytic_chunk(p_, b, e, tables, n_gal, dt); });
    table_ = tables.back();
    done = static_cast<std::uint32_t>(tables.size());
    return {};
  }

  hc::Expected<void> step_selfgravity(std::uint32_t steps, float g_pm, float eps2, float dt,
                                      std::uint32_t& done) override {
    done = 0;
    const std::size_t n = p_.n;
    const std::size_t groups = (n + kLanes - 1) / kLanes;
    for (std::uint32_t k = 0; k < steps; ++k) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, 4),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t gi = r.begin(); gi != r.end(); ++gi) {
                            float ax[kLanes], ay[kLanes], az[kLanes];
                            const std::size_t i0 = gi * kLanes;
                            nbody_group(p_, i0, g_pm, eps2, ax, ay, az);
                            for (std::size_t l = 0; l < kLanes && i0 + l < n; ++l) {
                              p_.ax[i0 + l] = ax[l];
                              p_.ay[i0 + l] = ay[l];
                              p_.az[i0 + l] = az[l];
                            }
                          }
                        });
      for_chunks(n, [&](std::size_t, std::size_t b, std::size_t e) { kick_drift_chunk(p_, b, e, dt); });
      ++done;
    }
    return {};
  }

  hc::Expected<void> rotation_curve(float inv_dr) override {
    const std::size_t chunks = (p_.n + kChunk - 1) / kChunk;
    std::vector<Bins> per;
    try {
      per.resize(chunks);
    } catch (const std::bad_alloc&) {
      return hc::fail("rot_curve: mémoire insuffisante");
    }
    for_chunks(p_.n, [&](std::size_t c, std::size_t b, std::size_t e) {
      curve_chunk(p_, b, e, table_.data(), inv_dr, per[c]);
    });
    bins_ = Bins{};
    for (const Bins& b : per)
      for (int k = 0; k < kRcBins; ++k) {
        bins_.count[k] += b.count[k];
        bins_.sum[k] += b.sum[k];
      }
    return {};
  }

  hc::Expected<void> pack(float inv_scale, float inv_vmax) override {
    for_chunks(p_.n, [&](std::size_t, std::size_t b, std::size_t e) { pack_chunk(p_, b, e, inv_scale, inv_vmax); });
    return {};
  }

  hc::Expected<void> synchronize() override { return {}; }

  hc::Expected<void> read_packed(std::span<std::uint32_t> out) override {
    if (out.size() > p_.packed.size()) return hc::fail("dtoh packed: taille hors du tampon");
    std::copy_n(p_.packed.begin(), out.size(), out.begin());
    return {};
  }

  hc::Expected<void> read_bins(std::span<std::uint32_t> count, std::span<float> vsum) override {
    std::copy_n(bins_.count, std::min<std::size_t>(count.size(), kRcBins), count.begin());
    std::copy_n(bins_.sum, std::min<std::size_t>(vsum.size(), kRcBins), vsum.begin());
    return {};
  }

  hc::Expected<void> write_rogue(std::uint64_t index, float vx, float vy, float vz) override {
    if (index >= p_.n) return hc::fail("write_rogue: indice hors des particules");
    p_.vx[index] = vx;
    p_.vy[index] = vy;
    p_.vz[index] = vz;
    p_.w[index] = 255.0f;
    return {};
  }

  hc::Expected<void> read_positions(std::span<float> out) override {
    if (out.size() > 4 * p_.n) return hc::fail("dtoh pos: taille hors du tampon");
    for (std::size_t i = 0; i < out.size() / 4; ++i) {
      out[4 * i] = p_.x[i];
      out[4 * i + 1] = p_.y[i];
      out[4 * i + 2] = p_.z[i];
      out[4 * i + 3] = p_.w[i];
    }
    return {};
  }

  hc::Expected<void> read_velocities(std::span<float> out) override {
    if (out.size() > 4 * p_.n) return hc::fail("dtoh vel: taille hors du tampon");
    for (std::size_t i = 0; i < out.size() / 4; ++i) {
      out[4 * i] = p_.vx[i];
      out[4 * i + 1] = p_.vy[i];
      out[4 * i + 2] = p_.vz[i];
      out[4 * i + 3] = 0.0f;
    }
    return {};
  }

 private:
  int workers_;
  Particles p_;
  GalaxyTable table_{};
  Bins bins_;
};

}  // namespace

std::shared_ptr<Device> make_cpu_device() { return std::make_shared<CpuDevice>(); }

}  // namespace cosmos
