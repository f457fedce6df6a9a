// The rim of an all-sky frame: the circle where the sky meets the dark mask about it, measured on
// the frame itself. Block means find the dark region joined to the frame's edge; a circle fitted
// to its border, kept only when the border is that circle, is then refined on a radial profile of
// the pixels across it, which also gives the rim's own width (the optics' blur, the lens's
// departure from a circle). Everything is in the frame's measures: the block side follows the
// frame's side, the levels follow the mask's and the sky's own values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "pipeline/pipeline.hpp"

namespace pipeline {

namespace {

using Range = tbb::blocked_range<std::size_t>;

struct Blocks {
  std::uint64_t side = 0, nx = 0, ny = 0;
  std::vector<float> mean;  // a block without a finite pixel is -infinity (no sky)
};

Blocks block_means(std::span<const float> frame, std::uint64_t width, std::uint64_t height) {
  Blocks b;
  b.side = std::max<std::uint64_t>(2, std::min(width, height) / 200);
  b.nx = width / b.side;
  b.ny = height / b.side;
  b.mean.assign(b.nx * b.ny, 0.0f);
  tbb::parallel_for(Range(0, b.ny), [&](const Range& rg) {
    std::vector<double> sum(b.nx);
    std::vector<std::uint64_t> cnt(b.nx);
    for (std::size_t by = rg.begin(); by < rg.end(); ++by) {
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(cnt.begin(), cnt.end(), 0);
      for (std::uint64_t y = by * b.side; y < (by + 1) * b.side; ++y) {
        const float* row = frame.data() + y * width;
        for (std::uint64_t bx = 0; bx < b.nx; ++bx)
          for (std::uint64_t x = bx * b.side; x < (bx + 1) * b.side; ++x) {
            const float v = row[x];
            if (v - v != 0.0f) continue;
            sum[bx] += v;
            ++cnt[bx];
          }
      }
      for (std::uint64_t bx = 0; bx < b.nx; ++bx)
        b.mean[by * b.nx + bx] =
            cnt[bx] ? static_cast<float>(sum[bx] / static_cast<double>(cnt[bx])) : -3.4028235e38f;
    }
  });
  return b;
}

float quantile(std::vector<float> v, double q) {
  if (v.empty()) return 0.0f;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The values in ascending order by a radix sort of their bit patterns (in three passes of 11
// bits, linear in their number): the pattern of a float, its sign bit flipped when positive and
// all its bits when negative, orders as the value does.
void sort_values(std::vector<float>& v) {
  std::vector<std::uint32_t> key(v.size()), tmp(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t b;
    std::memcpy(&b, &v[i], sizeof b);
    key[i] = (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
  }
  for (int shift = 0; shift < 32; shift += 11) {
    std::vector<std::size_t> at(2049, 0);
    for (std::uint32_t k : key) ++at[((k >> shift) & 2047u) + 1];
    for (std::size_t d = 1; d < at.size(); ++d) at[d] += at[d - 1];
    for (std::uint32_t k : key) tmp[at[(k >> shift) & 2047u]++] = k;
    key.swap(tmp);
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t k = key[i];
    const std::uint32_t b = (k & 0x80000000u) != 0 ? k & 0x7fffffffu : ~k;
    std::memcpy(&v[i], &b, sizeof b);
  }
}

// The dark level split from the sky's: the median of the blocks below the split and the lower
// quartile of those above it (a bright Moon or glow does not pull it up), met half way, a few
// times over. The blocks are sorted once: the blocks below a split are then a leading run, and
// each quantile is read at its place (quantile's own element).
float dark_split(const std::vector<float>& means) {
  std::vector<float> finite;
  for (float v : means)
    if (v > -3.4028235e38f) finite.push_back(v);
  if (finite.size() < 64) return -3.4028235e38f;
  sort_values(finite);
  const auto at = [&](std::size_t first, std::size_t n, double q) {
    return finite[first + static_cast<std::size_t>(q * static_cast<double>(n - 1))];
  };
  const std::size_t n = finite.size();
  float split = 0.5f * (at(0, n, 0.01) + at(0, n, 0.5));
  for (int it = 0; it < 4; ++it) {
    const auto lo = static_cast<std::size_t>(std::lower_bound(finite.begin(), finite.end(), split) - finite.begin());
    if (lo == 0 || lo == n) return -3.4028235e38f;
    split = 0.5f * (at(0, lo, 0.5) + at(lo, n - lo, 0.25));
  }
  return split;
}

// Sectors about the circle's centre in which its profile is read.
constexpr std::size_t kSectors = 16;
// The least step from the mask to the sky, in units of the frame's noise.
constexpr float kRimStepNoise = 5.0f;
// The widest rim, as a share of its radius.
constexpr float kRimSharpness = 0.05f;

struct Circle {
  double cx = 0, cy = 0, r = 0;
  bool ok = false;
};

// Least-squares circle through the points (algebraic fit, in coordinates about their mean).
Circle fit_circle(const std::vector<float>& px, const std::vector<float>& py) {
  Circle c;
  const std::size_t n = px.size();
  if (n < 3) return c;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += px[i], my += py[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = px[i] - mx, v = py[i] - my;
    suu += u * u, svv += v * v, suv += u * v;
    suuu += u * u * u, svvv += v * v * v, suvv += u * v * v, svuu += v * u * u;
  }
  const double det = suu * svv - suv * suv;
  if (!(std::fabs(det) > 1e-9)) return c;
  const double bu = 0.5 * (suuu + suvv), bv = 0.5 * (svvv + svuu);
  const double uc = (bu * svv - bv * suv) / det, vc = (bv * suu - bu * suv) / det;
  c.cx = uc + mx;
  c.cy = vc + my;
  c.r = std::sqrt(uc * uc + vc * vc + (suu + svv) / static_cast<double>(n));
  c.ok = std::isfinite(c.r);
  return c;
}

}  // namespace

float rim_distance(const SkyRim& rim, float x, float y) {
  return std::hypot(x - rim.cx, y - rim.cy) - rim.radius;
}

void clear_outside_rim(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height, const SkyRim& rim) {
  if (!rim.found || mask.size() != width * height) return;
  tbb::parallel_for(Range(0, height), [&](const Range& rg) {
    for (std::size_t y = rg.begin(); y < rg.end(); ++y) {
      std::uint8_t* row = mask.data() + y * width;
      const float dy = static_cast<float>(y) - rim.cy;
      const float w2 = rim.radius * rim.radius - dy * dy;
      if (w2 <= 0.0f) {
        std::fill(row, row + width, std::uint8_t{0});
        continue;
      }
      for (std::uint64_t x = 0; x < width; ++x)
        if (rim_distance(rim, static_cast<float>(x), static_cast<float>(y)) > 0.0f) row[x] = 0;
    }
  });
}

void mark_along_rim(std::vector<Source>& sources, const SkyRim& rim, float psf_fwhm) {
  if (!rim.found) return;
  const float band = rim.width + 2.0f * psf_fwhm;
  for (Source& s : sources) {
    if (s.elongation < 3.0f) continue;
    const float a = (s.vxx + s.vyy) * 0.5f, b = (s.vxx - s.vyy) * 0.5f;
    const float half = 1.7320508f * std::sqrt(std::fmax(a + std::sqrt(s.vxy * s.vxy + b * b), 0.0f));
    const float th = 0.5f * std::atan2(2.0f * s.vxy, s.vxx - s.vyy);
    const float ux = std::cos(th) * half, uy = std::sin(th) * half;
    s.along_rim = rim_distance(rim, s.cx, s.cy) > -band && rim_distance(rim, s.cx + ux, s.cy + uy) > -band &&
                  rim_distance(rim, s.cx - ux, s.cy - uy) > -band;
  }
}

float rim_margin(const SkyRim& rim, float psf_fwhm) { return rim.found ? rim.width + psf_fwhm : 0.0f; }

SkyRim find_sky_rim(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                    std::span<const float> tile_mean, float noise, float psf_fwhm) {
  return sharp_rim(sky_rim_shape(frame, width, height, tile_mean, noise), psf_fwhm);
}

SkyRim sharp_rim(SkyRim rim, float psf_fwhm) {
  // A rim is sharp: a soft fall over much of the radius is vignetting, not a mask. The optics
  // blur it over a few PSF widths however small the frame.
  rim.found = rim.found && rim.width <= std::fmax(kRimSharpness * rim.radius, 3.0f * psf_fwhm);
  return rim;
}

SkyRim sky_rim_shape(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                     std::span<const float> tile_mean, float noise) {
  SkyRim rim;
  if (std::min(width, height) < 128 || frame.size() != width * height) return rim;
  // A frame without a tile darker than its typical one by the least step holds no mask.
  if (!tile_mean.empty()) {
    const float lowest = *std::min_element(tile_mean.begin(), tile_mean.end());
    if (!(lowest <= median_f32(tile_mean) - kRimStepNoise * noise)) return rim;
  }
  const Blocks b = block_means(frame, width, height);
  const float split = dark_split(b.mean);
  if (!(split > -3.4028235e38f)) return rim;

  // The dark region joined to the frame's edge.
  const std::uint64_t nx = b.nx, ny = b.ny;
  std::vector<std::uint8_t> dark(nx * ny, 0);
  std::vector<std::uint64_t> stack;
  auto push = [&](std::uint64_t i) {
    if (!dark[i] && b.mean[i] < split) dark[i] = 1, stack.push_back(i);
  };
  for (std::uint64_t x = 0; x < nx; ++x) push(x), push((ny - 1) * nx + x);
  for (std::uint64_t y = 0; y < ny; ++y) push(y * nx), push(y * nx + nx - 1);
  std::uint64_t ndark = 0;
  while (!stack.empty()) {
    const std::uint64_t i = stack.back();
    stack.pop_back();
    ++ndark;
    const std::uint64_t x = i % nx, y = i / nx;
    if (x > 0) push(i - 1);
    if (x + 1 < nx) push(i + 1);
    if (y > 0) push(i - nx);
    if (y + 1 < ny) push(i + nx);
  }
  if (ndark * 100 < nx * ny) return rim;  // under 1 % of the frame: no mask

  // Its border with the sky: between a dark block and a bright 4-neighbour.
  std::vector<float> px, py;
  const float s = static_cast<float>(b.side);
  for (std::uint64_t y = 0; y < ny; ++y)
    for (std::uint64_t x = 0; x < nx; ++x) {
      const std::uint64_t i = y * nx + x;
      if (!dark[i]) continue;
      const std::uint64_t nb[4] = {x > 0 ? i - 1 : i, x + 1 < nx ? i + 1 : i, y > 0 ? i - nx : i,
                                   y + 1 < ny ? i + nx : i};
      for (std::uint64_t j : nb)
        if (!dark[j]) {
          px.push_back(0.5f * s * static_cast<float>(x + j % nx + 1));
          py.push_back(0.5f * s * static_cast<float>(y + j / nx + 1));
        }
    }
  if (px.size() < 32) return rim;
  // The circle through the border, fitted again and again without the points far off it (a
  // tree, a roof or a cloud joined to the mask), down to those within two blocks; the border
  // must be mostly that circle.
  Circle c = fit_circle(px, py);
  std::size_t kept = px.size();
  for (int round = 0; round < 12 && c.ok; ++round) {
    std::vector<float> res(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) res[i] = static_cast<float>(std::fabs(std::hypot(px[i] - c.cx, py[i] - c.cy) - c.r));
    const float limit = std::fmax(2.0f * s, 2.0f * quantile(res, 0.5));
    std::vector<float> qx, qy;
    for (std::size_t i = 0; i < px.size(); ++i)
      if (res[i] <= limit) qx.push_back(px[i]), qy.push_back(py[i]);
    if (qx.size() < 32) return rim;
    c = fit_circle(qx, qy);
    if (qx.size() == kept && limit <= 2.0f * s) break;
    kept = qx.size();
  }
  if (kept * 2 < px.size()) return rim;
  // An all-sky circle is centred in the frame and no larger than it reaches.
  const double wd = static_cast<double>(width), hd = static_cast<double>(height);
  if (!c.ok || c.r < 0.25 * std::min(wd, hd) || c.r > 0.75 * std::max(wd, hd) || c.cx < 0 || c.cy < 0 || c.cx > wd ||
      c.cy > hd)
    return rim;
  // The radial profile across the circle, pixel by pixel from a twelfth of its radius inside to
  // as far outside, in kSectors sectors about the centre.
  const int reach = std::max(8, static_cast<int>(std::lround(c.r / 12.0)));
  const std::size_t bins = 2 * static_cast<std::size_t>(reach) + 1;
  const double r_in = std::max(0.0, c.r - reach), r_out = c.r + reach;
  const auto y0 = static_cast<std::int64_t>(std::max(0.0, std::floor(c.cy - r_out)));
  const auto y1 = static_cast<std::int64_t>(std::min(static_cast<double>(height - 1), std::ceil(c.cy + r_out)));
  // Read on a lattice of `step` pixels, some two dozen samples across a twelfth of the radius
  // (every pixel on frames up to about 600 px across).
  const std::int64_t step = std::max<std::int64_t>(1, reach / 24);
  // Rows in fixed chunks, each summed on its own and the chunks added in order: the same sums
  // whatever the number of workers.
  constexpr std::int64_t kChunk = 64;
  const std::size_t chunks = static_cast<std::size_t>((y1 - y0) / kChunk + 1);
  std::vector<std::vector<double>> csum(chunks);
  std::vector<std::vector<std::uint64_t>> ccnt(chunks);
  tbb::parallel_for(Range(0, chunks), [&](const Range& rg) {
    for (std::size_t ch = rg.begin(); ch < rg.end(); ++ch) {
      std::vector<double>& sm = csum[ch];
      std::vector<std::uint64_t>& cn = ccnt[ch];
      sm.assign(kSectors * bins, 0.0);
      cn.assign(kSectors * bins, 0);
      const std::int64_t ya = y0 + static_cast<std::int64_t>(ch) * kChunk, yb = std::min(y1, ya + kChunk - 1);
      for (std::int64_t y = ya; y <= yb; ++y) {
        if ((y - y0) % step != 0) continue;
        const double dy = static_cast<double>(y) - c.cy;
        const double wo = r_out * r_out - dy * dy;
        if (wo < 0) continue;
        const double wi = r_in * r_in - dy * dy;
        const double xo = std::sqrt(wo), xi = wi > 0 ? std::sqrt(wi) : 0.0;
        // The two runs of the row that lie in the annulus (one when the row passes the inner
        // circle by).
        const auto left_a = static_cast<std::int64_t>(std::max(0.0, std::floor(c.cx - xo)));
        const auto left_b = static_cast<std::int64_t>(std::min(static_cast<double>(width - 1), std::ceil(c.cx - xi)));
        const auto right_a = std::max(left_b + 1, static_cast<std::int64_t>(std::max(0.0, std::floor(c.cx + xi))));
        const auto right_b = static_cast<std::int64_t>(std::min(static_cast<double>(width - 1), std::ceil(c.cx + xo)));
        const std::int64_t runs[2][2] = {{left_a, left_b}, {right_a, right_b}};
        for (const auto& run : runs)
          for (std::int64_t x = run[0] + (step - run[0] % step) % step; x <= run[1]; x += step) {
            const float v = frame[static_cast<std::uint64_t>(y) * width + static_cast<std::uint64_t>(x)];
            if (v - v != 0.0f) continue;
            const double dx = static_cast<double>(x) - c.cx;
            const auto k = static_cast<std::int64_t>(std::lround(std::hypot(dx, dy) - c.r)) + reach;
            if (k < 0 || k > 2 * reach) continue;
            const double turn = (std::atan2(dy, dx) + 3.141592653589793) / 6.283185307179586;
            const auto sec = std::min<std::size_t>(kSectors - 1, static_cast<std::size_t>(turn * kSectors));
            sm[sec * bins + static_cast<std::size_t>(k)] += v;
            ++cn[sec * bins + static_cast<std::size_t>(k)];
          }
      }
    }
  });
  std::vector<double> sum(kSectors * bins, 0.0);
  std::vector<std::uint64_t> cnt(kSectors * bins, 0);
  for (std::size_t ch = 0; ch < chunks; ++ch)
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += csum[ch][i], cnt[i] += ccnt[ch][i];
  // Each sector whose profile lies wholly in the frame: its sky (the median of its inner
  // quarter), its mask (of the outer quarter), and where, read from outside in, it first reaches a
  // share of the step between them.
  const std::size_t edge = static_cast<std::size_t>(reach / 4);
  struct Profile {
    std::vector<float> v;
    float sky = 0.0f, mask = 0.0f;
    float reached(float share, int reach) const {
      const float level = mask + share * (sky - mask);
      for (std::size_t k = v.size() - 1; k > 0; --k)
        if (v[k - 1] >= level) {
          const float f = (level - v[k]) / std::fmax(v[k - 1] - v[k], 1e-12f);
          return static_cast<float>(k) - f - static_cast<float>(reach);
        }
      return -static_cast<float>(reach);
    }
  };
  auto profile = [&](std::span<const double> sm, std::span<const std::uint64_t> n, Profile& p) {
    p.v.assign(bins, 0.0f);
    for (std::size_t k = 0; k < bins; ++k) {
      if (n[k] == 0) return false;
      p.v[k] = static_cast<float>(sm[k] / static_cast<double>(n[k]));
    }
    p.sky = quantile(std::vector<float>(p.v.begin(), p.v.begin() + static_cast<std::ptrdiff_t>(edge)), 0.5);
    p.mask = quantile(std::vector<float>(p.v.end() - static_cast<std::ptrdiff_t>(edge), p.v.end()), 0.5);
    return p.sky > p.mask;
  };
  std::vector<double> tsum(bins, 0.0);
  std::vector<std::uint64_t> tcnt(bins, 0);
  std::vector<Profile> sectors;
  std::size_t usable = 0;
  for (std::size_t sec = 0; sec < kSectors; ++sec) {
    const std::span<const double> sm(sum.data() + sec * bins, bins);
    const std::span<const std::uint64_t> n(cnt.data() + sec * bins, bins);
    if (std::any_of(n.begin(), n.end(), [](std::uint64_t k) { return k == 0; })) continue;
    ++usable;
    Profile p;
    profile(sm, n, p);
    sectors.push_back(p);
    for (std::size_t k = 0; k < bins; ++k) tsum[k] += sm[k], tcnt[k] += n[k];
  }
  Profile all;
  if (usable < 4 || !profile(tsum, tcnt, all)) return rim;
  const float r10 = all.reached(0.1f, reach), r50 = all.reached(0.5f, reach), r90 = all.reached(0.9f, reach);
  const float w = std::fmax(r10 - r90, 0.0f);
  // The rim is that circle where half the sectors or more show the step, at least half as high
  // as the whole circle's, within the rim's width (or a hundredth of the radius) of the same
  // radius; and the step stands clear of the frame's noise.
  std::size_t agree = 0;
  for (const Profile& p : sectors)
    if (p.sky - p.mask >= 0.5f * (all.sky - all.mask) &&
        std::fabs(p.reached(0.5f, reach) - r50) <= std::fmax(w, 0.01f * static_cast<float>(c.r)))
      ++agree;
  if (2 * agree < usable || all.sky - all.mask < kRimStepNoise * noise) return rim;
  const float sky = all.sky, mask = all.mask;
  rim.cx = static_cast<float>(c.cx);
  rim.cy = static_cast<float>(c.cy);
  rim.radius = static_cast<float>(c.r) + r50;
  rim.width = w;
  rim.sky = sky;
  rim.mask = mask;
  rim.found = true;
  return rim;
}

}  // namespace pipeline
