// The loader over the fake CelesTrak service with an injected clock: freshness, the order of
// the sources, the stop after two bodies, failure texts, the old-cache fallback, the status
// record, the cache path, and the catalogue that a bad download must not destroy.
#include <sys/resource.h>

#include <csignal>

#include "tle_home.hpp"

namespace tle_test {
namespace load_test {
namespace {

using test_support::reply;

// Each case has its own service, so its request list starts empty and shows whether this one load
// went out at all. The answer's source, the file and the status are then checked against that same
// decision.
TEST_F(TleHome, FreshnessDecidesWhetherToAsk) {
  struct Case {
    double age_h;
    bool force;
    bool asks;
  };
  // The limit is 18 hours and belongs to the old side: 17.9 is served from the cache, 18.0 asks. A
  // fetch time five hours ahead of the clock counts as fresh, and force asks although the cache is
  // one hour old.
  const Case cases[] = {{17.9, false, false}, {18.0, false, true}, {-5.0, false, false}, {1.0, true, true}};
  for (const auto& c : cases) {
    test_support::FakeHttpService svc;
    svc.route(backend::kElementSetPaths[0], reply(200, visual_group()));
    svc.route(backend::kElementSetPaths[1], reply(200, stations_group()));
    // Written anew for each case, because a case that asks replaces the file and would hand its
    // fetch time on to the next one.
    put_cache(c.age_h, visual_file());
    const tle::Context context = context_for(svc.origin());
    auto cat = tle::load_catalogue(c.force, context);
    ASSERT_TRUE(cat) << c.age_h << ": " << cat.error();
    EXPECT_EQ(!svc.requests().empty(), c.asks) << c.age_h;
    EXPECT_EQ(cat->source, c.asks ? "celestrak" : "cache") << c.age_h;
    if (c.asks) {
      EXPECT_EQ(svc.requests().size(), 2u) << "two bodies accepted: the plain files are not asked";
      // The fetch time comes from the injected clock, which is why the header below can be
      // compared to the millisecond.
      EXPECT_EQ(cat->fetched_unix_ms, double(kNow));
      // The whole file is compared: three header lines, then the two bodies in the order they were
      // asked, with one newline added between them.
      EXPECT_EQ(read_file(cache()), "# halvorn-corvada tle cache\n# fetched_unix_ms=1750000000000\n"
                                    "# source=celestrak-visual+stations\n" + visual_group() + "\n" + stations_group());
    } else {
      EXPECT_EQ(cat->satellites.size(), 1u);
      const auto status = status_of(&*cat, context);
      // An age below zero is shown as 0.0, so the case of -5.0 hours expects 0.0 and not -5.0.
      EXPECT_EQ(status["age_h"], c.age_h < 0 ? 0.0 : c.age_h) << c.age_h;
      EXPECT_EQ(status["stale"], false);
    }
  }
}

// Each case gives the four sources their replies by index and lists the indices that must be
// asked. A source that fails or sends no element sets is passed over, and asking ends at the
// second accepted body or after the fourth source.
TEST_F(TleHome, SourcesInOrderUntilTwoBodies) {
  struct Case {
    const char* what;
    std::vector<test_support::FakeRoute> routes;
    std::vector<int> asked;
    // What the cache must hold after its header: the accepted bodies in the order asked, joined by
    // a newline, or the single body when one source answered.
    std::string cached;
  };
  const Case cases[] = {
      {"404 then two bodies",
       {reply(404, "absent"), reply(200, stations_group()), reply(200, visual_file()), reply(200, stations_file())},
       {0, 1, 2},
       stations_group() + "\n" + visual_file()},
      {"only the fourth answers",
       {reply(404, ""), reply(503, ""), test_support::dropped(), reply(200, stations_file())},
       {0, 1, 2, 3},
       stations_file()},
      {"a 200 without TLE does not count",
       {reply(200, "<html>2 pages</html>"), reply(200, visual_group()), reply(200, "ok"), reply(200, stations_file())},
       {0, 1, 2, 3},
       visual_group() + "\n" + stations_file()},
  };
  for (const auto& c : cases) {
    test_support::FakeHttpService svc;
    for (int i = 0; i < 4; ++i) svc.route(backend::kElementSetPaths[i], c.routes[i]);
    std::error_code ec;
    // The case before has just written a fresh cache. Left in place, it would be served without a
    // request, since the load below is not forced.
    fs::remove(cache(), ec);
    auto cat = tle::load_catalogue(false, context_for(svc.origin()));
    ASSERT_TRUE(cat) << c.what << ": " << cat.error();
    EXPECT_EQ(cat->source, "celestrak") << c.what;
    std::vector<std::string> want;
    for (int i : c.asked) want.push_back(backend::kElementSetPaths[i]);
    // The full list is compared, so a wrong order, a repeated request or one source too many fails
    // the case.
    EXPECT_EQ(svc.targets(), want) << c.what;
    const std::string file = read_file(cache());
    // 26 is the length of the marker with its newline (25 + 1), so the rest starts at the first
    // body. The marker is the same whichever sources answered, even when the fourth was alone.
    EXPECT_EQ(file.substr(file.find("celestrak-visual+stations\n") + 26), c.cached) << c.what;
  }
}

// Every source fails the same way; an old cache then serves with the last failure in its source.
TEST_F(TleHome, LastFailureTextsAndTheOldCache) {
  // The sources are asked in order, so the failure that remains at the end is the one of the last,
  // index 3, and the expected texts carry its address.
  const std::string u = url(3);
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    std::string text;
  };
  const Case cases[] = {
      {"200 without TLE", reply(200, "pas d'éléments"), u + " : réponse sans TLE"},
      {"503", reply(503, "busy"), u + " : HTTP 503 Service Unavailable"},
      {"unknown status", reply(599, ""), u + " : HTTP 599 <unknown status code>"},
      {"closed without reply", test_support::dropped(), u + " : error sending request for url (" + u + ")"},
      {"time-out", test_support::delayed(std::chrono::milliseconds(2000), visual_group()),
       u + " : error sending request for url (" + u + ")"},
      {"body cut short", test_support::cut(visual_group()), u + " : request or response body error for url (" + u + ")"},
  };
  // Put once, before the loop: each failed load has to leave the file as it was, or the following
  // cases would find another age or text. At 48 hours it is past both the 18 hours for asking and
  // the 36 hours for the stale mark.
  const std::string old = put_cache(48.0, visual_file());
  for (const auto& c : cases) {
    tle::forget_download_attempts();  // each case a service met for the first time
    for (int i = 0; i < 4; ++i) serve(i, c.route);
    const auto started = std::chrono::steady_clock::now();
    auto cat = tle::load_catalogue(false, ctx(kNow, 100));
    // The delayed reply takes 2000 ms, so waiting for even one of the four in full would break
    // this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what;
    ASSERT_TRUE(cat) << c.what << ": " << cat.error();
    EXPECT_EQ(cat->source, "cache-stale (" + c.text + ")") << c.what;
    const auto status = status_of(&*cat, ctx());
    EXPECT_EQ(status["age_h"], 48.0) << c.what;
    EXPECT_EQ(status["stale"], true) << c.what;
    EXPECT_EQ(read_file(cache()), old) << c.what << ": the old cache keeps its header";
  }
}

// The load is forced, no source answers and there is no file to fall back on, so the error is the
// text of the last source alone.
TEST_F(TleHome, NothingReachableAndNoCache) {
  const std::string origin = test_support::FakeHttpService::closed_origin();
  auto cat = tle::load_catalogue(true, context_for(origin));
  ASSERT_FALSE(cat);
  const std::string u = origin + backend::kElementSetPaths[3];
  EXPECT_EQ(cat.error(), u + " : error sending request for url (" + u + ")");
  // A failed load must not leave an empty cache folder behind.
  EXPECT_FALSE(fs::exists(cache().parent_path()));
  const auto status = status_of(nullptr, ctx());
  // Compared as a whole object: without a catalogue the status has neither an age nor a source,
  // but it still tells the path.
  EXPECT_EQ(status, (nlohmann::json{{"ok", false}, {"n", 0}, {"path", cache().string()}}));
}

// A context without a download reads the cache only: a fresh one serves, an old one serves with
// the text of an unreachable source, none fails with it.
TEST_F(TleHome, WithoutADownloadOnlyTheCacheServes) {
  const tle::Context no_download{[] { return kNow; }, {}};
  put_cache(1.0, visual_group());
  auto fresh = tle::load_catalogue(false, no_download);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->source, "cache");
  // Force passes over the one-hour-old cache, finds no way to download and comes back to that same
  // file. Its source then says stale because the download failed, not because of its age.
  auto forced = tle::load_catalogue(true, no_download);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->source, "cache-stale (Celestrak injoignable)");
  fs::remove(cache());
  auto none = tle::load_catalogue(false, no_download);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Celestrak injoignable");
  EXPECT_FALSE(fs::exists(cache()));
}

