// Julian dates and the mean sidereal angle, from Unix milliseconds (UTC taken for every time
// scale). Degrees.
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

double julian_date(double unix_ms) { return unix_ms / 86400000.0 + 2440587.5; }
double days_since_j2000(double unix_ms) { return julian_date(unix_ms) - 2451545.0; }
double julian_centuries(double unix_ms) { return days_since_j2000(unix_ms) / 36525.0; }

double gmst_deg(double unix_ms) {
  const double d = unix_ms / 86400000.0 - 10957.5;  // days since 2000-01-01 12:00 UTC
  const double theta = d * 360.98564736629 + 280.46061837;
  return std::fmod(std::fmod(theta, 360.0) + 360.0, 360.0);
}

}  // namespace astro
