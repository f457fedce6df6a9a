// Element sets taken far from their epoch: a set whose drag term is negative is sent by the model
// millions of kilometres away (with the model's blessing, code 0) or into a failure; such a set
// gives neither passes nor matches (too old, or out of its own orbit), and the status counts it
// with the age of the sets. A state is judged against the set's own orbit: beyond its apogee,
// or decayed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/tle_json.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace out_of_orbit_test {

namespace {

using nlohmann::json;

constexpr double kDayMs = 86400000.0;

// The fixture set with its catalogue number and drag term (columns 54-61) replaced.
std::string set_text(const std::string& name, unsigned number, const char* bstar, double raan = 247.4627) {
  auto lines = test_support::tle_set(test_support::padded_number(number), raan);
  lines.line1.replace(53, 8, bstar);
  lines.line1 = test_support::with_check_digit(lines.line1);
  return name + "\n" + lines.line1 + "\n" + lines.line2 + "\n";
}

struct Stale {
  const char* what;
  const char* bstar;
  double days;  // after the epoch
};
// Radii at those times: 4.2e7 km, 1.7e12 km, and a failure of the model (decayed).
const Stale kStale[] = {
    {"42 million km", "-50000-2", 270},
    {"1.7e12 km", "-50000-2", 1000},
    {"decayed", " 50000-2", 30},
};

tle::TleCatalogue catalogue(const std::string& extra) {
  std::string text;
  for (unsigned i = 0; i < 6; ++i) text += set_text("SAT " + std::to_string(i), 100 + i, "-11606-4", 20.0 + 55.0 * i);
  text += extra;
  auto cat = tle::parse_tle_text(text, "cache", 0);
  EXPECT_TRUE(cat) << (cat ? "" : cat.error());
  return cat ? *cat : tle::TleCatalogue{};
}

double epoch_ms(const tle::TleCatalogue& cat) { return sgp4::epoch_unix_ms(cat.satellites.front().constants.epoch); }

tle::Context clock_at(double t_ms) {
  return tle::Context{[t = std::int64_t(t_ms)] { return t; }, {}};
}

// A geostationary set (mean motion 1.0027 rev/day) beside the low fixture set.
std::string geo_text(const std::string& name, unsigned number) {
  auto lines = test_support::tle_set(test_support::padded_number(number));
  lines.line2.replace(8, 8, "  0.0500");
  lines.line2.replace(26, 7, "0002000");
  lines.line2.replace(52, 11, " 1.00270000");
  lines.line2 = test_support::with_check_digit(lines.line2.substr(0, 68));
  return name + "\n" + lines.line1 + "\n" + lines.line2 + "\n";
}

TEST(OutOfOrbit, StateRuleFollowsTheSetsOwnOrbit) {
  auto cat = tle::parse_tle_text(set_text("LOW", 100, "-11606-4") + geo_text("GEO", 200), "cache", 0);
  ASSERT_TRUE(cat) << cat.error();
  const auto& low = cat->satellites[0];
  const auto& geo = cat->satellites[1];
  ASSERT_EQ(tle::orbit_class(low), tle::OrbitClass::Low);
  ASSERT_EQ(tle::orbit_class(geo), tle::OrbitClass::Deep);
  EXPECT_TRUE(tle::state_in_orbit(low, sgp4::kOk, 6771, 0, 0));
  EXPECT_FALSE(tle::state_in_orbit(low, sgp4::kOk, 0, 0, 24700));  // far beyond a 350 km apogee
  EXPECT_FALSE(tle::state_in_orbit(low, sgp4::kOk, 6400, 0, 0));   // 29 km up: decayed
  EXPECT_FALSE(tle::state_in_orbit(low, sgp4::kOk, NAN, 0, 0));
  EXPECT_FALSE(tle::state_in_orbit(low, sgp4::kDecayed, 6771, 0, 0));
  EXPECT_TRUE(tle::state_in_orbit(geo, sgp4::kOk, 42164, 0, 0));
  EXPECT_FALSE(tle::state_in_orbit(geo, sgp4::kOk, 0, 500001, 0));
}

TEST(OutOfOrbit, AStaleSetGivesNoPassesAndNoMatch) {
  for (const auto& c : kStale) {
    const auto cat = catalogue(set_text("STALE", 900, c.bstar));
    const double t = epoch_ms(cat) + c.days * kDayMs;
    const auto& stale = cat.satellites.back();
    ASSERT_EQ(stale.name, "STALE");
    // Where the model puts it: a position far out, or a failure.
    const auto m = sgp4::minutes_since_epoch(stale.constants.epoch, std::int64_t(t));
    ASSERT_TRUE(m);
    const auto state = sgp4::propagate(stale.constants, *m);
    EXPECT_FALSE(tle::state_in_orbit(stale, state.code, state.value.r[0], state.value.r[1], state.value.r[2])) << c.what;

    // Passes: none from the stale set, which is counted as left out.
    const auto passes = tle::local_passes(cat, 45, 1, 24, clock_at(t));
    EXPECT_EQ(passes.n_sat, 7u);
    for (const auto& p : passes.passes) EXPECT_NE(p.name, "STALE") << c.what;
    EXPECT_GE(lib::passes_json(passes)["sets_left_out"].get<std::size_t>(), 1u) << c.what;

    // Identification: looked for exactly where the model puts it, from a place that sees it.
    bool looked = false;
    for (double lat = -60; lat <= 60 && !looked; lat += 30)
      for (double lon = -180; lon < 180 && !looked; lon += 30) {
        const auto seen = tle::look_angles(stale, t, lat, lon);
        if (!seen || !(seen->elevation_deg > 5)) continue;
        looked = true;
        const auto id = tle::local_identify(cat, lat, lon, t, seen->azimuth_deg, seen->elevation_deg, 6.0, clock_at(t));
        for (const auto& match : id.matches) EXPECT_NE(match.name, "STALE") << c.what << " at " << match.sep_deg;
        EXPECT_GE(id.dropped + id.ages.left_out, 1u) << c.what;
        EXPECT_EQ(id.n_sats, 7u);
      }
    if (state.ok()) {
      EXPECT_TRUE(looked) << c.what;
    }
  }
}

TEST(OutOfOrbit, StatusGivesTheSetsAgeAndHowManyAreDropped) {
  std::string extra;
  for (unsigned i = 0; i < 3; ++i) extra += set_text("FAR " + std::to_string(i), 900 + i, "-50000-2", 10.0 + 100 * i);
  const auto cat = catalogue(extra);
  const double epoch = epoch_ms(cat);
  struct Case {
    double days;
    std::size_t dropped;
    double age_d;
  };
  // Beyond 30 days every low set is left out by its age.
  const Case cases[] = {{0.5, 0, 0.5}, {270, 9, 270.0}, {1000, 9, 1000.0}};
  for (const auto& c : cases) {
    const auto status = lib::tle_status_json(tle::tle_status(&cat, clock_at(epoch + c.days * kDayMs)));
    EXPECT_EQ(status["dropped"], c.dropped) << c.days;
    EXPECT_DOUBLE_EQ(status["sets_age_d"].get<double>(), c.age_d) << c.days;
    EXPECT_EQ(status["n"], 9) << c.days;
  }
  // Before the sets' epoch the age counts the other way: a day ahead is a day old.
  EXPECT_EQ(lib::tle_status_json(tle::tle_status(&cat, clock_at(epoch - kDayMs)))["sets_age_d"], 1.0);
}

// What a window's passes do with a set that leaves its orbit within the window, seen from 45 N
// 120 E. Decayed (a drag term of 0.5: below 80 km less than six hours after its epoch), the
// samples from then on are lost and the passes before stay; a set down from the window's start
// gives none and is counted as dropped. Sent beyond its orbit's reach (a geostationary set with a
// drag term of -1e9, out 30.5 hours after its epoch) the whole set is void: none of its passes,
// not even those before, and counted as dropped; its twin without drag keeps its pass.
TEST(OutOfOrbit, ASetLeavingItsOrbitInTheWindow) {
  auto with_drag = [](std::string text, const char* bstar) {
    const auto l1 = text.find("\n1 ") + 1;
    text.replace(l1 + 53, 8, bstar);
    text.replace(l1, 69, test_support::with_check_digit(text.substr(l1, 68)));
    return text;
  };
  const double epoch = epoch_ms(catalogue(""));
  constexpr double kHourMs = 3600000.0;
  struct Case {
    const char* what;
    std::string set;
    double start_h;         // the window's start, hours after the epoch (24 hours long)
    std::size_t min_passes;  // 0: none at all
    double last_end_h;      // every pass ends before this, hours after the epoch
    bool after_6_h;         // and one ends after 6 hours
    std::size_t dropped;
  } cases[] = {
      {"stays up", set_text("SAT", 900, "-11606-4"), 0, 4, 24.5, true, 0},
      {"decays after 5.7 hours", set_text("SAT", 900, " 50000+0"), 0, 2, 5.7, false, 0},
      {"down from the start", set_text("SAT", 900, " 50000+0"), 12, 0, 0, false, 1},
      {"geostationary, within its reach all window", with_drag(geo_text("SAT", 900), "-99999+9"), 0, 1, 24.5, true, 0},
      {"geostationary, out of its reach at 30.5 hours", with_drag(geo_text("SAT", 900), "-99999+9"), 20, 0, 0, false, 1},
      {"geostationary without drag", with_drag(geo_text("SAT", 900), " 00000-0"), 20, 1, 44.5, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cat = tle::parse_tle_text(c.set, "cache", 0);
    ASSERT_TRUE(cat) << cat.error();
    ASSERT_EQ(cat->satellites.size(), 1u);
    ASSERT_EQ(tle::judge_age(cat->satellites[0], epoch + (c.start_h + 12) * kHourMs), tle::SetAge::Fresh);
    const auto passes = tle::local_passes(*cat, 45, 120, 24, clock_at(epoch + c.start_h * kHourMs));
    EXPECT_EQ(passes.dropped, c.dropped);
    if (c.min_passes == 0) {
      EXPECT_TRUE(passes.passes.empty()) << passes.passes.size();
    }
    EXPECT_GE(passes.passes.size(), c.min_passes);
    bool late = false;
    for (const auto& p : passes.passes) {
      EXPECT_LT(p.pass.end_ms, epoch + c.last_end_h * kHourMs);
      late = late || p.pass.end_ms > epoch + 6 * kHourMs;
    }
    EXPECT_EQ(late, c.after_6_h);
  }
}

}  // namespace

}  // namespace out_of_orbit_test
