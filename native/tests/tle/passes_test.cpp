// Local passes and identification against fixtures computed independently
// (tools/passes_oracle/make_fixtures.py), the pass rules on crafted samples, and the time texts.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "lib/tle_json.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

using nlohmann::json;

// Parsed on the first call and kept for the whole run, so the tests share one read-only object. A
// missing or malformed file makes json::parse throw, and the test that asked for it fails.
const json& fixtures() {
  static const json j = [] {
    std::ifstream in(std::string(HC_TEST_DATA_DIR) + "/tle/passes_fixtures.json");
    return json::parse(in);
  }();
  return j;
}

// A text that does not parse is recorded as a non-fatal failure and an empty catalogue comes back,
// because gtest's fatal assertions cannot be used in a function that returns a value. The fetch
// time comes from the fixtures too, so the age in the replies does not depend on the real clock.
tle::TleCatalogue catalogue(const std::string& key = "tle") {
  auto cat = tle::parse_tle_text(fixtures()[key].get<std::string>(), "cache", fixtures()["fetched_ms"].get<double>());
  EXPECT_TRUE(cat) << (cat ? "" : cat.error());
  return cat ? *cat : tle::TleCatalogue{};
}

// The clock is frozen: each read inside a computation gives the same instant, which the exact
// comparisons below rely on.
tle::Context clock_at(std::int64_t now) { return tle::Context{[now] { return now; }, {}}; }
tle::Context fixture_clock() { return clock_at(fixtures()["now_ms"].get<std::int64_t>()); }

json station(const std::string& name) {
  for (const auto& s : fixtures()["stations"])
    if (s["name"] == name) return s;
  ADD_FAILURE() << "no station " << name;
  return json::object();
}

// The passes and identification replies, as the commands shape them.
// The keys of a reply that the independent fixtures hold: the motion, window and age keys
// that the replies carry besides are checked by tests of their own.
json fixture_keys(json j) {
  // Erasing a key that is absent does nothing, so the same lists serve both kinds of reply. A key
  // newly added to a reply must be named here or put in the fixtures, or the whole-record
  // comparisons fail.
  for (const char* k : {"n_passes", "window_start_utc", "window_end_utc", "sets_age_d", "sets_flagged", "sets_left_out", "sets_old_share",
                        "tle_origin", "motion_tested", "motion_refused"})
    j.erase(k);
  // The contains test matters: on a mutable json, j[list] would insert a null entry under the
  // missing key and the result would no longer equal the fixture.
  for (const char* list : {"passes", "matches"})
    if (j.contains(list))
      for (auto& one : j[list])
        for (const char* k : {"rate_max_deg_s", "rate_min_deg_s", "tle_age_d", "tle_old", "rate_deg_s", "dir_deg"})
          one.erase(k);
  return j;
}

json passes_reply(const tle::TleCatalogue& cat, double lat, double lon, std::uint32_t hours, const tle::Context& ctx) {
  return lib::passes_json(tle::local_passes(cat, lat, lon, hours, ctx));
}
json identify_reply(const tle::TleCatalogue& cat, double lat, double lon, double t_ms, double az, double el, double max_sep,
                    const tle::Context& ctx) {
  return lib::identification_json(tle::local_identify(cat, lat, lon, t_ms, az, el, max_sep, ctx));
}

// The result refers into the catalogue passed in, so that catalogue must outlive it. With no
// record to refer to, an unknown name throws instead of returning a placeholder.
const tle::SatelliteRecord& by_name(const tle::TleCatalogue& cat, const std::string& name) {
  for (const auto& s : cat.satellites)
    if (s.name == name) return s;
  throw std::runtime_error("no satellite " + name);
}

// ---- Against the fixtures ------------------------------------------------------------------

