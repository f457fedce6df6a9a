// Equatorial to horizontal coordinates by the mean sidereal angle, and the topocentric
// direction and range between two points on a spherical Earth. Degrees; azimuth from north
// through east.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

namespace {
constexpr double kDeg = 0.017453292519943295;
constexpr double kEarthRadiusM = 6371000.0;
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

AzElRange topocentric_az_el_range(double obs_lat_deg, double obs_lon_deg, double obs_alt_m, double tgt_lat_deg,
                                  double tgt_lon_deg, double tgt_alt_m) {
  auto ecef = [](double lat_deg, double lon_deg, double alt_m) {
    const double r = kEarthRadiusM + alt_m, la = lat_deg * kDeg, lo = lon_deg * kDeg;
    return std::array<double, 3>{r * std::cos(la) * std::cos(lo), r * std::cos(la) * std::sin(lo), r * std::sin(la)};
  };
  const auto o = ecef(obs_lat_deg, obs_lon_deg, obs_alt_m);
  const auto t = ecef(tgt_lat_deg, tgt_lon_deg, tgt_alt_m);
  const double dx = t[0] - o[0], dy = t[1] - o[1], dz = t[2] - o[2];
  const double phi = obs_lat_deg * kDeg, lam = obs_lon_deg * kDeg;
  const double e = -std::sin(lam) * dx + std::cos(lam) * dy;
  const double n = -std::sin(phi) * std::cos(lam) * dx - std::sin(phi) * std::sin(lam) * dy + std::cos(phi) * dz;
  const double u = std::cos(phi) * std::cos(lam) * dx + std::cos(phi) * std::sin(lam) * dy + std::sin(phi) * dz;
  const double range = std::sqrt(dx * dx + dy * dy + dz * dz);
  // 0 / 0 for coincident points stays NaN through the clamp, on purpose.
  const double el = std::asin(std::clamp(u / range, -1.0, 1.0)) / kDeg;
  return AzElRange{std::fmod(std::atan2(e, n) / kDeg + 360.0, 360.0), el, range / 1000.0};
}

}  // namespace astro
