// The noise model's view of the data itself: the quantisation of 8-bit frames (a JPEG or PNG
// of 8 bits, a camera luma) gives the tile sigma a floor of one step / sqrt(12); pixels that are
// not finite (blank borders of a stack) are left out of the tile statistics, tiles without any
// finite pixel take their neighbours' values; and the noise of the filtered map is measured,
// so noise correlated between pixels (block compression, smoothing) does not pass as signal.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "pipeline/pipeline.hpp"

namespace pipeline {

namespace {

struct Extent {
  float lo = 3.4028235e38f, hi = -3.4028235e38f;
  bool nonfinite = false;
};

}  // namespace

FrameTraits frame_traits(std::span<const float> frame) {
  FrameTraits t;
  using Range = tbb::blocked_range<std::size_t>;
  const Extent e = tbb::parallel_reduce(
      Range(0, frame.size(), 1 << 16), Extent{},
      [&](const Range& rg, Extent x) {
        for (std::size_t i = rg.begin(); i < rg.end(); ++i) {
          const float v = frame[i];
          if (v - v != 0.0f) {  // infinite or not a number
            x.nonfinite = true;
            continue;
          }
          x.lo = v < x.lo ? v : x.lo;
          x.hi = v > x.hi ? v : x.hi;
        }
        return x;
      },
      [](Extent a, const Extent& b) {
        a.lo = std::fmin(a.lo, b.lo);
        a.hi = std::fmax(a.hi, b.hi);
        a.nonfinite = a.nonfinite || b.nonfinite;
        return a;
      });
  t.nonfinite = e.nonfinite;
  if (e.lo <= e.hi) {
    t.lo = e.lo;
    t.hi = e.hi;
  }
  // Up to about a million evenly spaced samples decide the clipping and the quantisation.
  const std::size_t stride = std::max<std::size_t>(1, frame.size() / (1u << 20));
  if (e.lo < e.hi) {
    struct Ends {
      std::size_t lo = 0, hi = 0;
    };
    const std::size_t samples = (frame.size() + stride - 1) / stride;
    const Ends at = tbb::parallel_reduce(
        Range(0, samples, 1 << 14), Ends{},
        [&](const Range& rg, Ends x) {
          for (std::size_t j = rg.begin(); j < rg.end(); ++j) {
            const float v = frame[j * stride];
            x.lo += v == e.lo ? 1 : 0;
            x.hi += v == e.hi ? 1 : 0;
          }
          return x;
        },
        [](Ends a, const Ends& b) {
          a.lo += b.lo;
          a.hi += b.hi;
          return a;
        });
    t.clipped_lo = at.lo * kClippedShare >= samples;
    t.clipped_hi = at.hi * kClippedShare >= samples;
  }
  std::vector<std::uint8_t> seen(256, 0);
  std::size_t levels = 0;
  for (std::size_t i = 0; i < frame.size(); i += stride) {
    const float v = frame[i];
    if (!std::isfinite(v)) continue;
    const float q = v * 255.0f;
    const float r = std::round(q);
    if (!(std::fabs(q - r) <= 1e-3f) || r < 0.0f || r > 255.0f) return t;  // not 8-bit levels
    const auto k = static_cast<std::size_t>(r);
    if (!seen[k]) {
      seen[k] = 1;
      ++levels;
    }
  }
  if (levels >= 16) t.quant_step = 1.0f / 255.0f;
  return t;
}

float quantisation_floor(const FrameTraits& t) { return t.quant_step / std::sqrt(12.0f); }

std::vector<std::uint8_t> empty_tiles(std::span<const float> frame, std::uint64_t width,
                                      std::uint64_t height, std::uint64_t tile,
                                      std::uint64_t tiles_x, std::uint64_t tiles_y) {
  std::vector<std::uint8_t> empty(tiles_x * tiles_y, 1);
  for (std::uint64_t y = 0; y < height; ++y) {
    const float* row = frame.data() + y * width;
    const std::uint64_t ty = y / tile;
    for (std::uint64_t x = 0; x < width; ++x) {
      if (std::isfinite(row[x])) empty[ty * tiles_x + x / tile] = 0;
    }
  }
  return empty;
}

void fill_empty_tiles(std::vector<float>& mean, std::vector<float>& sigma,
                      std::vector<std::uint8_t> empty, std::uint64_t tiles_x,
                      std::uint64_t tiles_y) {
  const auto tx = static_cast<std::int64_t>(tiles_x), ty = static_cast<std::int64_t>(tiles_y);
  for (;;) {
    std::vector<std::uint64_t> ring;
    std::vector<float> rm, rs;
    for (std::int64_t y = 0; y < ty; ++y)
      for (std::int64_t x = 0; x < tx; ++x) {
        const std::uint64_t i = static_cast<std::uint64_t>(y * tx + x);
        if (!empty[i]) continue;
        double sm = 0, ss = 0;
        int n = 0;
        for (std::int64_t dy = -1; dy <= 1; ++dy)
          for (std::int64_t dx = -1; dx <= 1; ++dx) {
            const std::int64_t u = x + dx, v = y + dy;
            if (u < 0 || v < 0 || u >= tx || v >= ty) continue;
            const std::uint64_t j = static_cast<std::uint64_t>(v * tx + u);
            if (empty[j]) continue;
            sm += mean[j];
            ss += sigma[j];
            ++n;
          }
        if (n == 0) continue;
        ring.push_back(i);
        rm.push_back(static_cast<float>(sm / n));
        rs.push_back(static_cast<float>(ss / n));
      }
    if (ring.empty()) return;  // done, or nothing finite at all
    for (std::size_t k = 0; k < ring.size(); ++k) {
      mean[ring[k]] = rm[k];
      sigma[ring[k]] = rs[k];
      empty[ring[k]] = 0;
    }
  }
}

namespace {

// Which pixels of a tile show the sky: finite, not clipped, and with a rim found, inside it by
// more than its margin. A tile wholly that far inside is judged by its values alone.
struct SkyTest {
  const FrameTraits& traits;
  const SkyRim& rim;
  float margin = 0.0f;