TEST(LookAngles, MatchIndependentGeometryAtInstantsWithMilliseconds) {
  const auto cat = catalogue();
  ASSERT_EQ(cat.satellites.size(), 12u);
  int compared = 0, none = 0;
  for (const auto& a : fixtures()["angles"]) {
    const json st = station(a["station"]);
    const auto got = tle::look_angles(by_name(cat, a["name"]), a["t_ms"].get<double>(), st["lat"], st["lon"]);
    SCOPED_TRACE(a.dump());
    // A null azimuth in the fixtures marks an instant where no position is expected; look_angles
    // must then return nothing rather than some angle.
    if (a["az"].is_null()) {
      EXPECT_FALSE(got.has_value());
      ++none;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(got->azimuth_deg, a["az"].get<double>(), 1e-6);
    EXPECT_NEAR(got->elevation_deg, a["el"].get<double>(), 1e-6);
    EXPECT_NEAR(got->range_km, a["range_km"].get<double>(), 1e-6);
    ++compared;
  }
  // Both counters keep the loop from passing for lack of data: an empty or one-sided fixture list
  // would otherwise satisfy every check above.
  EXPECT_GT(compared, 100);
  EXPECT_GT(none, 0);  // the decaying set
}

TEST(LocalPasses, RecordsForZeroTwelveAndFortyEightHours) {
  const auto cat = catalogue();
  int records = 0;
  for (const auto& p : fixtures()["passes"]) {
    const json st = station(p["station"]);
    const json got = passes_reply(cat, st["lat"], st["lon"], p["hours"].get<std::uint32_t>(), fixture_clock());
    SCOPED_TRACE(std::string(p["station"]) + " " + p["hours"].dump());
    // Angles, times and order are compared exactly as the reply writes them, with no tolerance,
    // since the JSON values are already rounded.
    EXPECT_EQ(fixture_keys(got), p["record"]) << got.dump(1);
    ++records;
  }
  EXPECT_EQ(records, 6);
}

TEST(LocalPasses, OneWorkerAndManyGiveTheSameRecord) {
  const auto cat = catalogue();
  const json st = station("paris");
  json one, many;
  // An arena caps how many threads may work on the parallel loops started inside execute: one
  // here, up to eight on the next line. The two replies are compared whole, without fixture_keys,
  // so the motion and age keys must not depend on the scheduling either.
  tbb::task_arena(1).execute([&] { one = passes_reply(cat, st["lat"], st["lon"], 24, fixture_clock()); });
  tbb::task_arena(8).execute([&] { many = passes_reply(cat, st["lat"], st["lon"], 24, fixture_clock()); });
  EXPECT_GT(one["passes"].size(), 10u);
  EXPECT_EQ(one, many);
}

TEST(LocalIdentify, NextToASatelliteNothingNearAndNineWithinSix) {
  const auto main_cat = catalogue();
  const auto cluster = catalogue("cluster_tle");
  ASSERT_EQ(cluster.satellites.size(), 10u);
  for (const auto& c : fixtures()["identify"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    const json st = station(c["station"]);
    // Cases without a "catalogue" key get the empty default and so use the main catalogue.
    const auto& cat = c.value("catalogue", "") == "cluster" ? cluster : main_cat;
    const json got = identify_reply(cat, st["lat"], st["lon"], c["t_ms"].get<double>(), c["az"], c["el"], 6.0,
                                         fixture_clock());
    EXPECT_EQ(fixture_keys(got), c["record"]) << got.dump(1);
  }
}

// ---- The window and the pass rules -----------------------------------------------------------

TEST(LocalPasses, WindowOfHours) {
  struct Case {
    std::uint32_t hours;
    std::size_t samples;
    double last_offset_s;  // end_utc of the always-up satellite, seconds after now (whole)
  };
  // Samples are 30 s apart and number hours * 120 + 2, with hours held between 1 and 24. One hour
  // gives 122 samples, the last at 121 * 30 = 3630 s; 0 is taken as 1. Likewise 48 is taken as 24,
  // which gives 2882 samples and 2881 * 30 = 86430 s.
  const Case cases[] = {{0, 122, 3630}, {1, 122, 3630}, {12, 1442, 43230}, {24, 2882, 86430}, {48, 2882, 86430}};
  const auto cat = catalogue();
  const json st = station("paris");
  const std::int64_t now = fixtures()["now_ms"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(tle::pass_sample_count(c.hours), c.samples);
    const json rec = passes_reply(cat, st["lat"], st["lon"], c.hours, fixture_clock());
    bool seen = false;
    for (const auto& p : rec["passes"])
      if (p["name"] == "GEO ABOVE") {
        // This satellite is up at every sample, so its pass has neither a rise nor a set inside
        // the window: it must start at the first sample and be closed at the last one.
        seen = true;
        EXPECT_EQ(p["start_utc"], tle::format_utc_iso(double(now)));
        EXPECT_EQ(p["end_utc"], tle::format_utc_iso(double(now) + c.last_offset_s * 1000));
      }
    EXPECT_TRUE(seen);
    EXPECT_EQ(rec["n_sat"], 12);
  }
}

std::optional<tle::LookAngles> up(double el, double az = 100) { return tle::LookAngles{az, el, 500}; }

TEST(ScanPasses, PassRules) {
  const std::optional<tle::LookAngles> fail;
  struct Case {
    const char* what;
    std::vector<std::optional<tle::LookAngles>> samples;
    std::vector<std::array<int, 3>> passes;  // start, culmination, end sample indices
    std::vector<double> az_max = {};
  };
  // Indices count samples. In the second case the lone 12 at index 1 would start and end at the
  // same sample, so it is dropped, while 30 and 31 make a pass from 3 to 4. In the fifth, the
  // failure at 2 leaves the pass open, the 2 degrees at 3 closes it, and its end stays at 1, the
  // last sample seen up; the 11 at index 4 is again a lone sample.
  const Case cases[] = {
      {"up at the first and the last sample", {up(12), up(15), up(11)}, {{0, 1, 2}}},
      {"one sample is not listed", {up(5), up(12), up(5), up(30), up(31), up(5)}, {{3, 4, 4}}},
      {"equal maxima keep the earlier", {up(5), up(20, 10), up(25, 20), up(25, 30), up(12, 40), up(3)}, {{1, 2, 4}}, {20}},
      {"a failure mid-pass does not split it", {up(5), up(20), fail, fail, up(22), up(5)}, {{1, 4, 4}}},
      {"a failure does not close nor extend", {up(20), up(21), fail, up(2), up(11), fail}, {{0, 1, 1}}},
      {"exactly 10 is up", {up(10), up(10), up(9.999999)}, {{0, 0, 1}}},
      {"two passes of one satellite", {up(11), up(12), up(1), up(14), up(13)}, {{0, 1, 1}, {3, 3, 4}}},
      {"nothing up", {up(1), fail, up(9)}, {}},
  };
  // The 123 ms are deliberate in effect: pass times must carry the exact start of the window, not
  // its whole second.
  const double now = 1'740'852'420'123.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = tle::scan_passes(c.samples, now);
    ASSERT_EQ(got.size(), c.passes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_ms, now + c.passes[i][0] * 30000.0);
      EXPECT_EQ(got[i].culmination_ms, now + c.passes[i][1] * 30000.0);
      EXPECT_EQ(got[i].end_ms, now + c.passes[i][2] * 30000.0);
      EXPECT_EQ(got[i].max_el, c.samples[c.passes[i][1]]->elevation_deg);
      EXPECT_EQ(got[i].az_end, c.samples[c.passes[i][2]]->azimuth_deg);
    }
    // Only the case of equal maxima sets this. Samples 2 and 3 both reach 25 degrees, at azimuths
    // 20 and 30, and the strict comparison must leave 20.
    if (!c.az_max.empty()) {
      EXPECT_EQ(got[0].az_max, c.az_max[0]);
    }
  }
}

