// Pipeline helpers shared by both stage paths, extraction and the report: the matched filter's
// Gaussian weights (pixels), the bilinear tile-grid interpolation and the single median.
#include <algorithm>
#include <cmath>

#include "pipeline/pipeline.hpp"
#include "platform/numbers.hpp"

namespace pipeline {

// Supplies the matched filter's weights, two ways of reading a tile grid at a pixel position, and
// a median. The plain reading is bilinear and holds the outermost values; the background reading
// also continues the slope past the outer tile centres. The latter runs in two steps:
// background_axis resolves a coordinate on one axis, then background_at combines two such results
// with the grid, so an axis result can be reused for other pixels with the same coordinate.
// Nothing is shared between calls.
GaussianKernel gaussian_weights(float psf_fwhm) {
  float sg = psf_fwhm / 2.3548f;
  if (!(sg > 0.5f)) sg = 0.5f;  // also when not a number
  std::uint64_t r = hc::saturate_cast<std::uint64_t>(std::ceil(3.0f * sg));
  if (r == 0) r = 1;
  // Caps the kernel at 31 weights: a width of 4 gives sg 1.70 and radius 6, while widths above
  // about 11.8 have their tails cut.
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
  // Dividing by the sum after the cut keeps a flat area at its level whatever the radius.
  for (float& w : k.weights) w /= sum;
  return k;
}

float interpolate_tile_grid(std::span<const float> grid, std::uint64_t tiles_x,
                            std::uint64_t tiles_y, std::uint64_t tile, float x, float y) {
  const float t = static_cast<float>(tile);
  // Grid values sit at tile centres, hence the half: with 64-pixel tiles x = 80 gives 0.75, a
  // quarter of column 0 and three quarters of column 1.
  const float gx = x / t - 0.5f;
  const float gy = y / t - 0.5f;
  const std::int64_t ix = hc::saturate_cast<std::int64_t>(std::floor(gx));
  const std::int64_t iy = hc::saturate_cast<std::int64_t>(std::floor(gy));
  const float fx = gx - static_cast<float>(ix);
  const float fy = gy - static_cast<float>(iy);
  const std::int64_t mx = static_cast<std::int64_t>(tiles_x) - 1;
  const std::int64_t my = static_cast<std::int64_t>(tiles_y) - 1;
  const auto c0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ix, 0, mx));
  // A saturated index must not be incremented, as that would overflow. Past an edge both columns
  // clamp to the same one, which holds its value.
  const auto c1 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ix < INT64_MAX ? ix + 1 : ix, 0, mx));
  const auto r0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(iy, 0, my));
  const auto r1 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(iy < INT64_MAX ? iy + 1 : iy, 0, my));
  const float a = grid[r0 * tiles_x + c0], b = grid[r0 * tiles_x + c1];
  const float c = grid[r1 * tiles_x + c0], d = grid[r1 * tiles_x + c1];
  return a * (1.0f - fx) * (1.0f - fy) + b * fx * (1.0f - fy) + c * (1.0f - fx) * fy + d * fx * fy;
}

namespace {

// The gentler of two steps of equal sign, otherwise 0, so a slope that reverses near the edge is
// not continued.
float minmod(float a, float b) {
  if (a > 0.0f && b > 0.0f) return std::fmin(a, b);
  if (a < 0.0f && b < 0.0f) return std::fmax(a, b);
  return 0.0f;
}

}  // namespace