  bool inside(std::uint64_t xa, std::uint64_t xb, std::uint64_t ya, std::uint64_t yb) const {
    if (!rim.found) return true;
    const float dx = std::fmax(std::fabs(static_cast<float>(xa) - rim.cx), std::fabs(static_cast<float>(xb - 1) - rim.cx));
    const float dy = std::fmax(std::fabs(static_cast<float>(ya) - rim.cy), std::fabs(static_cast<float>(yb - 1) - rim.cy));
    return std::hypot(dx, dy) - rim.radius < -margin;
  }
  bool operator()(bool whole, std::uint64_t x, std::uint64_t y, float v) const {
    if (!sky_value(traits, v)) return false;
    return whole || rim_distance(rim, static_cast<float>(x), static_cast<float>(y)) < -margin;
  }
};

// The tile's sigma-clipped statistics (three passes, as the stage paths take them) on its sky
// pixels only, when they are a quarter of the tile or more (an emptier tile keeps its measure
// for the frames without any sky tile beside it); returns how many pixels of the tile are no sky.
std::uint64_t sky_tile_stats(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                             std::uint64_t tile, std::uint64_t tx, std::uint64_t ty,
                             const SkyTest& is_sky, float& mean, float& sigma,
                             std::uint64_t& sky) {
  const std::uint64_t xa = tx * tile, xb = std::min(width, xa + tile);
  const std::uint64_t ya = ty * tile, yb = std::min(height, ya + tile);
  const bool whole = is_sky.inside(xa, xb, ya, yb);
  std::uint64_t off = 0;
  for (std::uint64_t y = ya; y < yb; ++y) {
    const float* row = frame.data() + y * width;
    for (std::uint64_t x = xa; x < xb; ++x) off += is_sky(whole, x, y, row[x]) ? 0 : 1;
  }
  sky = (xb - xa) * (yb - ya) - off;
  if (off == 0 || 4 * sky < off + sky) return off;  // whole, or empty: kept as measured
  float m = 0.0f, t = 3.4028235e38f;
  double s = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    double s1 = 0.0, s2 = 0.0;
    std::uint64_t n = 0;
    for (std::uint64_t y = ya; y < yb; ++y) {
      const float* row = frame.data() + y * width;
      for (std::uint64_t x = xa; x < xb; ++x) {
        const float v = row[x];
        if (!is_sky(whole, x, y, v) || !(std::fabs(v - m) < t)) continue;
        s1 += v;
        s2 += static_cast<double>(v) * v;
        ++n;
      }
    }
    if (n == 0) break;
    const double mu = s1 / static_cast<double>(n);
    m = static_cast<float>(mu);
    s = std::sqrt(std::fmax(s2 / static_cast<double>(n) - mu * mu, 1e-12));
    t = 3.0f * static_cast<float>(s);
  }
  mean = m;
  sigma = std::fmax(static_cast<float>(s), 0.000001f);
  return off;
}

}  // namespace

