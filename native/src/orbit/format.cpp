// Numbers in the trajectory reasons: fixed decimals, half away from zero.
#include <charconv>
#include <cmath>
#include <string>

#include "orbit/orbit.hpp"

namespace orbit {

std::string fixed_text(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  double r = std::round(x * scale) / scale;
  if (r == 0) r = 0;  // no "-0"
  // to_chars ignores the process locale, which the desktop toolkit sets.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return std::isnan(r) ? "nan" : (r < 0 ? "-inf" : "inf");
  return std::string(buf, res.ptr);
}

}  // namespace orbit
