// Epochs and minutes since the epoch. An epoch is whole days since 1970-01-01 plus the fraction
// of the day, so that the difference to an instant keeps its milliseconds even decades away.
// Proleptic Gregorian calendar, UTC without leap seconds.
#include <cmath>

#include "sgp4/sgp4.hpp"

namespace sgp4 {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a civil date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kFirstDay = days_from_civil(-32767, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(32767, 12, 31);
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);

}  // namespace

Epoch epoch_from_tle(int two_digit_year, std::int64_t whole_day, double day_fraction) {
  const int year = two_digit_year >= 57 ? 1900 + two_digit_year : 2000 + two_digit_year;
  return Epoch{days_from_civil(year, 1, 1) + whole_day - 1, day_fraction};
}

std::optional<DayMinutes> day_minutes(std::int64_t unix_ms) {
  std::int64_t day = unix_ms / kMsPerDay;
  std::int64_t ms = unix_ms % kMsPerDay;
  if (ms < 0) {
    ms += kMsPerDay;
    day -= 1;
  }
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  return DayMinutes{day, static_cast<double>(ms) / 60000.0};
}

std::optional<double> minutes_since_epoch(const Epoch& epoch, std::int64_t unix_ms) {
  const auto t = day_minutes(unix_ms);
  if (!t) return std::nullopt;
  return minutes_since_epoch(epoch, *t);
}

double epoch_unix_ms(const Epoch& epoch) {
  return static_cast<double>(epoch.days) * 86400000.0 + epoch.fraction * 86400000.0;
}

}  // namespace sgp4
