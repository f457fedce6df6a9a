// Equatorial to horizontal coordinates by the mean sidereal angle, and the topocentric
// direction and range between two points on a spherical Earth. Degrees; azimuth from north
// through east.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

namespace {
double reduce360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }
}  // namespace

AzEl equatorial_to_horizontal(double ra_deg, double dec_deg, double lat_deg, double lon_deg, double unix_ms) {
  // The hour angle is not reduced before its sine and cosine are taken.
  const double h = (gmst_deg(unix_ms) + lon_deg - ra_deg) * kDeg;
  const double phi = lat_deg * kDeg, dec = dec_deg * kDeg;
  const double s = std::clamp(std::cos(dec) * std::cos(phi) * std::cos(h) + std::sin(dec) * std::sin(phi), -1.0, 1.0);
  const double az = std::atan2(-std::cos(dec) * std::sin(h),
                               std::sin(dec) * std::cos(phi) - std::cos(dec) * std::cos(h) * std::sin(phi));
  return AzEl{reduce360(az / kDeg), std::asin(s) / kDeg};
}

AzElRange enu_az_el(const std::array<double, 3>& v, double range_m) {
  // 0 / 0 for coincident points stays NaN through the clamp, on purpose.
  const double el = std::asin(std::clamp(v[2] / range_m, -1.0, 1.0)) / kDeg;
  return AzElRange{std::fmod(std::atan2(v[0], v[1]) / kDeg + 360.0, 360.0), el, range_m / 1000.0};
}

AzElRange enu_az_el_by_rad(const std::array<double, 3>& v, double range_m) {
  return AzElRange{std::fmod(std::atan2(v[0], v[1]) * kRad + 360.0, 360.0),
                   std::asin(std::clamp(v[2] / std::max(range_m, 1.0), -1.0, 1.0)) * kRad, range_m / 1000};
}

AzElRange topocentric_az_el_range(double obs_lat_deg, double obs_lon_deg, double obs_alt_m, double tgt_lat_deg,
                                  double tgt_lon_deg, double tgt_alt_m) {
  const auto o = sphere_point(kEarthRadiusM + obs_alt_m, obs_lat_deg, obs_lon_deg);
  const auto t = sphere_point(kEarthRadiusM + tgt_alt_m, tgt_lat_deg, tgt_lon_deg);
  const double dx = t[0] - o[0], dy = t[1] - o[1], dz = t[2] - o[2];
  return enu_az_el(to_enu(enu_axes(obs_lat_deg, obs_lon_deg), {dx, dy, dz}), std::sqrt(dx * dx + dy * dy + dz * dz));
}

}  // namespace astro
