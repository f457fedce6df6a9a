// Number conventions shared by every module: display rounding and saturating conversions.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace hc {

// A value rounded for display: scaled by 10 or 100, rounded half away from zero, divided back,
// all in the value's own precision.
inline double round_to(double x, double scale) { return std::round(x * scale) / scale; }
inline float round_to(float x, float scale) { return std::round(x * scale) / scale; }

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
