// TEME (true equator, mean equinox: the frame of SGP4 results) to Earth-fixed coordinates by
// the mean sidereal angle alone. Units are those of the input.
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

std::array<double, 3> teme_to_earth_fixed(const std::array<double, 3>& r, double unix_ms) {
  const double theta = gmst_deg(unix_ms) * 0.017453292519943295;  // radians
  const double c = std::cos(theta), s = std::sin(theta);
  return {c * r[0] + s * r[1], -s * r[0] + c * r[1], r[2]};
}

}  // namespace astro
