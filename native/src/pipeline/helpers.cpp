// Pipeline helpers shared by both stage paths, extraction and the report: the matched filter's
// Gaussian weights (pixels), the bilinear tile-grid interpolation and the single median.
#include <algorithm>
#include <cmath>

#include "pipeline/pipeline.hpp"
#include "platform/numbers.hpp"

namespace pipeline {

GaussianKernel gaussian_weights(float psf_fwhm) {
  float sg = psf_fwhm / 2.3548f;
  if (!(sg > 0.5f)) sg = 0.5f;  // also when not a number
  std::uint64_t r = hc::saturate_cast<std::uint64_t>(std::ceil(3.0f * sg));
  if (r == 0) r = 1;
  if (r > 15) r = 15;
  GaussianKernel k;
  k.radius = r;
  k.weights.resize(2 * r + 1);
  const float rf = static_cast<float>(r);
  float sum = 0.0f;
  for (std::uint64_t i = 0; i <= 2 * r; ++i) {
    const float d = (static_cast<float>(i) - rf) / sg;
    k.weights[i] = std::exp((-0.5f * d) * d);
    sum += k.weights[i];
  }
  for (float& w : k.weights) w /= sum;
  return k;
}

float interpolate_tile_grid(std::span<const float> grid, std::uint64_t tiles_x,
                            std::uint64_t tiles_y, std::uint64_t tile, float x, float y) {
  const float t = static_cast<float>(tile);
  const float gx = x / t - 0.5f;
  const float gy = y / t - 0.5f;
  const std::int64_t ix = hc::saturate_cast<std::int64_t>(std::floor(gx));
  const std::int64_t iy = hc::saturate_cast<std::int64_t>(std::floor(gy));
  const float fx = gx - static_cast<float>(ix);
  const float fy = gy - static_cast<float>(iy);
  const std::int64_t mx = static_cast<std::int64_t>(tiles_x) - 1;
  const std::int64_t my = static_cast<std::int64_t>(tiles_y) - 1;
  const auto c0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ix, 0, mx));
  const auto c1 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ix < INT64_MAX ? ix + 1 : ix, 0, mx));
  const auto r0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(iy, 0, my));
  const auto r1 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(iy < INT64_MAX ? iy + 1 : iy, 0, my));
  const float a = grid[r0 * tiles_x + c0], b = grid[r0 * tiles_x + c1];
  const float c = grid[r1 * tiles_x + c0], d = grid[r1 * tiles_x + c1];
  return a * (1.0f - fx) * (1.0f - fy) + b * fx * (1.0f - fy) + c * (1.0f - fx) * fy + d * fx * fy;
}

float median_f32(std::span<const float> values) {
  if (values.empty()) return 0.0f;
  std::vector<float> v(values.begin(), values.end());
  // Values that are not a number go last, so the comparison stays a strict weak order.
  std::stable_sort(v.begin(), v.end(), [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  return v[v.size() / 2];
}

}  // namespace pipeline