TEST(PassToJson, RoundsHalfAwayFromZeroAndWritesWholeSeconds) {
  // The halves tell the rounding apart: 0.5, 10.5 and 1234.5 become 1, 11 and 1235, where rounding
  // to even would give 0, 10 and 1234. An azimuth of 359.5 becomes 360 and is not wrapped to 0.
  // Times go the other way: 999 ms are dropped, so the start stays at second 20.
  tle::Pass p{1'700'000'000'999.0, 1'700'000'030'999.0, 1'700'000'060'000.0, 0.5, 359.5, 2.4999, 10.5, 1234.5};
  const json j = lib::pass_to_json(p, "X");
  // The single pass is wrapped in a "passes" list because fixture_keys strips the motion and age
  // keys only inside the lists it knows.
  EXPECT_EQ(fixture_keys(json{{"passes", {j}}})["passes"][0], json::parse(R"({"name":"X","start_utc":"2023-11-14T22:13:20+00:00",
      "culmination_utc":"2023-11-14T22:13:50+00:00","end_utc":"2023-11-14T22:14:20+00:00",
      "az_start":1,"az_max":360,"az_end":2,"max_el":11,"range_km":1235})"));
  // The comparison above cannot see this, since nlohmann json holds 1 and 1.0 to be equal.
  EXPECT_TRUE(j["az_start"].is_number_integer());
}