// At 30 hours the cache is old enough to ask, and the four sources answer 404. The fallback then
// fails in the parser, and its text is the one returned, not the HTTP 404.
TEST_F(TleHome, AnUnparseableOldCacheFailsWithTheParsersText) {
  put_cache(30.0, "rien d'utile ici\n");
  for (int i = 0; i < 4; ++i) serve(i, reply(404, ""));
  auto cat = tle::load_catalogue(false, ctx());
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error(), "aucun TLE reconnu (lignes 1/2 attendues)");
}

// A download that parses to under a tenth of the cached sets (one set for a full catalogue)
// leaves the cache and answers it as stale, with the reason; a tenth or more replaces it.
TEST_F(TleHome, ACutShortDownloadLeavesAFullCache) {
  std::string full;
  // The numbers run from 10000 to 10029. They must differ, because the parser keeps one set per
  // number and the cache would otherwise count fewer than 30.
  for (unsigned i = 0; i < 30; ++i) full += test_support::named_set("SAT " + std::to_string(i), test_support::padded_number(10000 + i));
  struct Case {
    std::string body;
    bool replaces;
  };
  // Against 30 cached sets a tenth is 3. The bodies hold 1, 2 and 3 sets, so the first two are
  // refused and the third, exactly at the limit, replaces the cache.
  const Case cases[] = {{visual_group(), false}, {visual_group() + stations_group(), false},
                        {visual_group() + stations_group() + visual_file(), true}};
  for (const auto& c : cases) {
    tle::forget_download_attempts();  // each case a service met for the first time
    const std::string old = put_cache(20.0, full);
    serve(0, reply(200, c.body));
    // The other three give nothing, so the download consists of the first body alone and its count
    // is known.
    for (int i = 1; i < 4; ++i) serve(i, reply(404, ""));
    auto cat = tle::load_catalogue(false, ctx());
    ASSERT_TRUE(cat) << cat.error();
    if (c.replaces) {
      EXPECT_EQ(cat->source, "celestrak");
      EXPECT_NE(read_file(cache()), old);
    } else {
      // A named set takes three lines, so the number of newlines divided by three is the number of
      // sets: 6 newlines give 2.
      const std::size_t got = std::count(c.body.begin(), c.body.end(), '\n') / 3;
      EXPECT_EQ(cat->source, "cache-stale (téléchargement incomplet : " + std::to_string(got) + " TLE contre 30 en cache)");
      EXPECT_EQ(cat->satellites.size(), 30u);
      EXPECT_EQ(read_file(cache()), old);
    }
  }
}

