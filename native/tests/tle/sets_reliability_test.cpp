// The catalogue under a failing or slow service and against the user's own files: one download
// shared by concurrent loads and a delay after a failure, an import that stays the user's, a
// refresh judged against what it replaces and a note that names its cause, the newest epoch of
// a number, the refused sets counted, and still objects that agree in their motion.
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "tle_home.hpp"

namespace tle_test {
namespace {

using test_support::reply;

// A set patterned on the published ISS one with its epoch field (columns 19-32) replaced:
// `epoch` as "YYDDD.DDDDDDDD".
std::string set_at_epoch(const std::string& name, std::string_view number, std::string_view epoch) {
  auto s = test_support::tle_set(number);
  s.line1.replace(18, 14, epoch);
  return name + "\n" + test_support::with_check_digit(s.line1.substr(0, 68)) + "\n" + s.line2 + "\n";
}

std::string sets(unsigned n, unsigned first = 10000) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += test_support::named_set("SAT " + std::to_string(i), test_support::padded_number(first + i));
  return out;
}

std::size_t count_of(const std::vector<std::string>& targets, const char* path) {
  return std::size_t(std::count(targets.begin(), targets.end(), std::string(path)));
}

// After a failed download the loads that do not force answer from the old cache, or fail with
// the same text, without asking the service again; a forced load asks again.
TEST_F(TleHome, AFailedServiceIsNotAskedAgainByEveryLoad) {
  for (int i = 0; i < 4; ++i) serve(i, test_support::dropped());
  put_cache(20.0, visual_file());
  auto first = tle::load_catalogue(false, ctx());
  ASSERT_TRUE(first) << first.error();
  const std::size_t asked_once = asked().size();
  EXPECT_EQ(asked_once, 4u);
  EXPECT_EQ(first->refresh_failure, tle::RefreshFailure::Unreachable);
  for (int k = 0; k < 5; ++k) {
    auto again = tle::load_catalogue(false, ctx());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->source, first->source) << "the same stale answer, with the same cause";
    EXPECT_EQ(again->satellites.size(), 1u);
  }
  EXPECT_EQ(asked().size(), asked_once) << "no request within the delay";
  auto forced = tle::load_catalogue(true, ctx());
  ASSERT_TRUE(forced);
  EXPECT_EQ(asked().size(), 2 * asked_once) << "the user's refresh asks again";

  // Without a cache the failure itself is repeated at once.
  std::error_code ec;
  fs::remove(cache(), ec);
  tle::forget_download_attempts();
  auto none = tle::load_catalogue(false, ctx());
  ASSERT_FALSE(none);
  const std::size_t before = asked().size();
  auto none_again = tle::load_catalogue(false, ctx());
  ASSERT_FALSE(none_again);
  EXPECT_EQ(none_again.error(), none.error());
  EXPECT_EQ(asked().size(), before);
}

// Loads that come while a download runs share it: forced ones wait for its outcome, ones that
// hold a catalogue answer from it at once and say why it is stale.
TEST_F(TleHome, ConcurrentLoadsShareOneDownload) {
  serve(0, test_support::delayed(std::chrono::milliseconds(1500), visual_group()));
  serve(1, reply(200, stations_group()));
  put_cache(20.0, visual_file());
  auto leader = std::async(std::launch::async, [&] { return tle::load_catalogue(true, ctx()); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (asked().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(asked().empty());
  auto follower = std::async(std::launch::async, [&] { return tle::load_catalogue(true, ctx()); });
  auto cached = tle::load_catalogue(false, ctx());
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->source, "cache-stale (téléchargement en cours)");
  EXPECT_EQ(cached->refresh_failure, tle::RefreshFailure::InFlight);
  EXPECT_EQ(leader.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered while the download ran";
  auto a = leader.get();
  auto b = follower.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->source, "celestrak");
  EXPECT_EQ(b->source, "celestrak");
  EXPECT_EQ(a->satellites.size(), 2u);
  EXPECT_EQ(count_of(asked(), backend::kElementSetPaths[0]), 1u) << "one download for both refreshes";
}

// An import stays the catalogue whatever its age until the user refreshes; the refresh then
// replaces it whatever the number of sets, since it is not a download to compare with.
TEST_F(TleHome, AnImportStaysTheUsersUntilTheyRefresh) {
  serve_all(visual_group(), stations_group(), visual_file(), stations_file());
  const fs::path file = root_ / "in" / "mine.tle";
  write_file(file, sets(40));
  ASSERT_TRUE(tle::import_tle_file(file, ctx()));
  for (const double hours : {17.0, 19.0, 24.0 * 40}) {
    auto later = tle::load_catalogue(false, ctx(kNow + std::int64_t(hours * kHour)));
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->source, "cache") << hours;
    EXPECT_EQ(later->origin, "import") << hours;
    EXPECT_EQ(later->satellites.size(), 40u) << hours;
  }
  EXPECT_TRUE(asked().empty()) << "an import is never replaced by a load nobody asked for";
  auto refreshed = tle::load_catalogue(true, ctx(kNow + std::int64_t(19 * kHour)));
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->source, "celestrak") << "2 sets replace an import of 40 when the user refreshes";
  EXPECT_EQ(refreshed->satellites.size(), 2u);
}