TEST(LocalPasses, SameSecondStartsKeepCatalogueOrder) {
  // The same orbit under three numbers and names: every pass starts at the same second.
  // Names in an order that differs from the alphabet; the catalogue order must hold.
  const auto cat0 = catalogue();
  tle::TleCatalogue cat = cat0;
  cat.satellites.clear();
  // The records differ in name alone, so nothing but their place in the catalogue can decide the
  // order of their passes.
  for (const char* name : {"ZULU", "ALPHA", "MIKE"}) {
    auto s = by_name(cat0, "STATION A");
    s.name = name;
    cat.satellites.push_back(s);
  }
  const json st = station("paris");
  const json rec = passes_reply(cat, st["lat"], st["lon"], 24, fixture_clock());
  ASSERT_GE(rec["passes"].size(), 6u);
  ASSERT_EQ(rec["passes"].size() % 3, 0u);
  // Each start time is shared by the three copies, so the sorted list comes in groups of three. An
  // unstable sort, or one that also compared names, would break the order within a group.
  for (std::size_t i = 0; i < rec["passes"].size(); i += 3) {
    EXPECT_EQ(rec["passes"][i]["name"], "ZULU");
    EXPECT_EQ(rec["passes"][i + 1]["name"], "ALPHA");
    EXPECT_EQ(rec["passes"][i + 2]["name"], "MIKE");
    EXPECT_EQ(rec["passes"][i]["start_utc"], rec["passes"][i + 2]["start_utc"]);
  }
}

