// tle_import, tle_status and tle_refresh through the dispatcher: the import's checks in their
// order, its reply and cache header, failures that keep the cache, and the asynchronous pair
// reading the CelesTrak origin setting.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "support/dispatch_call.hpp"
#include "tle_home.hpp"

namespace tle_test {
namespace {

using lib::json;
using test_support::call;

TEST_F(TleHome, ImportExtensionRule) {
  struct Case {
    std::string name;
    bool passes;
  };
  const Case cases[] = {{"sats.tle", true}, {"sats.TLE", true}, {"sats.Txt", true}, {"sats", true},
                        {".hidden", true},  {"x.", true},       {"sats.csv", false}, {"sats.tle.bak", false}};
  const std::string text = visual_group();
  for (const auto& c : cases) {
    const fs::path p = root_ / "in" / c.name;
    write_file(p, text);
    auto out = call("tle_import", json{{"path", p.string()}});
    if (c.passes) {
      EXPECT_TRUE(out.ok) << c.name << ": " << out.error;
    } else {
      EXPECT_FALSE(out.ok) << c.name;
      EXPECT_EQ(out.error, "extension attendue : .tle ou .txt") << c.name;
    }
  }
  fs::create_directories(root_ / "in" / "folder.tle");
  for (const fs::path& p : {root_ / "in" / "missing.csv", root_ / "in" / "folder.tle", root_ / "in" / "missing.tle"}) {
    auto out = call("tle_import", json{{"path", p.string()}});
    EXPECT_FALSE(out.ok) << p;
    EXPECT_EQ(out.error, "fichier TLE introuvable") << p;
  }
  auto not_text = call("tle_import", json{{"path", 5}});
  EXPECT_FALSE(not_text.ok);
}

// A path cut short by a NUL names another file (here a picture holding element sets) and
// another extension: refused like a missing file, and the cache is not touched.
TEST_F(TleHome, ImportRefusesAPathWithANul) {
  const fs::path png = root_ / "in" / "ok.png";
  write_file(png, visual_group());
  for (const std::string& path : {png.string() + std::string(1, '\0') + ".txt", png.string() + std::string(1, '\0')}) {
    auto out = call("tle_import", json{{"path", path}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "fichier TLE introuvable");
  }
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(TleHome, ImportReplacesTheCacheAndAnswersItsStatus) {
  put_cache(1.0, visual_group());
  const std::string text = "# mes satellites\r\n" + stations_group() + stations_file() + "stray\n";
  const fs::path p = root_ / "Documents" / "mine.txt";
  write_file(p, text);
  auto out = call("tle_import", json{{"path", p.string()}});
  ASSERT_TRUE(out.ok) << out.error;
  // The sets' epochs are in 2008: their age follows the system clock.
  json status = out.reply.value;
  EXPECT_GT(status["sets_age_d"].get<double>(), 6000.0);
  status.erase("sets_age_d");
  // Sets that old are left out of passes and identification; the status names the import.
  EXPECT_EQ(status, (json{{"ok", true}, {"n", 2}, {"age_h", 0.0}, {"source", "import"}, {"origin", "import"},
                          {"path", cache().string()}, {"stale", false}, {"dropped", 2}, {"sets_flagged", 0}}));
  const std::string file = read_file(cache());
  const std::string head = "# halvorn-corvada tle cache\n# fetched_unix_ms=";
  ASSERT_EQ(file.rfind(head, 0), 0u);
  const std::size_t lf = file.find('\n', head.size());
  const double fetched = std::stod(file.substr(head.size(), lf - head.size()));
  EXPECT_NEAR(fetched, double(tle::system_now_unix_ms()), 60000.0);
  EXPECT_EQ(file.substr(lf + 1), "# source=import\n" + text);
  // The next reader finds the same satellites, from the cache.
  auto next = tle::load_catalogue(false, lib::tle_context());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->source, "cache");
  EXPECT_EQ(next->origin, "import");
  EXPECT_EQ(next->satellites.size(), 2u);
}

TEST_F(TleHome, AFailedImportLeavesTheCacheByteForByte) {
  const std::string old = put_cache(1.0, visual_group());
  struct Case {
    std::string content;
    std::string error;
  };
  auto bad = test_support::tle_set("25544");
  bad.line1[68] = bad.line1[68] == '9' ? '0' : char(bad.line1[68] + 1);
  const Case cases[] = {
      {"", "fichier TLE vide"},
      {"# rien\n", "fichier TLE vide"},
      {"quelques mots\n", "aucun TLE reconnu (lignes 1/2 attendues)"},
      {bad.line1 + "\n" + bad.line2 + "\n", "TLE illisibles : TLE 25544 : somme de contrôle fausse (ligne 1)"},
      {std::string("\xff\xfe") + visual_group(), "lecture TLE : stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path p = root_ / "in.tle";
    write_file(p, c.content);
    auto out = call("tle_import", json{{"path", p.string()}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(read_file(cache()), old) << c.error;
  }
}

// A file swapped for a named pipe after the command's check, and a file beyond the format's
// bound: both refused at once, through the descriptor that was opened, the cache untouched.
TEST_F(TleHome, AnImportRefusesPipesAndHugeFilesAtOnce) {
  const std::string old = put_cache(1.0, visual_group());
  const fs::path fifo = root_ / "swapped.tle";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the open wait on the pipe, a writer lets it go after 2 s, so the test still ends.
  std::thread unblock([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto piped = tle::import_tle_file(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().rfind("lecture TLE : ", 0), 0u) << piped.error();
  unblock.join();

  const fs::path huge = root_ / "huge.tle";
  write_file(huge, visual_group());
  fs::resize_file(huge, (32u << 20) + 1);
  t0 = std::chrono::steady_clock::now();
  auto out = call("tle_import", json{{"path", huge.string()}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "lecture TLE : fichier de plus de 32 Mio");
  EXPECT_EQ(read_file(cache()), old);
}

TEST_F(TleHome, AnImportThatCannotBeWrittenFailsWithTheWritersText) {
  const std::string old = put_cache(1.0, visual_group());
  const fs::path p = root_ / "big.tle";
  std::string text = stations_group();
  text += std::string(20000, '\n');
  write_file(p, text);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto out = call("tle_import", json{{"path", p.string()}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "écriture TLE : File too large");
  EXPECT_EQ(read_file(cache()), old);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(TleHome, StatusResolvesAndRefreshRejectsWhenNothingLoads) {
  const std::string origin = test_support::FakeHttpService::closed_origin();
  ScopedEnv celestrak("HC_CELESTRAK_URL", origin);
  const std::string u = origin + backend::kElementSetPaths[3];
  const std::string text = u + " : error sending request for url (" + u + ")";
  auto status = call("tle_status", json::object());
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.reply.value, (json{{"ok", false}, {"n", 0}, {"path", cache().string()}, {"error", text}}));
  auto refresh = call("tle_refresh", json::object());
  ASSERT_FALSE(refresh.ok);
  EXPECT_EQ(refresh.error, text);
  EXPECT_FALSE(fs::exists(cache().parent_path()));
  EXPECT_EQ(lib::find_command_info("tle_status")->mode, lib::Mode::Async);
  EXPECT_EQ(lib::find_command_info("tle_refresh")->mode, lib::Mode::Async);
}

// A service that accepts and never answers: every command that can answer from the old cache
// does so once the download's deadline has passed (not four requests' time-outs later), or at
// once while another's download runs, and the catalogue's source says it could not be
// refreshed. The commands run together and share one download.
TEST_F(TleHome, ASilentServiceCostsTheDeadlineAndTheOldCacheServes) {
  for (int k = 0; k < 4; ++k) serve(k, test_support::delayed(std::chrono::seconds(60), visual_group()));
  put_cache(48.0 + (double(kNow) - double(tle::system_now_unix_ms())) / kHour, visual_file());
  ScopedEnv celestrak("HC_CELESTRAK_URL", svc_.origin());
  ScopedEnv web("HC_WEB_SERVICE_ORIGIN", test_support::FakeHttpService::closed_origin());
  struct Case {
    const char* command;
    json args;
  } cases[] = {{"tle_status", json::object()},
               {"tle_refresh", json::object()},
               {"dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}}},
               {"identify_remote", json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", "2025-03-01T21:05:09Z"}, {"az", 7}, {"el", 20}}}};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::pair<lib::Outcome, double>>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&c, t0] {
      auto out = call(c.command, c.args);
      return std::make_pair(std::move(out), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }));
  const std::string refused = url(0) + " : pas de réponse en 8 s — catalogue non rafraîchi";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    auto [out, seconds] = runs[i].get();
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_LT(seconds, 12.0) << "seconds before the answer";
    std::printf("%s answered in %.1f s\n", cases[i].command, seconds);
    const json& v = out.reply.value;
    if (i == 1) {
      EXPECT_EQ(v.at("source"), "cache-stale (" + refused + ")");  // the refresh waits for the download
      EXPECT_EQ(v.at("n"), 1);
    } else if (i == 0) {
      // The status either led the download (and waited for it) or answered while it ran.
      const std::string source = v.at("source");
      EXPECT_TRUE(source == "cache-stale (" + refused + ")" || source == "cache-stale (téléchargement en cours)") << source;
      EXPECT_EQ(v.at("n"), 1);
    } else {
      EXPECT_EQ(v.at("source"), "local");
    }
  }
  EXPECT_NE(read_file(cache()).find("fetched_unix_ms="), std::string::npos);
  EXPECT_EQ(asked(), std::vector<std::string>{backend::kElementSetPaths[0]}) << "one download for the four commands";
}

TEST_F(TleHome, RefreshDownloadsFromTheSettingOrigin) {
  serve_all(visual_group(), stations_group(), visual_file(), stations_file());
  // Fetched an hour ago by the system clock, which the commands read.
  put_cache(1.0 + (double(kNow) - double(tle::system_now_unix_ms())) / kHour, visual_file());
  ScopedEnv celestrak("HC_CELESTRAK_URL", svc_.origin());
  auto status = call("tle_status", json::object());
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.reply.value["source"], "cache");
  EXPECT_TRUE(asked().empty());
  auto refresh = call("tle_refresh", json::object());
  ASSERT_TRUE(refresh.ok) << refresh.error;
  EXPECT_EQ(refresh.reply.value["source"], "celestrak");
  EXPECT_EQ(refresh.reply.value["n"], 2);
  EXPECT_EQ(refresh.reply.value["age_h"], 0.0);
  EXPECT_EQ(asked().size(), 2u);
}

}  // namespace
}  // namespace tle_test

namespace tle_test {

// The service out of reach: the refresh keeps the old cache and says that nothing came in.
TEST_F(TleHome, ARefreshThatDownloadedNothingSaysSo) {
  ScopedEnv celestrak("HC_CELESTRAK_URL", test_support::FakeHttpService::closed_origin());
  put_cache(48.0 + (double(kNow) - double(tle::system_now_unix_ms())) / kHour, visual_file());
  const std::string before = read_file(cache());
  auto refresh = call("tle_refresh", json::object());
  ASSERT_TRUE(refresh.ok) << refresh.error;
  const json& r = refresh.reply.value;
  EXPECT_EQ(r["downloaded"], false);
  EXPECT_EQ(r["note"], "service injoignable — le cache local est conservé (cache de 48.0 h)");
  EXPECT_EQ(r["source"].get<std::string>().rfind("cache-stale (", 0), 0u);
  EXPECT_EQ(r["origin"], "celestrak");
  EXPECT_EQ(r["n"], 1);
  EXPECT_EQ(read_file(cache()), before);
}

TEST_F(TleHome, ARefreshThatDownloadedSaysSoToo) {
  serve_all(visual_group(), stations_group(), visual_file(), stations_file());
  ScopedEnv celestrak("HC_CELESTRAK_URL", svc_.origin());
  auto refresh = call("tle_refresh", json::object());
  ASSERT_TRUE(refresh.ok) << refresh.error;
  EXPECT_EQ(refresh.reply.value["downloaded"], true);
  EXPECT_EQ(refresh.reply.value["origin"], "celestrak");
  EXPECT_FALSE(refresh.reply.value.contains("note"));
  // The next load finds the download in memory, as the cache.
  auto next = tle::load_catalogue_shared(false, lib::tle_context());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)->source, "cache");
  EXPECT_EQ((*next)->satellites.size(), 2u);
}

// One parse while the cache file stays the same file; any change of it is read again.
TEST_F(TleHome, TheParsedCacheIsKeptWhileTheFileIsUnchanged) {
  const tle::Context none{tle::system_now_unix_ms, {}};
  const auto fresh_cache = [&](const std::string& text) {
    put_cache((double(kNow) - double(tle::system_now_unix_ms())) / kHour, text);
  };
  fresh_cache(visual_group());
  auto a = tle::load_catalogue_shared(false, none);
  auto b = tle::load_catalogue_shared(false, none);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // written just now: compared byte for byte, then shared
  EXPECT_EQ((*a)->satellites[0].name, "ISS (ZARYA)");

  // Rewritten in place with the same size: read again at once.
  const std::string twin = test_support::named_set("ISS (ZARYB)", "25545");
  ASSERT_EQ(twin.size(), visual_group().size());
  fresh_cache(twin);
  auto c = tle::load_catalogue_shared(false, none);
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ((*c)->satellites[0].name, "ISS (ZARYB)");

  // An old modification time: the identity alone keeps it, until the file changes.
  fs::last_write_time(cache(), fs::last_write_time(cache()) - std::chrono::hours(2));
  auto d = tle::load_catalogue_shared(false, none);
  auto e = tle::load_catalogue_shared(false, none);
  ASSERT_TRUE(d && e);
  EXPECT_EQ(d->get(), e->get());
  fresh_cache(visual_file());
  auto f = tle::load_catalogue_shared(false, none);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->satellites[0].name, "HST");
  // Gone: nothing loads from memory.
  fs::remove(cache());
  EXPECT_FALSE(tle::load_catalogue_shared(false, none));
}

}  // namespace tle_test