BackgroundAxis background_axis(float p, std::uint64_t n, std::uint64_t tiles, std::uint64_t tile) {
  BackgroundAxis a;
  const float t = static_cast<float>(tile);
  const float g = p / t - 0.5f;
  a.g = g;
  const std::int64_t last = static_cast<std::int64_t>(tiles) - 1;
  const std::int64_t ip = hc::saturate_cast<std::int64_t>(std::floor(g));
  a.i0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ip, 0, last));
  a.i1 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(ip < INT64_MAX ? ip + 1 : ip, 0, last));
  a.f = g - static_cast<float>(ip);
  if (last < 1) return a;
  // The last tile's value sits at the centre of its own pixels, which for a narrower last tile
  // lies before its nominal centre: L in tile units.
  const std::uint64_t covered = static_cast<std::uint64_t>(last) * tile;
  // Width in pixels of the last tile: 200 pixels in tiles of 64 leave 8, so its centre is at 3 -
  // 0.5 + 8/128 = 2.5625.
  const std::uint64_t wl = n > covered ? std::min<std::uint64_t>(n - covered, tile) : tile;
  a.centre_last = wl == tile ? static_cast<float>(last)
                             : static_cast<float>(last) - 0.5f + static_cast<float>(wl) / (2.0f * t);
  const float before = static_cast<float>(last - 1);
  // The last two centres are then less than one tile apart, so the fraction is rescaled to reach 1
  // exactly at the last centre; g = 2.28125 gives 0.5.
  if (wl != tile && g > before && g <= a.centre_last) {
    a.i0 = static_cast<std::uint64_t>(last - 1);
    a.i1 = static_cast<std::uint64_t>(last);
    a.f = (g - before) / (a.centre_last - before);
  }
  // Continuing a line takes two steps, hence three tiles; shorter axes hold their end values.
  if (tiles >= 3 && g < 0.0f) a.side = -1;
  if (tiles >= 3 && g > a.centre_last) a.side = 1;
  if (tiles < 3 && g > a.centre_last) a.i0 = a.i1 = static_cast<std::uint64_t>(last);  // held
  return a;
}

namespace {

// Along one axis from the values v(k) at the grid indices: beyond an end, the end value
// continued with the minmod of the two outermost steps (per tile unit of distance).
template <class V>
float continue_line(V v, std::uint64_t tiles, const BackgroundAxis& a) {
  const std::uint64_t last = tiles - 1;
  // Here g is negative: values 10, 12, 15 at g = -0.5 give 10 + 2 * -0.5 = 9.
  if (a.side < 0) return v(0) + minmod(v(1) - v(0), v(2) - v(1)) * a.g;
  // The last step is divided by its real length, so that both slopes are per tile unit before they
  // are compared.
  const float span = a.centre_last - static_cast<float>(last - 1);
  const float s1 = (v(last) - v(last - 1)) / span;
  return v(last) + minmod(s1, v(last - 1) - v(last - 2)) * (a.g - a.centre_last);
}

}  // namespace

float interpolate_background(std::span<const float> grid, std::uint64_t tiles_x,
                             std::uint64_t tiles_y, std::uint64_t tile, float x, float y, float lo,
                             float hi, std::uint64_t width, std::uint64_t height) {
  // A zero size stands for a grid of whole tiles, which leaves the last centre unshifted.
  if (width == 0) width = tiles_x * tile;
  if (height == 0) height = tiles_y * tile;
  return background_at(grid, tiles_x, tiles_y, background_axis(x, width, tiles_x, tile),
                       background_axis(y, height, tiles_y, tile), lo, hi);
}

float background_at(std::span<const float> grid, std::uint64_t tiles_x, std::uint64_t tiles_y,
                    const BackgroundAxis& ax, const BackgroundAxis& ay, float lo, float hi) {
  // Between centres the result is a weighted mean of four grid values and cannot overshoot them,
  // so this branch does not apply lo and hi.
  if (ax.side == 0 && ay.side == 0) {
    const float fx = ax.f, fy = ay.f;
    const float a = grid[ay.i0 * tiles_x + ax.i0], b = grid[ay.i0 * tiles_x + ax.i1];
    const float c = grid[ay.i1 * tiles_x + ax.i0], d = grid[ay.i1 * tiles_x + ax.i1];
    return a * (1.0f - fx) * (1.0f - fy) + b * fx * (1.0f - fy) + c * (1.0f - fx) * fy + d * fx * fy;
  }
  auto row = [&](std::uint64_t r) {
    const float* g = grid.data() + r * tiles_x;
    if (ax.side != 0) return continue_line([g](std::uint64_t k) { return g[k]; }, tiles_x, ax);
    return g[ax.i0] * (1.0f - ax.f) + g[ax.i1] * ax.f;
  };
  // Each row is first resolved along x, then the rows are combined along y, so a corner is
  // continued in both directions.
  const float v = ay.side != 0 ? continue_line(row, tiles_y, ay) : row(ay.i0) * (1.0f - ay.f) + row(ay.i1) * ay.f;
  // A continued slope can leave the data's range; the clamp requires lo <= hi.
  return std::clamp(v, lo, hi);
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
  // For an even count this is the upper middle value: 1, 2, 3, 4 gives 3. NaNs still count towards
  // the size, so the result is NaN once they fill half the list or more.
  return v[v.size() / 2];
}

}  // namespace pipeline