// A maintenance page served with 200 that happens to hold "1 " and "2 " passes the body test
// but yields no satellite: it must not replace a good cache.
TEST_F(TleHome, ADownloadWithoutSatellitesLeavesTheCache) {
  const std::string page = "<html><p>Étape 1 : maintenance</p><p>Étape 2 : retour vers 12 h</p></html>";
  for (int i = 0; i < 4; ++i) serve(i, reply(200, page));
  const std::string old = put_cache(20.0, visual_group());
  auto cat = tle::load_catalogue(false, ctx());
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->source, "cache-stale (aucun TLE reconnu (lignes 1/2 attendues))");
  EXPECT_EQ(cat->satellites.size(), 1u);
  EXPECT_EQ(read_file(cache()), old);
  EXPECT_EQ(asked().size(), 2u) << "two bodies were accepted by the body test";

  // With the cache gone the same page has nothing to fall back on: the parser's text becomes the
  // error, and the folder is not made again.
  fs::remove_all(cache().parent_path());
  auto none = tle::load_catalogue(false, ctx());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "aucun TLE reconnu (lignes 1/2 attendues)");
  EXPECT_FALSE(fs::exists(cache().parent_path()));
}

// The age is shown to a tenth of an hour, but the stale mark is decided on the unrounded age and
// begins above 36 hours.
TEST_F(TleHome, AgeRoundingAndTheStaleLine) {
  struct Case {
    double age_h;
    double shown;
    bool stale;
  };
  // 36.04 is shown as 36.0 and yet is stale, while 36.0 itself is not. 36.05 rounds up to 36.1,
  // and -100 is held at 0.0.
  const Case cases[] = {{36.04, 36.0, true}, {36.0, 36.0, false}, {36.05, 36.1, true}, {0.04, 0.0, false},
                        {-100.0, 0.0, false}, {47.96, 48.0, true}};
  for (const auto& c : cases) {
    tle::TleCatalogue cat;
    cat.source = "cache";
    // A catalogue built by hand without satellites: the status still says ok, with n = 0, because
    // a catalogue is there.
    cat.fetched_unix_ms = double(kNow) - c.age_h * kHour;
    const auto status = status_of(&cat, ctx());
    EXPECT_EQ(status["age_h"], c.shown) << c.age_h;
    EXPECT_EQ(status["stale"], c.stale) << c.age_h;
    EXPECT_EQ(status["n"], 0);
    EXPECT_EQ(status["ok"], true);
  }
  tle::TleCatalogue nan;
  nan.fetched_unix_ms = std::nan("");
  // A fetch time that is not a number gives the age 0.0 and does not reach the status as NaN.
  EXPECT_EQ(status_of(&nan, ctx())["age_h"], 0.0);
}

