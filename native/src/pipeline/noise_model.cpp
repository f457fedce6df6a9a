// The noise model's view of the data itself: the quantisation of 8-bit frames (a JPEG or PNG
// of 8 bits, a camera luma) gives the tile sigma a floor of one step / sqrt(12); pixels that are
// not finite (blank borders of a stack) are left out of the tile statistics, tiles without any
// finite pixel take their neighbours' values; and the noise of the filtered map is measured,
// so noise correlated between pixels (block compression, smoothing) does not pass as signal.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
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
  // Up to about a million evenly spaced samples decide the quantisation.
  const std::size_t stride = std::max<std::size_t>(1, frame.size() / (1u << 20));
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

void settle_tile_grids(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                       std::uint64_t tile, std::uint64_t tiles_x, std::uint64_t tiles_y,
                       const FrameTraits& traits, std::vector<float>& mean,
                       std::vector<float>& sigma) {
  if (traits.nonfinite) {
    fill_empty_tiles(mean, sigma, empty_tiles(frame, width, height, tile, tiles_x, tiles_y), tiles_x,
                     tiles_y);
  }
  const float floor = quantisation_floor(traits);
  if (floor > 0.0f) {
    for (float& s : sigma) s = std::fmax(s, floor);
  }
}

float noise_gain(std::span<const float> filtered_sigma, std::span<const float> sigma,
                 float filter_norm) {
  // Quiet tiles only: measured noise (above the sigma floor) within 1.3 times the lower quartile
  // of the frame's tile sigmas. Tiles crossed by a large source or nebula carry its structure in
  // both sigmas, and smooth structure passes the filter unchanged, which is no noise gain.
  std::vector<float> measured;
  for (float v : sigma)
    if (v > 0.000002f) measured.push_back(v);
  if (measured.size() < kNoiseGainTiles) return 1.0f;
  std::sort(measured.begin(), measured.end());
  const float quiet = 1.3f * measured[measured.size() / 4];
  std::vector<float> ratio;
  for (std::size_t i = 0; i < sigma.size() && i < filtered_sigma.size(); ++i) {
    if (!(sigma[i] > 0.000002f) || sigma[i] > quiet) continue;
    if (!(filtered_sigma[i] > 0.0000011f)) continue;  // a flat filtered tile says nothing
    ratio.push_back(filtered_sigma[i] / (sigma[i] * filter_norm));
  }
  if (ratio.size() < kNoiseGainTiles) return 1.0f;
  const float g = median_f32(ratio);
  return g >= kNoiseGainMin && std::isfinite(g) ? g : 1.0f;
}

}  // namespace pipeline
