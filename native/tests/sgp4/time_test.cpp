// Epochs of two-digit years and days of the year, and minutes since an epoch.
#include <gtest/gtest.h>

#include <limits>

#include "sgp4/sgp4.hpp"

namespace {


// 64-bit, because products such as 18262 days in milliseconds, about 1.6e12, do not fit in 32
// bits.
constexpr std::int64_t kDayMs = 86400000;

// The century turns between 56 and 57: 57 is 1957 and 56 is 2056. Days count from 1, so day 60 of
// 2024 lies 59 days after 1 January.
TEST(Sgp4Time, EpochOfTwoDigitYears) {
  struct {
    int yy;
    std::int64_t day;
    double fraction;
    double unix_ms;
  } cases[] = {
      {57, 1, 0.0, -410227200000.0},     // 1957-01-01 00:00
      {56, 1, 0.0, 2713910400000.0},     // 2056-01-01 00:00
      {99, 365, 0.5, 946641600000.0},    // 1999-12-31 12:00
      {0, 1, 0.5, 946728000000.0},       // 2000-01-01 12:00
      {24, 1, 0.0, 1704067200000.0},     // 2024-01-01 00:00: day 1.0 is 1 January 00:00
      {24, 60, 0.0, 1709164800000.0},    // 2024-02-29, a leap day
      {23, 365, 0.75, 1704045600000.0},  // 2023-12-31 18:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yy);
    // Exact equality holds because 0, 0.5 and 0.75 are exact in binary and the millisecond counts
    // are far below 2^53.
    EXPECT_EQ(sgp4::epoch_unix_ms(sgp4::epoch_from_tle(c.yy, c.day, c.fraction)), c.unix_ms);
  }
}

TEST(Sgp4Time, EpochFromLine) {
  auto line1 = std::string("1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753");
  auto line2 = std::string("2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667");
  const auto s = sgp4::read_element_set("", line1, line2);
  ASSERT_TRUE(s.ok()) << s.error();
  // Year "00" falls on the 2000 side of the century turn. Below, 10957 is the number of days from
  // 1970-01-01 to 2000-01-01.
  EXPECT_EQ(s->epoch_year, 2000);
  // Day 179 of 2000 is 27 June.
  EXPECT_EQ(s->epoch.days, 10957 + 178);
  EXPECT_DOUBLE_EQ(s->epoch.fraction, 0.78495062);
}

TEST(Sgp4Time, MinutesSinceEpoch) {
  const sgp4::Epoch e = sgp4::epoch_from_tle(24, 1, 0.5);  // 2024-01-01 12:00
  const std::int64_t at = 1704110400000;
  EXPECT_EQ(*sgp4::minutes_since_epoch(e, at), 0.0);
  EXPECT_NEAR(*sgp4::minutes_since_epoch(e, at + 90 * 60000 + 1), 90.0 + 1.0 / 60000.0, 1e-12);
  EXPECT_NEAR(*sgp4::minutes_since_epoch(e, at - 3 * kDayMs), -3 * 1440.0, 1e-12);
  // Fifty years out the millisecond is still there.
  const std::int64_t far = at + 18262 * kDayMs + 1;
  // Doubles near 26,297,280 minutes are about 3.7e-9 apart, so a tolerance of 1e-9 admits only the
  // one nearest the true value.
  EXPECT_NEAR(*sgp4::minutes_since_epoch(e, far) - 18262 * 1440.0, 1.0 / 60000.0, 1e-9);
  // A fraction of day that is not a round number of milliseconds: 0.78495062 d after 00:00.
  const sgp4::Epoch f = sgp4::epoch_from_tle(0, 179, 0.78495062);
  const std::int64_t f_ms = (10957 + 178) * kDayMs + 67819734;  // 18:50:19.734 (0.432 ms after)
  // The expected result is about 7.2e-6 minutes; an epoch rounded to whole milliseconds would give
  // 0 and fail.
  EXPECT_NEAR(*sgp4::minutes_since_epoch(f, f_ms), (67819734 - 0.78495062 * kDayMs) / 60000.0, 1e-11);
}

TEST(Sgp4Time, NoneOutsideTheCalendar) {
  const sgp4::Epoch e = sgp4::epoch_from_tle(24, 1, 0.0);
  // The 64-bit extremes lie about 1e11 days from 1970, and must give an empty optional rather than
  // a number.
  EXPECT_FALSE(sgp4::minutes_since_epoch(e, std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(sgp4::minutes_since_epoch(e, std::numeric_limits<std::int64_t>::min()).has_value());
  // 32767-12-31 is the last day, -32767-01-01 the first.
  const std::int64_t last = 11'248'738 * kDayMs;  // 32768-01-01
  EXPECT_TRUE(sgp4::minutes_since_epoch(e, last - 1).has_value());
  EXPECT_FALSE(sgp4::minutes_since_epoch(e, last).has_value());
  const std::int64_t first = -12'687'428 * kDayMs;  // -32767-01-01
  EXPECT_TRUE(sgp4::minutes_since_epoch(e, first).has_value());
  // One millisecond before the first day must count as the day before. Division that truncates
  // toward zero would still yield day -12,687,428 and accept it.
  EXPECT_FALSE(sgp4::minutes_since_epoch(e, first - 1).has_value());
}

}  // namespace
