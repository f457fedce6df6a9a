// TEME (true equator, mean equinox: the frame of SGP4 results) to Earth-fixed coordinates by
// the mean sidereal angle alone, points on the spherical Earth and the local east-north-up
// frame. Units are those of the input; angles in degrees.
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

std::array<double, 3> teme_to_earth_fixed(const std::array<double, 3>& r, double unix_ms) {
  const double theta = gmst_deg(unix_ms) * kDeg;  // radians
  const double c = std::cos(theta), s = std::sin(theta);
  return {c * r[0] + s * r[1], -s * r[0] + c * r[1], r[2]};
}

std::array<double, 3> sphere_point(double radius, double lat_deg, double lon_deg) {
  const double la = lat_deg * kDeg, lo = lon_deg * kDeg;
  return {radius * std::cos(la) * std::cos(lo), radius * std::cos(la) * std::sin(lo), radius * std::sin(la)};
}

EnuAxes enu_axes(double lat_deg, double lon_deg) {
  const double p = lat_deg * kDeg, l = lon_deg * kDeg;
  return {{-std::sin(l), std::cos(l), 0},
          {-std::sin(p) * std::cos(l), -std::sin(p) * std::sin(l), std::cos(p)},
          {std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)}};
}

}  // namespace astro
