// Number conventions shared by every module: display rounding and saturating conversions.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace hc {

// A value rounded for display: scaled by 10 or 100, rounded half away from zero, divided back,
// all in the value's own precision.
inline double round_to(double x, double scale) { return std::round(x * scale) / scale; }
inline float round_to(float x, float scale) { return std::round(x * scale) / scale; }

// x with `decimals` places and a point, as every text of the system writes a measure: x scaled
// by 10^decimals, rounded half away from zero in double, divided back and printed ("4.5",
// "-0.38", "13", never "-0.0"); non-finite values as "NaN", "inf", "-inf". Printed with
// to_chars, which ignores the process locale (the desktop toolkit sets it: printf would write
// "4,5" under a French one).
inline std::string fixed_text(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  double r = std::round(x * scale);
  if (r == 0.0) r = 0.0;
  if (!std::isfinite(r)) return std::isnan(r) ? "NaN" : (r > 0 ? "inf" : "-inf");
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, r / scale, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

inline std::string one_decimal(double x) { return fixed_text(x, 1); }
inline std::string two_decimals(double x) { return fixed_text(x, 2); }
inline std::string no_decimals(double x) { return fixed_text(x, 0); }

// Float to integer as the pipeline converts: saturating at the type's bounds, NaN gives 0,
// fractions truncated toward zero.
template <class I, class F>
I saturate_cast(F x) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (std::isnan(x)) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace hc