// A refresh that brings nothing says why, each cause its own note; the cut-short download is
// still judged against a download.
TEST_F(TleHome, TheRefreshNoteNamesItsCause) {
  struct Case {
    const char* what;
    std::vector<test_support::FakeRoute> routes;
    tle::RefreshFailure failure;
    const char* key;
    const char* note;
  };
  const Case cases[] = {
      {"no answer", {test_support::dropped(), test_support::dropped(), test_support::dropped(), test_support::dropped()},
       tle::RefreshFailure::Unreachable, "unreachable", lib::kRefreshKeptCache},
      {"an error status", {reply(503, ""), reply(503, ""), reply(503, ""), reply(503, "")}, tle::RefreshFailure::Refused,
       "refused", lib::kRefreshRefusedKeptCache},
      {"an answer without sets", {reply(200, "maintenance"), reply(200, "x"), reply(200, "y"), reply(200, "z")},
       tle::RefreshFailure::Garbage, "garbage", lib::kRefreshGarbageKeptCache},
      {"sets that do not read", {reply(200, "1 2 3\n2 4 5\n"), reply(404, ""), reply(404, ""), reply(404, "")},
       tle::RefreshFailure::Garbage, "garbage", lib::kRefreshGarbageKeptCache},
      {"far fewer sets than the download it replaces", {reply(200, visual_group()), reply(404, ""), reply(404, ""), reply(404, "")},
       tle::RefreshFailure::Incomplete, "incomplete", lib::kRefreshIncompleteKeptCache},
  };
  for (const auto& c : cases) {
    tle::forget_download_attempts();
    for (int i = 0; i < 4; ++i) serve(i, c.routes[std::size_t(i)]);
    put_cache(2.0, sets(30));
    auto cat = tle::load_catalogue(true, ctx(kNow, 500));
    ASSERT_TRUE(cat) << c.what << ": " << cat.error();
    EXPECT_EQ(cat->refresh_failure, c.failure) << c.what;
    const auto out = lib::refresh_json(tle::tle_status(&*cat, ctx()));
    EXPECT_EQ(out["downloaded"], false) << c.what;
    EXPECT_EQ(out["refresh_failure"], c.key) << c.what;
    EXPECT_EQ(out["note"], std::string(c.note) + " (cache de 2.0 h)") << c.what;
    EXPECT_EQ(out["n"], 30) << c.what;
  }
}

// The newest epoch of a number wins, in the place of its first set; equal epochs keep the first.
TEST(TleSets, TheNewestEpochOfANumberWins) {
  const std::string old_iss = set_at_epoch("ISS OLD", "25544", "25100.50000000");
  const std::string new_iss = set_at_epoch("ISS NEW", "25544", "25165.25000000");
  const std::string other = test_support::named_set("OTHER", "11111");
  for (const auto& [text, names] :
       {std::pair{old_iss + other + new_iss, std::vector<std::string>{"ISS NEW", "OTHER"}},
        std::pair{new_iss + other + old_iss, std::vector<std::string>{"ISS NEW", "OTHER"}},
        std::pair{new_iss + set_at_epoch("ISS SAME", "25544", "25165.25000000") + other, std::vector<std::string>{"ISS NEW", "OTHER"}}}) {
    auto cat = tle::parse_tle_text(text, "import", 0);
    ASSERT_TRUE(cat) << cat.error();
    std::vector<std::string> got;
    for (const auto& s : cat->satellites) got.push_back(s.name);
    EXPECT_EQ(got, names);
    EXPECT_EQ(cat->duplicates, 1u);
    // At the fresh set's epoch the satellite is fresh, not left out by the old one's age.
    const double at = sgp4::epoch_unix_ms(cat->satellites[0].constants.epoch);
    EXPECT_EQ(tle::judge_age(cat->satellites[0], at + 3600000.0), tle::SetAge::Fresh);
    EXPECT_EQ(tle::age_summary(*cat, at).left_out, 1u) << "OTHER's 2008 set alone";
  }
}