TEST(LocalPasses, EmptyCatalogueAndAgeOfTheCatalogue) {
  tle::TleCatalogue empty;
  // NaN stands for a fetch time that is not known; the age must then be written as 0 and not as
  // NaN, which JSON cannot hold.
  empty.fetched_unix_ms = std::numeric_limits<double>::quiet_NaN();
  const json rec = passes_reply(empty, 0, 0, 3, clock_at(1000));
  EXPECT_EQ(rec["passes"], json::array());
  EXPECT_EQ(rec["n_sat"], 0);
  EXPECT_EQ(rec["tle_age_h"], 0.0);
  EXPECT_EQ(rec["source"], "local");
  EXPECT_EQ(rec["note"], lib::kPassesNote);
  struct Age {
    std::int64_t now;
    double fetched, hours;
  };
  // Ages are rounded to a tenth of an hour: 180,000 ms is 0.05 h and goes up to 0.1, one
  // millisecond less goes down to 0. A fetch later than the clock gives 0, not a negative age.
  const Age ages[] = {{3'600'000, 0, 1.0},   {180'000, 0, 0.1},  {179'999, 0, 0.0}, {0, 3'600'000, 0.0},
                      {5'400'000, 0, 1.5},   {0, std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const auto& a : ages) EXPECT_DOUBLE_EQ(tle::tle_age_hours(a.now, a.fetched), a.hours) << a.now;
}

// ---- Identification rules -------------------------------------------------------------------

TEST(Identify, SeparationAndHorizonRules) {
  // The azimuth difference takes the short way round: from 359 to 1 is 2 degrees, not 358, and
  // with 1 degree of elevation this gives sqrt(4 + 1).
  EXPECT_NEAR(tle::sky_separation(359, 30, 1, 31), std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(tle::sky_separation(1, 30, 359, 31), std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(tle::sky_separation(0, 80, 180, 80), 180, 1e-12);  // no cos(elevation)
  struct Case {
    const char* what;
    tle::LookAngles seen;
    double az, el;
    std::optional<double> sep;
  };
  // The limit is inclusive, so 16 - 10 = 6 matches and 6.01 does not. The horizon is tested apart
  // from the separation: at -0.1 the satellite lies exactly on the direction asked and is still
  // refused.
  const Case cases[] = {
      {"across north", {1, 31, 812.4}, 359, 30, 2.24},
      {"at 0 degrees can match", {10, 0.0, 2000}, 10, 1, 1.0},
      {"at -0.1 never", {10, -0.1, 2000}, 10, -0.1, std::nullopt},
      {"beyond max_sep", {10, 20, 2000}, 16.01, 20, std::nullopt},
      {"at max_sep", {10, 20, 2000}, 16, 20, 6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = tle::identify_match("S", c.seen, c.az, c.el, 6.0);
    ASSERT_EQ(m.has_value(), c.sep.has_value());
    if (!m) continue;
    EXPECT_EQ(lib::identify_match_json(*m)["sep_deg"], *c.sep);
  }
  // The azimuths differ by 2.04999 and the elevations by 1.25, a separation of about 2.401,
  // written 2.4. The other values show the decimals kept: 1.04999 gives 1.0, 31.25 gives 31.3 and
  // 812.5 gives 813.
  const auto m = tle::identify_match("S", {1.04999, 31.25, 812.5}, 359, 30, 6.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(fixture_keys(json{{"matches", {lib::identify_match_json(*m)}}})["matches"][0],
            json::parse(R"({"name":"S","sep_deg":2.4,"sat_az":1.0,"sat_el":31.3,"range_km":813})"));
}

TEST(LocalIdentify, KeepsTheEightClosestAndCountsTheWholeCatalogue) {
  for (const auto& c : fixtures()["identify"]) {
    if (c.value("catalogue", "") != "cluster") continue;
    const auto cat = catalogue("cluster_tle");
    const json st = station(c["station"]);
    const json got = identify_reply(cat, st["lat"], st["lon"], c["t_ms"].get<double>(), c["az"], c["el"], 6.0,
                                         fixture_clock());
    EXPECT_EQ(got["matches"].size(), 8u);
    EXPECT_EQ(got["n_sats"], 10);
    // Neighbours may be equal, since the separations read here are already rounded.
    for (std::size_t i = 1; i < got["matches"].size(); ++i)
      EXPECT_LE(got["matches"][i - 1]["sep_deg"].get<double>(), got["matches"][i]["sep_deg"].get<double>());
    // No two directions above the horizon are 400 apart in this measure, so the radius excludes
    // nothing and the limit of eight alone cuts the list.
    const json wide = identify_reply(cat, st["lat"], st["lon"], c["t_ms"].get<double>(), c["az"], c["el"], 400.0,
                                          fixture_clock());
    EXPECT_EQ(wide["matches"].size(), 8u);
    // One cluster case is enough; the failure after the loop is reached only when the fixtures
    // hold none.
    return;
  }
  FAIL() << "no cluster case in the fixtures";
}

// Resonant deep-space sets (geostationary, and 12-hour orbits of e = 0.7) among near-Earth
// ones. Identifications that carry the lanes and the resonance integration from call to call,
// at far dates, forwards, backwards and across the epoch, and after the catalogue changed,
// find exactly what identifications made afresh find, bit for bit.
TEST(LocalIdentify, CarriedFromCallToCallAsFreshBitForBit) {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    auto s = test_support::tle_set(test_support::padded_number(30000u + static_cast<unsigned>(i)), (i * 37) % 360 + 0.25,
                                   (i * 53) % 360 + 0.5);
    // Of the 60 sets, 20 stay near-Earth, 20 become geostationary and 20 take the 12-hour orbit.
    // The replacements keep the exact width of each field, as the format is read by column, and
    // the check digit is computed again because the digits before it changed.
    if (i % 3 != 2) {
      const bool geo = i % 2 == 0;
      s.line2.replace(8, 8, geo ? "  0.0500" : " 63.4000");
      s.line2.replace(26, 7, geo ? "0002000" : "7000000");
      s.line2.replace(52, 11, geo ? " 1.00270000" : " 2.00600000");
      s.line2 = test_support::with_check_digit(s.line2.substr(0, 68));
    }
    text += "SAT " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  constexpr double kEpochMs = 1'221'955'923'104.0, kDay = 86'400'000.0;
  auto carried = tle::parse_tle_text(text, "cache", kEpochMs);
  ASSERT_TRUE(carried) << carried.error();
  const auto ctx = clock_at(std::int64_t(kEpochMs));
  // Offsets in days from the sets' epoch, in an order that matters: a tiny step, the same instant
  // twice, a jump back, then dates on both sides of the epoch. Sorting them would leave only
  // forward steps to test.
  const double days[] = {270, 270.01, 273.5, 273.5, 120, 275, -3, -40, -2, 300, 299.9};
  std::size_t matched = 0;
  for (int round = 0; round < 2; ++round) {
    // Removing index 7 shifts every later satellite down by one, so state carried by position from
    // the first round would be applied to the wrong sets.
    if (round == 1) {
      // Another catalogue in the same object: one set fewer.
      carried->satellites.erase(carried->satellites.begin() + 7);
    }
    tle::TleCatalogue fresh = *carried;
    for (double d : days)
      for (double az = 0; az < 360; az += 45)
        for (double el : {10.0, 40.0}) {
          // Cleared before each call, so this side starts without any state, while the other
          // catalogue keeps what its earlier calls left.
          fresh.identify_carry = nullptr;
          const auto a = tle::local_identify(*carried, 48.8, 2.35, kEpochMs + d * kDay, az, el, 60.0, ctx);
          const auto b = tle::local_identify(fresh, 48.8, 2.35, kEpochMs + d * kDay, az, el, 60.0, ctx);
          ASSERT_EQ(a.matches.size(), b.matches.size()) << d;
          for (std::size_t k = 0; k < a.matches.size(); ++k) {
            EXPECT_EQ(a.matches[k].name, b.matches[k].name) << d;
            // Exact equality of doubles is meant: a tolerance would hide a resonance integration
            // that took different steps to reach the same date.
            EXPECT_EQ(a.matches[k].seen.azimuth_deg, b.matches[k].seen.azimuth_deg) << d << " " << a.matches[k].name;
            EXPECT_EQ(a.matches[k].seen.elevation_deg, b.matches[k].seen.elevation_deg) << d;
            EXPECT_EQ(a.matches[k].seen.range_km, b.matches[k].seen.range_km) << d;
          }
          matched += a.matches.size();
        }
  }
  EXPECT_GT(matched, 200u);  // the comparison saw many satellites
}

// ---- Time texts -------------------------------------------------------------------------------

TEST(FormatUtcIso, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double t;
    const char* text;
  };
  // Milliseconds are floored to the second, also before 1970: -1 belongs to 23:59:59 of the day
  // before, where truncation would give 00:00:00. Values that are not finite or are far out of
  // range fall back to the text of instant 0, and the last row is the final millisecond of year
  // 9999.
  const Case cases[] = {
      {1'700'000'000'999.0, "2023-11-14T22:13:20+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {-86'400'000.5, "1969-12-30T23:59:59+00:00"},
      {std::numeric_limits<double>::quiet_NaN(), "1970-01-01T00:00:00+00:00"},
      {1e300, "1970-01-01T00:00:00+00:00"},
      {-1e300, "1970-01-01T00:00:00+00:00"},
      {inf, "1970-01-01T00:00:00+00:00"},
      {253'402'300'799'999.0, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tle::format_utc_iso(c.t), c.text) << c.t;
  for (const auto& f : fixtures()["format_utc_iso"])
    EXPECT_EQ(tle::format_utc_iso(f["t_ms"].get<double>()), f["text"].get<std::string>()) << f.dump();
}

TEST(ParseIsoTime, ReadsTheOffsetsAndFractions) {
  const double base = 1'740'863'109'000.0;  // 2025-03-01T21:05:09Z
  struct Case {
    const char* text;
    double ms;
  };
  // A positive offset means local time is ahead of UTC, so it is subtracted. Digits past the
  // millisecond are cut, not rounded: .2509999 gives 250, not 251.
  const Case cases[] = {
      {"2025-03-01T21:05:09Z", base},
      {"2025-03-01T21:05:09+01:00", base - 3'600'000},
      {"2025-03-01T21:05:09-05:00", base + 5 * 3'600'000.0},
      {"2025-03-01T21:05:09", base},
      {"2025-03-01 21:05:09Z", base},
      {"2025-03-01T21:05:09.250Z", base + 250},
      {"2025-03-01T21:05:09.2509999Z", base + 250},
      {"  2025-03-01T21:05:09ZZ \n", base},
      {"2025-03-01 21:05:09", base},
      {"2025-03-01T21:05:09.250", base + 250},  // no offset: UTC
      {"2025-3-1T21:05:09", base},  // the plain reader is lenient on single digits
  };
  for (const auto& c : cases) {
    const auto got = tle::parse_iso_time(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.ms) << c.text;
  }
  for (const auto& f : fixtures()["parse_iso_time"]) {
    const auto got = tle::parse_iso_time(f["text"].get<std::string>());
    ASSERT_TRUE(got) << f.dump();
    EXPECT_EQ(*got, f["ms"].get<double>()) << f.dump();
  }
}

TEST(ParseIsoTime, FailsWithTheReadersText) {
  for (const char* text : {"2025-03-01T21:05", "2025-03-01", "", "hier soir", "2025-02-30T25:00:00Z",
                           "2025-03-01T21:05:09+0100x"}) {
    const auto got = tle::parse_iso_time(text);
    // The message may read *got because gtest evaluates it only when the assertion fails, that is,
    // when a value is present.
    ASSERT_FALSE(got) << text << " read as " << *got;
    // rfind with position 0 looks only at the start of the text, so this checks a prefix. The size
    // check that follows requires the reader's own detail after it.
    EXPECT_EQ(got.error().rfind("horodatage ISO : ", 0), 0u) << got.error();
    EXPECT_GT(got.error().size(), std::string("horodatage ISO : ").size()) << text;
  }
}

}  // namespace