TEST_F(TleHome, TheFetchTimeHeaderAndTheModificationTime) {
  const std::string sets = visual_group();
  // No header: the modification time (1 h ago) is the fetch time, so the cache is fresh.
  write_file(cache(), sets);
  const fs::file_time_type mtime = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(cache(), mtime);
  auto read = tle::read_tle_cache();
  ASSERT_TRUE(read) << read.error();
  // File times come from the system's clock, not from the fixed one of the other tests, hence the
  // real time here and a tolerance of five seconds.
  const double now_ms = double(tle::system_now_unix_ms());
  EXPECT_NEAR(read->fetched_unix_ms, now_ms - kHour, 5000.0);

  // The header as the ninth line is not read.
  write_file(cache(), "#1\n#2\n#3\n#4\n#5\n#6\n#7\n#8\n# fetched_unix_ms=5\n" + sets);
  // Writing the file has just set its time to now, so it is put back an hour. A header taken from
  // the ninth line would give 5 instead.
  fs::last_write_time(cache(), mtime);
  read = tle::read_tle_cache();
  ASSERT_TRUE(read);
  EXPECT_NEAR(read->fetched_unix_ms, now_ms - kHour, 5000.0);

  // As the eighth line it is; the last readable one wins, an unreadable one changes nothing.
  write_file(cache(), "#\n# fetched_unix_ms=7\r\n# fetched_unix_ms= 9.5 \n# fetched_unix_ms=x\n" + sets);
  read = tle::read_tle_cache();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fetched_unix_ms, 9.5);
  // Only the end of the text is compared, which leaves open whether the header lines are still in
  // front of the sets.
  EXPECT_EQ(read->text.substr(read->text.size() - sets.size()), sets);

  fs::remove(cache());
  read = tle::read_tle_cache();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cache TLE : No such file or directory");
}

