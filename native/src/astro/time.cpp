// Calendar arithmetic on Unix milliseconds (UTC), proleptic Gregorian calendar.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "platform/numbers.hpp"

namespace astro {

std::uint32_t unix_ms_to_year_day(double unix_ms) {
  // Days since 1970-01-01; then the civil-from-days algorithm on integers, truncating.
  const std::int64_t days = hc::saturate_cast<std::int64_t>(std::floor(unix_ms / 86400000.0));
  // Saturated extremes would overflow below; clamp to a range the algorithm handles.
  const std::int64_t d = std::clamp<std::int64_t>(days, -(std::int64_t(1) << 60), std::int64_t(1) << 60);
  const std::int64_t z = d + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - 146097 * era;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy0 = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy0 + 2) / 153;
  const std::int64_t mday = doy0 - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  static constexpr int cumulative[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return static_cast<std::uint32_t>(mday + cumulative[month - 1] + ((leap && month > 2) ? 1 : 0));
}

}  // namespace astro
