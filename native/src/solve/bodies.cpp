// Geocentric right ascension and declination of the five bright planets (Keplerian elements),
// the Sun and the Moon (short series), on the mean equator with a fixed obliquity of 23.439
// degrees. Degrees.
#include <cmath>

#include "astro/astro.hpp"
#include "solve/sky.hpp"

namespace solve {

namespace {
using astro::kDeg;
// Cosine and sine of the same obliquity: change both together, or the rotations below stop
// preserving length.
constexpr double kCosEps = 0.9174840831023592;
constexpr double kSinEps = 0.39777249434045;
// One added turn is enough because atan2 gives -180 to 180 degrees: -90 becomes 270. An input
// below -360 would stay negative.
double reduce_positive(double deg) { return std::fmod(deg + 360.0, 360.0); }
}  // namespace

// `earth` must be the Earth's position at the same t, in the axes and units of
// planet_position_kepler, since the two are subtracted directly.
std::vector<PlanetRaDec> planet_radec(double t, const std::array<double, 3>& earth) {
  std::vector<PlanetRaDec> out;
  out.reserve(std::size(astro::PLANETS));
  for (const auto& row : astro::PLANETS) {
    const auto p = astro::planet_position_kepler(row.elements, t);
    const double dx = p[0] - earth[0], dy = p[1] - earth[1], dz = p[2] - earth[2];
    // Turns the ecliptic vector about the x axis, which both frames share: dy = 1, dz = 0 gives
    // declination 23.4.
    const double x = dx, y = dy * kCosEps - dz * kSinEps, z = dz * kCosEps + dy * kSinEps;
    out.push_back(PlanetRaDec{row.name, reduce_positive(std::atan2(y, x) / kDeg),
                              std::asin(z / std::sqrt(x * x + y * y + z * z)) / kDeg, row.mag});
  }
  return out;
}

// d counts days from J2000, unlike the Julian centuries of moon_radec. At d = 0, lambda is about
// 280.38, giving ra 281.3 and dec -23.0.
RaDec sun_radec(double d) {
  const double l = std::fmod(280.46 + 0.9856474 * d, 360.0);
  const double g = std::fmod(357.528 + 0.9856003 * d, 360.0) * kDeg;
  const double lambda = (l + 1.915 * std::sin(g) + 0.02 * std::sin(2.0 * g)) * kDeg;
  return RaDec{reduce_positive(std::atan2(kCosEps * std::sin(lambda), std::cos(lambda)) / kDeg),
               std::asin(kSinEps * std::sin(lambda)) / kDeg};
}

RaDec moon_radec(double t) {
  const double lp = std::fmod(218.316 + 481267.8813 * t, 360.0);
  const double m = std::fmod(357.529 + 35999.0503 * t, 360.0) * kDeg;
  const double f = std::fmod(93.272 + 483202.0175 * t, 360.0) * kDeg;
  const double dp = std::fmod(297.85 + 445267.1115 * t, 360.0) * kDeg;
  const double mp = std::fmod(134.963 + 477198.8676 * t, 360.0) * kDeg;
  // The amplitudes are degrees, so lp stays in degrees until the sum is converted.
  const double lambda = (lp + 6.289 * std::sin(mp) - 1.274 * std::sin(mp - 2.0 * dp) + 0.658 * std::sin(2.0 * dp) +
                         0.214 * std::sin(2.0 * mp) - 0.186 * std::sin(m)) * kDeg;
  const double beta = (5.128 * std::sin(f) + 0.281 * std::sin(mp + f)) * kDeg;
  // The Sun's formula with latitude added; beta = 0 reduces it to that.
  const double ra = std::atan2(std::sin(lambda) * std::cos(beta) * kCosEps - std::sin(beta) * kSinEps,
                               std::cos(lambda) * std::cos(beta));
  const double dec = std::asin(std::cos(beta) * kSinEps * std::sin(lambda) + std::sin(beta) * kCosEps);
  return RaDec{reduce_positive(ra / kDeg), dec / kDeg};
}

double moon_distance_km(double t) {
  const double dp = std::fmod(297.85 + 445267.1115 * t, 360.0) * kDeg;
  const double mp = std::fmod(134.963 + 477198.8676 * t, 360.0) * kDeg;
  // Equatorial horizontal parallax of the same short series, degrees.
  const double parallax = 0.9508 + 0.0518 * std::cos(mp) + 0.0095 * std::cos(mp - 2.0 * dp) +
                          0.0078 * std::cos(2.0 * dp) + 0.0028 * std::cos(2.0 * mp);
  // The mean parallax 0.9508 gives about 384,400 km; the cosine terms are too small to bring it
  // near zero.
  return 6378.14 / std::sin(parallax * kDeg);
}

}  // namespace solve
