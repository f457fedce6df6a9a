// Position fix from zenith photos: each photo's zenith, brought from J2000 to the mean equator
// and equinox of its date, gives latitude = dec and east longitude = ra - mean sidereal angle; the fix is the normalised mean of the unit vectors, and the spread is
// the RMS angle to it, 111.2 km per degree. Degrees.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "solve/sky.hpp"

namespace solve {

namespace {
using astro::kDeg;
constexpr double kKmPerDeg = 111.2;

// (-180, 180]: 180 stays 180.
double wrap_lon(double x) {
  const double r = std::fmod(std::fmod(x, 360.0) + 360.0, 360.0);
  return r > 180.0 ? r - 360.0 : r;
}
}  // namespace

std::optional<CelestialFix> celestial_fix_solve(const std::vector<ZenithField>& fields) {
  if (fields.empty()) return std::nullopt;

  std::vector<PhotoPosition> pts;
  std::vector<std::array<double, 3>> vecs;
  pts.reserve(fields.size());
  vecs.reserve(fields.size());
  double sum[3] = {0, 0, 0};
  for (const auto& f : fields) {
    // The solved zenith is J2000; the sidereal angle counts from the equinox of the date.
    const auto z = astro::j2000_to_mean_of_date(f.ra, f.dec, f.unix_ms);
    const double lat = z.dec, lon = wrap_lon(z.ra - astro::gmst_deg(f.unix_ms));
    pts.push_back({lat, lon});
    const std::array<double, 3> v{std::cos(lat * kDeg) * std::cos(lon * kDeg), std::cos(lat * kDeg) * std::sin(lon * kDeg),
                                  std::sin(lat * kDeg)};
    vecs.push_back(v);
    for (int i = 0; i < 3; ++i) sum[i] += v[i];
  }
  const double len = std::max(std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]), 1e-12);
  const double m[3] = {sum[0] / len, sum[1] / len, sum[2] / len};
  const double fix_lat = std::asin(std::clamp(m[2], -1.0, 1.0)) / kDeg;
  const double fix_lon = wrap_lon(std::atan2(m[1], m[0]) / kDeg);

  double sq = 0;
  for (const auto& v : vecs) {
    const double c0 = v[1] * m[2] - v[2] * m[1], c1 = v[2] * m[0] - v[0] * m[2], c2 = v[0] * m[1] - v[1] * m[0];
    const double ang = std::atan2(std::sqrt(c0 * c0 + c1 * c1 + c2 * c2), v[0] * m[0] + v[1] * m[1] + v[2] * m[2]) / kDeg;
    sq += ang * ang;
  }
  const double dispersion_km = std::sqrt(sq / static_cast<double>(vecs.size())) * kKmPerDeg;
  return CelestialFix{fix_lat, fix_lon, fields.size(), dispersion_km, dispersion_km > 5 ? dispersion_km : 5.0,
                      std::move(pts)};
}

}  // namespace solve
