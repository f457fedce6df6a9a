// radiant_status on the dates of its table, and the day-of-year arithmetic it uses.
#include <gtest/gtest.h>

#include "astro/astro.hpp"
#include "lib/commands.hpp"

namespace {

using lib::json;

constexpr double kDay = 86400000.0;

TEST(YearDay, Examples) {
  struct C {
    double ms;
    unsigned day;
  };
  // 1 March is day 31 + 28 + 1 = 60 in a common year and 61 in a leap one; 1900 and 2100 divide by
  // 100 but not by 400, so they stay at 60, while 2000 does and reaches 366. The instant -1 lies
  // in 1969-12-31, so the division into days must round down: truncating toward zero would give
  // day 1.
  const C cases[] = {
      {0, 1},
      {-1, 365},
      {1677628800000.0, 60},   // 2023-03-01
      {1709251200000.0, 61},   // 2024-03-01
      {978220800000.0, 366},   // 2000-12-31
      {4107542400000.0, 60},   // 2100-03-01, no leap year
      {-2203891200000.0, 60},  // 1900-03-01
      {std::nan(""), 1},       // NaN counts as day 0 of the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(astro::unix_ms_to_year_day(c.ms), c.day) << c.ms;
  // Saturated extremes give a day of the year, never a crash.
  EXPECT_GE(astro::unix_ms_to_year_day(1e300), 1u);
  EXPECT_LE(astro::unix_ms_to_year_day(-1e300), 366u);
}

TEST(Radiant, Perseids2024) {
  json r = lib::radiant_status(1723420800000.0, 45, 5);
  EXPECT_EQ(r["day_of_year"], 225);
  ASSERT_EQ(r["active"].size(), 2u);
  const json& d = r["active"][0];
  EXPECT_EQ(d["name"], "Delta Aquarides");
  EXPECT_EQ(d["zhr"], 25);
  EXPECT_EQ(d["near_peak"], false);
  // Compared as exact doubles, so the reply must already carry the angles rounded to one decimal.
  EXPECT_EQ(d["radiant_az"], 164.7);
  EXPECT_EQ(d["radiant_el"], 27.7);
  EXPECT_EQ(d["radiant_up"], true);
  const json& p = r["active"][1];
  EXPECT_EQ(p["name"], "Perséides");
  EXPECT_EQ(p["zhr"], 100);
  EXPECT_EQ(p["near_peak"], true);
  EXPECT_EQ(p["radiant_az"], 43.8);
  EXPECT_EQ(p["radiant_el"], 40.6);
}

TEST(Radiant, Quadrantids2024) {
  json r = lib::radiant_status(1704326400000.0, 45, 5);  // 2024-01-04
  EXPECT_EQ(r["day_of_year"], 4);
  ASSERT_EQ(r["active"].size(), 1u);
  EXPECT_EQ(r["active"][0]["name"], "Quadrantides");
  EXPECT_EQ(r["active"][0]["near_peak"], true);
  EXPECT_EQ(r["active"][0]["radiant_az"], 35.6);
  EXPECT_EQ(r["active"][0]["radiant_el"], 16.8);
}

std::vector<std::string> names_on_day(int doy) {
  // 2023 is a common year: day N starts at 2023-01-01 + (N-1) days.
  json r = lib::radiant_status(1672531200000.0 + (doy - 1) * kDay, 45, 5);
  EXPECT_EQ(r["day_of_year"], doy);
  std::vector<std::string> out;
  for (const auto& a : r["active"]) out.push_back(a["name"]);
  return out;
}

// The lists are compared in order as well as content, so reordering the showers in the reply fails
// here even when the same ones are active.
TEST(Radiant, WindowsAndOverlaps) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names_on_day(115), (V{"Lyrides", "Êta Aquarides"}));
  EXPECT_EQ(names_on_day(310), (V{"Orionides", "Taurides", "Léonides"}));
  EXPECT_EQ(names_on_day(352), (V{"Géminides", "Ursides"}));
  EXPECT_EQ(names_on_day(60), V{});
  EXPECT_EQ(names_on_day(365), V{});
}

TEST(Radiant, NearPeakIsStrictlyWithinFourDays) {
  // Needs a day with an active shower: on an empty list, element 0 becomes null and get<bool>()
  // throws instead of giving false.
  auto peak_flag = [](int doy) {
    json r = lib::radiant_status(1672531200000.0 + (doy - 1) * kDay, 45, 5);
    return r["active"][0]["near_peak"].get<bool>();
  };
  // These flags fit a peak on day 3: 6 - 3 = 3 counts as near, 7 - 3 = 4 no longer does.
  EXPECT_TRUE(peak_flag(6));
  EXPECT_FALSE(peak_flag(7));
  EXPECT_TRUE(peak_flag(1));
}

TEST(Radiant, RoundedValuesStayInRange) {
  // Over a day of instants and stations, azimuths stay in [0, 360] and elevations in [-90, 90].
  for (int h = 0; h < 24; ++h) {
    for (double lat : {-89.9, -30.0, 0.0, 45.0, 89.9}) {
      json r = lib::radiant_status(1723420800000.0 + h * 3600000.0, lat, -120);
      for (const auto& a : r["active"]) {
        EXPECT_GE(a["radiant_az"].get<double>(), 0.0);
        // The upper bound is inclusive because rounding can lift an azimuth such as 359.96 to
        // 360.0.
        EXPECT_LE(a["radiant_az"].get<double>(), 360.0);
        EXPECT_GE(a["radiant_el"].get<double>(), -90.0);
        EXPECT_LE(a["radiant_el"].get<double>(), 90.0);
      }
    }
  }
}

}  // namespace
