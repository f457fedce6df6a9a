// J2000 directions on the mean equator and equinox of the date: the IAU 2006 precession angles
// zeta_A, z_A and theta_A, P = R3(-z_A) R2(theta_A) R3(-zeta_A), T in Julian centuries since
// J2000.0 with UTC taken for TT (69 s is 0.001 arcsecond of precession). Nutation, the frame
// bias (0.02 arcsecond) and aberration are left out: at the zenith they move a position by
// at most about 20 arcseconds together, 0.6 km on the ground. Degrees.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

namespace {
constexpr double kArcsec = kDeg / 3600.0;
using Mat3 = std::array<std::array<double, 3>, 3>;

std::array<double, 3> unit(double ra_deg, double dec_deg) {
  const double ra = ra_deg * kDeg, dec = dec_deg * kDeg;
  return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

EquatorialDeg to_radec(const std::array<double, 3>& v) {
  const double ra = std::atan2(v[1], v[0]) / kDeg;
  return EquatorialDeg{std::fmod(std::fmod(ra, 360.0) + 360.0, 360.0), std::asin(std::clamp(v[2], -1.0, 1.0)) / kDeg};
}
}  // namespace

Mat3 precession_j2000_to_date(double unix_ms) {
  const double t = julian_centuries(unix_ms);
  const double zeta =
      (2.650545 + t * (2306.083227 + t * (0.2988499 + t * (0.01801828 + t * (-0.000005971 + t * -0.0000003173))))) *
      kArcsec;
  const double z =
      (-2.650545 + t * (2306.077181 + t * (1.0927348 + t * (0.01826837 + t * (-0.000028596 + t * -0.0000002904))))) *
      kArcsec;
  const double theta =
      (t * (2004.191903 + t * (-0.4294934 + t * (-0.04182264 + t * (-0.000007089 + t * -0.0000001274))))) * kArcsec;
  const double cz = std::cos(zeta), sz = std::sin(zeta), cZ = std::cos(z), sZ = std::sin(z);
  const double ct = std::cos(theta), st = std::sin(theta);
  return Mat3{{{cZ * ct * cz - sZ * sz, -cZ * ct * sz - sZ * cz, -cZ * st},
               {sZ * ct * cz + cZ * sz, -sZ * ct * sz + cZ * cz, -sZ * st},
               {st * cz, -st * sz, ct}}};
}

EquatorialDeg j2000_to_mean_of_date(double ra_deg, double dec_deg, double unix_ms) {
  const Mat3 p = precession_j2000_to_date(unix_ms);
  const auto v = unit(ra_deg, dec_deg);
  std::array<double, 3> r{};
  for (int i = 0; i < 3; ++i) r[i] = p[i][0] * v[0] + p[i][1] * v[1] + p[i][2] * v[2];
  return to_radec(r);
}

EquatorialDeg mean_of_date_to_j2000(double ra_deg, double dec_deg, double unix_ms) {
  const Mat3 p = precession_j2000_to_date(unix_ms);
  const auto v = unit(ra_deg, dec_deg);
  std::array<double, 3> r{};
  for (int i = 0; i < 3; ++i) r[i] = p[0][i] * v[0] + p[1][i] * v[1] + p[2][i] * v[2];  // the transpose
  return to_radec(r);
}

}  // namespace astro