TEST_F(TleHome, TheUserAgentNamesTheWebServiceHost) {
  serve_all(visual_group(), stations_group(), "", "");
  ScopedEnv origin("HC_WEB_SERVICE_ORIGIN", "http://127.0.0.1:8443");
  auto cat = tle::load_catalogue(true, ctx());
  ASSERT_TRUE(cat) << cat.error();
  for (const auto& r : svc_.requests()) {
    EXPECT_EQ(r.header("User-Agent"), "Halvorn-Corvada/0.45 (local TLE cache; 127.0.0.1:8443)");
    EXPECT_EQ(r.method, "GET");
  }
  EXPECT_EQ(svc_.requests()[0].query, "GROUP=visual&FORMAT=tle");
  ScopedEnv https("HC_WEB_SERVICE_ORIGIN", "https://corvada.example");
  // Built directly, without a request: the origin is read from the environment again at this call,
  // so the changed variable shows at once.
  EXPECT_EQ(backend::element_set_user_agent(backend::element_set_source().host_label),
            "Halvorn-Corvada/0.45 (local TLE cache; corvada.example)");
}

TEST(TleCachePath, ProfileThenHomeThenTheTemporaryFolder) {
  struct Case {
    std::optional<std::string> profile, home;
    std::string base;
  };
  const std::string tmp = fs::temp_directory_path().string();
  // An unset variable and an empty one are passed over alike. The profile holding the byte 0xff,
  // which valid UTF-8 cannot contain, is passed over too, and HOME takes its place.
  const Case cases[] = {
      {"/p", "/h", "/p"},      {std::nullopt, "/h", "/h"}, {"", "/h", "/h"},
      {std::nullopt, std::nullopt, tmp}, {"", "", tmp},    {std::string("/p\xff"), "/h", "/h"},
  };
  for (const auto& c : cases) {
    ScopedEnv p("USERPROFILE", c.profile);
    ScopedEnv h("HOME", c.home);
    const fs::path path = tle::tle_cache_path();
    EXPECT_EQ(path, fs::path(c.base) / ".halvorn" / "celestrak-visual.tle") << c.profile.value_or("<unset>");
    EXPECT_TRUE(path.is_absolute());
  }
}

// The cache is replaced atomically: a write that fails part-way leaves the old file whole and
// no temporary file; a folder that cannot be made is named as such.
TEST_F(TleHome, AFailedWriteLeavesTheOldCache) {
  const std::string old = put_cache(1.0, visual_group());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an error
  // that the function can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; it can be raised again up to the untouched hard limit. The
  // 100000 bytes written below are far above 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = tle::write_tle_cache(std::string(100000, '#'), "import", ctx());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are put back before the checks, so that a failed check cannot leave the
  // later tests with them.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "écriture TLE : File too large");
  EXPECT_EQ(read_file(cache()), old);
  EXPECT_TRUE(temporaries().empty());

  fs::remove_all(cache().parent_path());
  // A plain file now has the folder's name, so the folder cannot be made. Only the start of the
  // message is compared, as the rest depends on the cause.
  write_file(root_ / ".halvorn", "not a folder");
  written = tle::write_tle_cache("x", "import", ctx());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("dossier cache : ", 0), 0u) << written.error();
}

}  // namespace
}  // namespace load_test
}  // namespace tle_test
