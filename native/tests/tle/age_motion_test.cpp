// How old a set is at the time asked, in both directions, and how its satellite moves on the
// sky: a low set flagged after 3 days and left out after 30, a deep-space one after 30 and 365;
// a sighting matches only a satellite that moves as it does.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/tle_json.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace age_motion_test {

namespace {

using nlohmann::json;

constexpr double kDayMs = 86400000.0;
constexpr double kDeg = 3.14159265358979323846 / 180.0;

std::string low_text() { return test_support::named_set("LOW", "25544"); }

std::string geo_text() {
  auto lines = test_support::tle_set("40000");
  lines.line2.replace(8, 8, "  0.0500");
  lines.line2.replace(26, 7, "0002000");
  lines.line2.replace(52, 11, " 1.00270000");
  lines.line2 = test_support::with_check_digit(lines.line2.substr(0, 68));
  return "GEO\n" + lines.line1 + "\n" + lines.line2 + "\n";
}

tle::TleCatalogue one(const std::string& text) {
  auto cat = tle::parse_tle_text(text, "cache", 0);
  EXPECT_TRUE(cat) << (cat ? "" : cat.error());
  return cat ? *cat : tle::TleCatalogue{};
}

tle::Context clock_at(double t_ms) {
  return tle::Context{[t = std::int64_t(t_ms)] { return t; }, {}};
}

// A place that sees the satellite above 20 degrees at t, and its look angles there.
struct Seen {
  double lat, lon;
  tle::LookAngles at;
};
std::optional<Seen> somewhere_seen(const tle::SatelliteRecord& sat, double t) {
  for (double lat = -60; lat <= 60; lat += 5)
    for (double lon = -180; lon < 180; lon += 5)
      if (auto a = tle::look_angles(sat, t, lat, lon); a && a->elevation_deg > 20) return Seen{lat, lon, *a};
  return std::nullopt;
}

TEST(SetAge, BoundsPerOrbitClassBothWaysInTime) {
  using tle::SetAge;
  struct Case {
    const char* what;
    double days;  // from the epoch to the time asked (negative: the epoch is ahead)
    SetAge low, deep;
  };
  const Case cases[] = {
      {"1 day", 1, SetAge::Fresh, SetAge::Fresh},
      {"14 days", 14, SetAge::Flagged, SetAge::Fresh},
      {"3 months", 91, SetAge::LeftOut, SetAge::Flagged},
      {"2 years", 730, SetAge::LeftOut, SetAge::LeftOut},
      {"30 years ahead", -30 * 365.25, SetAge::LeftOut, SetAge::LeftOut},
      {"2 days ahead", -2, SetAge::Fresh, SetAge::Fresh},
      {"14 days ahead", -14, SetAge::Flagged, SetAge::Fresh},
  };
  const auto low = one(low_text());
  const auto geo = one(geo_text());
  ASSERT_EQ(tle::orbit_class(low.satellites[0]), tle::OrbitClass::Low);
  ASSERT_EQ(tle::orbit_class(geo.satellites[0]), tle::OrbitClass::Deep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto* cat : {&low, &geo}) {
      const auto& sat = cat->satellites[0];
      const SetAge want = cat == &low ? c.low : c.deep;
      const double t = sgp4::epoch_unix_ms(sat.constants.epoch) + c.days * kDayMs;
      EXPECT_EQ(tle::judge_age(sat, t), want) << sat.name;
      EXPECT_NEAR(tle::set_age_days(sat, t), std::abs(c.days), 1e-6);

      // The identification where the model puts it, from a place that sees it.
      const auto seen = somewhere_seen(sat, t);
      if (want != SetAge::LeftOut) {
        ASSERT_TRUE(seen) << sat.name;
      }
      if (seen) {
        const json id = lib::identification_json(
            tle::local_identify(*cat, seen->lat, seen->lon, t, seen->at.azimuth_deg, seen->at.elevation_deg, 6.0, clock_at(t)));
        EXPECT_EQ(id["sets_age_d"], std::round(std::abs(c.days) * 10) / 10) << sat.name;
        EXPECT_EQ(id["sets_flagged"], want == SetAge::Flagged ? 1 : 0) << sat.name;
        EXPECT_EQ(id["sets_left_out"], want == SetAge::LeftOut ? 1 : 0) << sat.name;
        EXPECT_EQ(id["sets_old_share"], want == SetAge::Fresh ? 0.0 : 1.0) << sat.name;
        // Sets too old for the date: their silence is not "no known satellite".
        EXPECT_EQ(id["note"] == lib::kIdentifyNoteOldSets, want != SetAge::Fresh) << sat.name;
        ASSERT_EQ(id["matches"].size(), want == SetAge::LeftOut ? 0u : 1u) << sat.name;
        if (want != SetAge::LeftOut) {
          EXPECT_EQ(id["matches"][0]["tle_old"], want == SetAge::Flagged) << sat.name;
        }
      }

      // Passes over a day: none from a set left out, each of a flagged one marked old.
      const json passes = lib::passes_json(tle::local_passes(*cat, seen ? seen->lat : 45, seen ? seen->lon : 0, 24, clock_at(t)));
      EXPECT_EQ(passes["sets_left_out"], want == SetAge::LeftOut ? 1 : 0) << sat.name;
      if (want == SetAge::LeftOut) {
        EXPECT_TRUE(passes["passes"].empty()) << sat.name;
      } else {
        EXPECT_FALSE(passes["passes"].empty()) << sat.name;
      }
      for (const auto& p : passes["passes"]) EXPECT_EQ(p["tle_old"], want == SetAge::Flagged) << sat.name;

      // The status now says the same.
      const json status = lib::tle_status_json(tle::tle_status(cat, clock_at(t)));
      EXPECT_EQ(status["sets_flagged"], want == SetAge::Flagged ? 1 : 0) << sat.name;
      EXPECT_EQ(status["dropped"], want == SetAge::LeftOut ? 1 : 0) << sat.name;
    }
  }
}

