// Number conventions shared by every module: display rounding and saturating conversions.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

namespace hc {

// A value rounded for display: scaled by 10 or 100, rounded half away from zero, divided back,
// all in the value's own precision.
inline double round_to(double x, double scale) { return std::round(x * scale) / scale; }
inline float round_to(float x, float scale) { return std::round(x * scale) / scale; }

// x with exactly one decimal and a point, as every text of the system writes a measure: x * 10
// rounded half away from zero in double, then printed ("4.5", "-0.3", never "-0.0").
inline std::string one_decimal(double x) {
  double r = std::round(x * 10.0);
  if (r == 0.0) r = 0.0;
  if (!std::isfinite(r)) return std::isnan(r) ? "NaN" : (r > 0 ? "inf" : "-inf");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", r / 10.0);
  return buf;
}

// x with exactly two decimals ("0.85"), or none ("25"), by the same rule: x * 100 (or x) rounded
// half away from zero in double, then printed, never as "-0.00" or "-0".
inline std::string two_decimals(double x) {
  double r = std::round(x * 100.0);
  if (r == 0.0) r = 0.0;
  if (!std::isfinite(r)) return std::isnan(r) ? "NaN" : (r > 0 ? "inf" : "-inf");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", r / 100.0);
  return buf;
}
inline std::string no_decimals(double x) {
  double r = std::round(x);
  if (r == 0.0) r = 0.0;
  if (!std::isfinite(r)) return std::isnan(r) ? "NaN" : (r > 0 ? "inf" : "-inf");
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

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