// Sets the reader refuses are counted, and the import's reply says how many.
TEST_F(TleHome, RefusedSetsAreCountedInTheReply) {
  std::string text = sets(10);
  for (unsigned i = 0; i < 5; ++i) {
    auto s = test_support::tle_set(test_support::padded_number(20000 + i));
    if (i % 2 == 0) s.line1.back() = s.line1.back() == '9' ? '0' : char(s.line1.back() + 1);  // check digit
    else s.line2 = (s.line2.substr(0, 10) + " " + s.line2.substr(10)).substr(0, 69);  // columns shifted by one
    text += "BAD " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  const fs::path file = root_ / "in" / "mixed.txt";
  write_file(file, text);
  auto cat = tle::import_tle_file(file, ctx());
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->satellites.size(), 10u);
  EXPECT_EQ(cat->refused, 5u);
  const auto status = status_of(&*cat, ctx());
  EXPECT_EQ(status["n"], 10);
  EXPECT_EQ(status["refused"], 5);
  // Read back from the cache the count is the same.
  auto again = tle::load_catalogue(false, ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(status_of(&*again, ctx())["refused"], 5);
}

// Still objects agree: a geostationary satellite's 1e-5 deg/s and a sighting's 0 or 0.002 deg/s,
// in any direction; a real motion is still told from them.
TEST(SkyMotion, StillObjectsAgreeBelowTheFloor) {
  const tle::SkyMotion geo{1e-5, 37};
  struct Case {
    tle::SkyMotion seen;
    bool agrees;
  };
  const Case cases[] = {{{0.0, std::nan("")}, true}, {{0.0, 200}, true}, {{0.002, 250}, true}, {{1e-5, 37}, true},
                        {{0.01, 37}, false},         {{2.3, 37}, false}, {{-1, 37}, false},    {{std::nan(""), 37}, false}};
  for (const auto& c : cases) EXPECT_EQ(tle::motion_agrees(c.seen, geo), c.agrees) << c.seen.rate_deg_s;
  EXPECT_TRUE(tle::motion_agrees({0.0, 0}, {0.0, 0}));
}

// A link planted at ~/.halvorn (to a folder outside HOME) is not followed: the cache is not
// written through it, neither by a download nor by an import.
TEST_F(TleHome, TheCacheIsNotWrittenThroughALinkAtItsFolder) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root_ / ".halvorn");
  auto written = tle::write_tle_cache(visual_group(), backend::kElementSetPaths[0], ctx());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("dossier cache : ", 0), 0u) << written.error();
  const fs::path file = root_ / "in" / "mine.tle";
  write_file(file, sets(3));
  EXPECT_FALSE(tle::import_tle_file(file, ctx()));
  EXPECT_TRUE(fs::is_empty(outside)) << "written through the link";
}

// Passes over a very large catalogue have a bounded window, of whole hours, and the reply says
// it was cut; up to 10,000 sets the whole window asked is kept.
TEST(TlePasses, AVeryLargeCatalogueGetsABoundedWindowAndSaysSo) {
  struct Case {
    std::uint32_t hours;
    std::size_t sets;
    std::uint32_t kept;
  };
  const Case cases[] = {{24, 0, 24},     {24, 10000, 24}, {24, 10001, 23}, {24, 90000, 2},
                        {24, 240001, 1}, {6, 40000, 6},   {6, 40001, 5},   {0, 5000000, 1}};
  for (const auto& c : cases) EXPECT_EQ(tle::pass_window_hours(c.hours, c.sets), c.kept) << c.sets;
  tle::PassList list;
  list.n_sat = 90000;
  list.hours_asked = 24;
  list.hours = 2;
  list.origin = "import";
  const auto out = lib::passes_json(list);
  EXPECT_EQ(out["window_cut"], true);
  EXPECT_EQ(out["window_hours"], 2);
  EXPECT_NE(out["note"].get<std::string>().find("Fenêtre réduite à 2 h sur 24 h demandées : 90000 TLE"), std::string::npos);
  list.n_sat = 10000;
  list.hours = 24;
  EXPECT_FALSE(lib::passes_json(list).contains("window_cut"));
  // The pass list itself spans the window kept.
  const auto cat = tle::parse_tle_text(sets(3), "cache", 0);
  ASSERT_TRUE(cat);
  const auto passes = tle::local_passes(*cat, 48.8, 2.35, 24, tle::Context{[] { return std::int64_t(1221955923104); }, {}});
  EXPECT_EQ(passes.hours, 24u);
  EXPECT_EQ(passes.window_end_ms - passes.window_start_ms, double(tle::pass_sample_count(24) - 1) * tle::kPassStepMs);
}

}  // namespace
}  // namespace tle_test