// The rate and direction of a match agree with the look angles one second apart.
TEST(SkyMotion, AgreesWithTheLookAnglesOneSecondApart) {
  const auto low = one(low_text());
  const auto& sat = low.satellites[0];
  const double epoch = sgp4::epoch_unix_ms(sat.constants.epoch);
  int checked = 0;
  for (double h = 1; h <= 12; h += 0.5) {
    const double t = std::floor((epoch + h * 3600000.0) / 1000) * 1000;
    const auto seen = somewhere_seen(sat, t);
    if (!seen) continue;
    const auto id = tle::local_identify(low, seen->lat, seen->lon, t, seen->at.azimuth_deg, seen->at.elevation_deg, 6.0,
                                        clock_at(t));
    ASSERT_EQ(id.matches.size(), 1u);
    const auto a = tle::look_angles(sat, t, seen->lat, seen->lon);
    const auto b = tle::look_angles(sat, t + 1000, seen->lat, seen->lon);
    ASSERT_TRUE(a && b);
    const auto unit = [](const tle::LookAngles& l) {
      const double az = l.azimuth_deg * kDeg, el = l.elevation_deg * kDeg;
      return std::array<double, 3>{std::cos(el) * std::sin(az), std::cos(el) * std::cos(az), std::sin(el)};
    };
    const auto ua = unit(*a), ub = unit(*b);
    const double angle = std::acos(std::min(1.0, ua[0] * ub[0] + ua[1] * ub[1] + ua[2] * ub[2])) / kDeg;
    const double d_az = std::fmod(b->azimuth_deg - a->azimuth_deg + 540.0, 360.0) - 180.0;
    const double mid_el = (a->elevation_deg + b->elevation_deg) / 2 * kDeg;
    double dir = std::atan2(d_az * std::cos(mid_el), b->elevation_deg - a->elevation_deg) / kDeg;
    if (dir < 0) dir += 360;
    const auto& m = id.matches[0].motion;
    EXPECT_NEAR(m.rate_deg_s, angle, 0.03 * m.rate_deg_s) << h;
    EXPECT_NEAR(std::fmod(m.direction_deg - dir + 540.0, 360.0) - 180.0, 0.0, 3.0) << h;
    ++checked;
  }
  EXPECT_GT(checked, 3);
}

TEST(SkyMotion, AFastTrackNeverMatchesASlowFarObject) {
  const auto cat = one(low_text() + geo_text());
  const auto& geo = cat.satellites[1];
  const double t = sgp4::epoch_unix_ms(geo.constants.epoch) + 3600000.0;
  const auto seen = somewhere_seen(geo, t);
  ASSERT_TRUE(seen);
  const auto at = [&](std::optional<tle::SkyMotion> motion) {
    return tle::local_identify(cat, seen->lat, seen->lon, t, seen->at.azimuth_deg, seen->at.elevation_deg, 6.0,
                               clock_at(t), motion);
  };
  // By direction alone the far object matches; a track of 2.3 degrees per second does not.
  const auto plain = at(std::nullopt);
  ASSERT_EQ(plain.matches.size(), 1u);
  EXPECT_EQ(plain.matches[0].name, "GEO");
  EXPECT_LT(plain.matches[0].motion.rate_deg_s, 0.01);
  for (const double dir : {0.0, 90.0, std::nan("")}) {
    const auto fast = at(tle::SkyMotion{2.3, dir});
    EXPECT_TRUE(fast.matches.empty()) << dir;
    EXPECT_EQ(fast.motion_refused, 1u) << dir;
    EXPECT_TRUE(lib::identification_json(fast)["motion_tested"]) << dir;
  }
}

TEST(SkyMotion, RateWithinAFactorOfThreeAndDirectionWithin45Degrees) {
  const tle::SkyMotion sat{0.5, 100};
  struct Case {
    tle::SkyMotion seen;
    bool agrees;
  };
  const Case cases[] = {
      {{0.5, 100}, true},  {{1.5, 100}, true},  {{1.51, 100}, false}, {{0.167, 100}, true}, {{0.16, 100}, false},
      {{0.5, 145}, true},  {{0.5, 146}, false}, {{0.5, 280}, false},  {{0.5, 55}, true},    {{0.5, std::nan("")}, true},
      {{0.0, 100}, false}, {{2.3, 100}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tle::motion_agrees(c.seen, sat), c.agrees) << c.seen.rate_deg_s << " " << c.seen.direction_deg;
  EXPECT_FALSE(tle::motion_agrees({0.01, 0}, {0, 0}));  // a satellite standing still
}

}  // namespace

}  // namespace age_motion_test