std::vector<std::uint8_t> settle_tile_grids(std::span<const float> frame, std::uint64_t width,
                                            std::uint64_t height, std::uint64_t tile,
                                            std::uint64_t tiles_x, std::uint64_t tiles_y,
                                            const FrameTraits& traits, std::vector<float>& mean,
                                            std::vector<float>& sigma, const SkyRim& rim,
                                            float rim_psf, std::span<const std::uint64_t> at_top_counts) {
  const std::uint64_t ntiles = tiles_x * tiles_y;
  std::vector<std::uint8_t> not_sky(ntiles, 0), empty(ntiles, 0);
  bool any_empty = false;
  if (traits.nonfinite) {
    empty = empty_tiles(frame, width, height, tile, tiles_x, tiles_y);
    for (std::uint8_t e : empty) any_empty = any_empty || e;
  }
  if (traits.clipped_lo || traits.clipped_hi || rim.found) {
    // Clipped pixels (and those not finite) are left out, and with a rim those beyond its
    // margin: a tile mostly outside the sky circle or under a flat fill takes its neighbours'
    // sky, a tile across the rim is measured on its sky alone.
    const SkyTest is_sky{traits, rim, rim_margin(rim, rim_psf)};
    std::vector<std::uint64_t> off(ntiles, 0), sky(ntiles, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ntiles), [&](const tbb::blocked_range<std::size_t>& rg) {
      for (std::size_t i = rg.begin(); i < rg.end(); ++i)
        off[i] = sky_tile_stats(frame, width, height, tile, i % tiles_x, i / tiles_x, is_sky, mean[i], sigma[i], sky[i]);
    });
    for (std::size_t i = 0; i < ntiles; ++i) {
      if (off[i] == 0) continue;
      if (4 * sky[i] < off[i] + sky[i]) empty[i] = 1, any_empty = true;
      if (off[i] * kMixedShare > off[i] + sky[i]) not_sky[i] = 1;
    }
  }
  if (!traits.clipped_hi && traits.lo < traits.hi) {
    // A frame not clipped at its top as a whole may still hold a saturated figure (a drawn line,
    // the Moon) that fills much of some tiles: more than one pixel in kMixedShare at the ceiling
    // defeats the tile's clip, which starts from the mean and sigma of all its pixels, and lifts
    // its background and noise over the figure itself. Such a tile is measured without them.
    FrameTraits ceiling = traits;
    ceiling.clipped_hi = true;
    const SkyTest is_sky{ceiling, rim, rim_margin(rim, rim_psf)};
    std::vector<std::uint64_t> off(ntiles, 0), sky(ntiles, 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ntiles), [&](const tbb::blocked_range<std::size_t>& rg) {
      for (std::size_t i = rg.begin(); i < rg.end(); ++i) {
        const std::uint64_t tx = i % tiles_x, ty = i / tiles_x;
        const std::uint64_t xa = tx * tile, xb = std::min(width, xa + tile);
        const std::uint64_t ya = ty * tile, yb = std::min(height, ya + tile);
        std::uint64_t at_top = 0;
        if (at_top_counts.size() == ntiles) {
          at_top = at_top_counts[i];
        } else {
          for (std::uint64_t y = ya; y < yb; ++y) {
            const float* row = frame.data() + y * width;
            for (std::uint64_t x = xa; x < xb; ++x) at_top += row[x] >= traits.hi ? 1 : 0;
          }
        }
        if (at_top * kMixedShare <= (xb - xa) * (yb - ya)) continue;
        off[i] = sky_tile_stats(frame, width, height, tile, tx, ty, is_sky, mean[i], sigma[i], sky[i]);
      }
    });
    for (std::size_t i = 0; i < ntiles; ++i) {
      if (off[i] == 0) continue;
      if (4 * sky[i] < off[i] + sky[i]) empty[i] = 1, any_empty = true;
      not_sky[i] = 1;
    }
  }
  if (any_empty) {
    for (std::size_t i = 0; i < ntiles; ++i) not_sky[i] = not_sky[i] || empty[i];
    fill_empty_tiles(mean, sigma, empty, tiles_x, tiles_y);
  }
  const float floor = quantisation_floor(traits);
  if (floor > 0.0f) {
    for (std::size_t i = 0; i < ntiles; ++i) {
      if (!(sigma[i] > floor)) not_sky[i] = 1;
      sigma[i] = std::fmax(sigma[i], floor);
    }
  }
  return not_sky;
}

float noise_gain(std::span<const float> filtered_sigma, std::span<const float> sigma,
                 float filter_norm, std::span<const std::uint8_t> not_sky) {
  // Quiet tiles only: measured noise (above the sigma floor) within 1.3 times the lower quartile
  // of the frame's tile sigmas. Tiles crossed by a large source or nebula carry its structure in
  // both sigmas, and smooth structure passes the filter unchanged, which is no noise gain.
  // Tiles that are no sky (a black mask, a flat fill, saturation) carry the noise of the
  // encoding, not of the sky: left out, also of the quartile.
  auto sky = [&](std::size_t i) { return not_sky.empty() || (i < not_sky.size() && !not_sky[i]); };
  std::vector<float> measured;
  for (std::size_t i = 0; i < sigma.size(); ++i)
    if (sigma[i] > 0.000002f && sky(i)) measured.push_back(sigma[i]);
  if (measured.size() < kNoiseGainTiles) return 1.0f;
  std::sort(measured.begin(), measured.end());
  const float quiet = 1.3f * measured[measured.size() / 4];
  std::vector<float> ratio;
  for (std::size_t i = 0; i < sigma.size() && i < filtered_sigma.size(); ++i) {
    if (!(sigma[i] > 0.000002f) || sigma[i] > quiet || !sky(i)) continue;
    if (!(filtered_sigma[i] > 0.0000011f)) continue;  // a flat filtered tile says nothing
    ratio.push_back(filtered_sigma[i] / (sigma[i] * filter_norm));
  }
  if (ratio.size() < kNoiseGainTiles) return 1.0f;
  const float g = median_f32(ratio);
  return g >= kNoiseGainMin && std::isfinite(g) ? g : 1.0f;
}

}  // namespace pipeline
