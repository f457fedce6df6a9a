// Astronomy core: time and sky coordinates. Angles in degrees, times in Unix milliseconds (UTC).
#pragma once
#include <cstdint>

namespace astro {

// Day of the UTC year, 1..366, proleptic Gregorian calendar.
std::uint32_t unix_ms_to_year_day(double unix_ms);

}  // namespace astro
