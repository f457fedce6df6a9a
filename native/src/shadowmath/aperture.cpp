// Aperture photometry of one watched star: 5 x 5 core sum (double) less 25 times the ring
// median, the ring being the pixels at Chebyshev distance 4 (those at 3 are ignored).
#include <algorithm>
#include <cmath>

#include "shadowmath/shadowmath.hpp"

namespace shadowmath {

namespace {

template <class T>
double aperture(std::span<const T> image, std::size_t width, std::size_t height, double x, double y) {
  const auto cx = static_cast<std::int64_t>(std::round(x));  // halves away from zero
  const auto cy = static_cast<std::int64_t>(std::round(y));
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  double core = 0.0;
  float ring[32];
  std::size_t nring = 0;
  for (std::int64_t dy = -4; dy <= 4; ++dy) {
    for (std::int64_t dx = -4; dx <= 4; ++dx) {
      const std::int64_t px = cx + dx, py = cy + dy;
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      const auto k = static_cast<std::size_t>(py * w + px);
      if (k >= image.size()) continue;
      const float v = static_cast<float>(image[k]);
      const std::int64_t r = std::max(std::abs(dx), std::abs(dy));
      if (r <= 2) core += v;
      else if (r == 4) ring[nring++] = v;
    }
  }
  if (nring == 0) return 0.0;
  // NaN last keeps the comparison a strict weak order.
  std::sort(ring, ring + nring, [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const double background = ring[nring / 2];
  return std::max(core - 25.0 * background, 0.0);
}

}  // namespace

double star_aperture_flux(std::span<const float> image, std::size_t width, std::size_t height, double x, double y) {
  return aperture(image, width, height, x, y);
}

double star_aperture_flux(std::span<const std::uint8_t> image, std::size_t width, std::size_t height, double x,
                          double y) {
  return aperture(image, width, height, x, y);
}

}  // namespace shadowmath
