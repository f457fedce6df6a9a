// The passes reply is bounded in count and in bytes, yet covers its whole window: each quarter of
// an hour keeps its highest passes first, and the note says how many were left out. A catalogue
// of many sets over a day, and lists made to reach each bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "lib/tle_json.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

using nlohmann::json;

tle::PassList synthetic(std::size_t n, std::size_t name_bytes) {
  tle::PassList list;
  list.n_sat = n;
  list.window_start_ms = 1.7e12;
  list.window_end_ms = 1.7e12 + double(n) * 1000;
  for (std::size_t i = 0; i < n; ++i) {
    tle::Pass p;
    p.start_ms = 1.7e12 + double(i) * 1000;
    p.culmination_ms = p.start_ms + 60000;
    p.end_ms = p.start_ms + 120000;
    p.max_el = 10 + double((i * 37) % 80);
    p.range_km = 800;
    list.passes.push_back({std::to_string(i) + std::string(name_bytes, 'n'), p});
  }
  return list;
}

// The span of the window a pass starts in.
std::int64_t span_of(const tle::PassList& list, const tle::Pass& p) {
  return std::int64_t(std::floor((p.start_ms - list.window_start_ms) / lib::kPassesSpanMs));
}

void expect_cut(const tle::PassList& list, const json& rec, const char* what) {
  const auto& passes = rec["passes"];
  ASSERT_LT(passes.size(), list.passes.size()) << what;
  EXPECT_LE(passes.size(), lib::kMaxPassesListed) << what;
  EXPECT_LE(passes.dump().size(), lib::kMaxPassesBytes + 2) << what;
  // The listed passes are passes of the list, in its order.
  std::size_t at = 0;
  std::map<std::int64_t, double> highest_listed, highest;
  for (const auto& p : list.passes) {
    const auto s = span_of(list, p.pass);
    highest[s] = std::max(highest[s], p.pass.max_el);
  }
  for (const auto& shown : passes) {
    while (at < list.passes.size() && lib::pass_to_json(list.passes[at].pass, list.passes[at].name) != shown) ++at;
    ASSERT_LT(at, list.passes.size()) << what << ": a pass out of order or not in the list";
    const auto s = span_of(list, list.passes[at].pass);
    highest_listed[s] = std::max(highest_listed[s], list.passes[at].pass.max_el);
  }
  // Every span with passes keeps its highest one: the list reaches the end of the window.
  for (const auto& [s, el] : highest) EXPECT_EQ(highest_listed[s], el) << what << " span " << s;
  EXPECT_EQ(rec["truncated"], true) << what;
  EXPECT_EQ(rec["n_passes"], list.passes.size()) << what;
  EXPECT_EQ(rec["note"], std::string(lib::kPassesNote) + " Liste réduite : " + std::to_string(passes.size()) +
                             " passages sur " + std::to_string(list.passes.size()) +
                             ", les plus hauts de chaque quart d'heure de la fenêtre ; " +
                             std::to_string(list.passes.size() - passes.size()) + " écartés.")
      << what;
  EXPECT_EQ(rec["n_sat"], list.n_sat) << what;
}

TEST(PassesReply, BoundedInCountAndInBytes) {
  struct Case {
    const char* what;
    std::size_t passes, name_bytes;
    bool cut;
  };
  const Case cases[] = {
      {"under both bounds", 40, 10, false},
      {"exactly the count", lib::kMaxPassesListed, 10, false},
      {"one beyond the count", lib::kMaxPassesListed + 1, 10, true},
      {"many short", 50000, 4, true},
      {"few but long names", 900, 4000, true},
  };
  for (const auto& c : cases) {
    const auto list = synthetic(c.passes, c.name_bytes);
    const json rec = lib::passes_json(list);
    if (!c.cut) {
      EXPECT_EQ(rec["passes"].size(), c.passes) << c.what;
      EXPECT_EQ(rec["note"], lib::kPassesNote) << c.what;
      EXPECT_FALSE(rec.contains("truncated")) << c.what;
      continue;
    }
    expect_cut(list, rec, c.what);
  }
}

TEST(PassesReply, ManySetsOverADay) {
  std::string text;
  for (unsigned i = 0; i < 3000; ++i) {
    const auto s = test_support::tle_set(test_support::padded_number(10000 + i), std::fmod(i * 7.3, 360.0),
                                         std::fmod(i * 13.7, 360.0));
    text += "SAT " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  auto cat = tle::parse_tle_text(text, "cache", 0);
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_EQ(cat->satellites.size(), 3000u);
  const double epoch = sgp4::epoch_unix_ms(cat->satellites.front().constants.epoch);
  const tle::Context ctx{[t = std::int64_t(epoch)] { return t; }, {}};
  const auto list = tle::local_passes(*cat, 45, 1, 24, ctx);
  ASSERT_GT(list.passes.size(), lib::kMaxPassesListed);
  const json rec = lib::passes_json(list);
  expect_cut(list, rec, "3000 sets");
  EXPECT_EQ(rec["passes"].size(), lib::kMaxPassesListed);
  // The 24 hours asked, listed to their end: the last pass listed starts in the last hour.
  EXPECT_EQ(rec["window_start_utc"], tle::format_utc_iso(epoch));
  EXPECT_EQ(rec["window_end_utc"], tle::format_utc_iso(epoch + 24 * 3600000.0 + 30000));
  const double last = *tle::parse_iso_time(rec["passes"].back()["start_utc"].get<std::string>());
  const double first = *tle::parse_iso_time(rec["passes"].front()["start_utc"].get<std::string>());
  EXPECT_GT(last, epoch + 23 * 3600000.0);
  EXPECT_LT(first, epoch + 3600000.0);
  std::size_t whole = 0;
  for (const auto& p : list.passes) whole += lib::pass_to_json(p.pass, p.name).dump().size() + 1;
  std::printf("3000 sets, 24 h: %zu passes (%zu bytes), reply %zu bytes\n", list.passes.size(), whole, rec.dump().size());
}

}  // namespace
