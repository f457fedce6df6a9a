// The loopback bridge's shell services and asset route, and the test build's hooks: queued
// dialog answers (a path, several paths, cancel), the save-dialog grant for text writes, the URL
// opener's log; without the hooks there is no dialog and no test route.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "shell/asset_scope.hpp"
#include "shell/http/http_shell.hpp"
#include "support_shell/loopback_hooks.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using lib::json;

// One shell run on its own thread. Both pointers are owned by hand: start() allocates them and
// stop() frees them, so the two calls must come in pairs. The request helpers read the port and
// token through shell, so they work only between the two.
struct Running {
  shell::http::HttpShell* shell = nullptr;
  std::thread* thread = nullptr;
  int exit_code = -1;

  void start(shell::http::HttpShellOptions o) {
    shell = new shell::http::HttpShell(o);
    // The serving thread writes exit_code, so it may be read only after stop() has joined that
    // thread.
    thread = new std::thread([this] { exit_code = lib::run(*shell); });
    shell->wait_until_serving();
  }
  void stop() {
    // The order matters: lib::run still uses the shell until it returns, so the thread is joined
    // before the shell is deleted.
    shell->exit(0);
    thread->join();
    delete thread;
    delete shell;
  }
  // Services take the token in a header, along with an Origin built from the shell's own port.
  // hook() and asset() carry the token in the query instead.
  httplib::Headers headers() const {
    return {{"X-HC-Token", shell->token()}, {"Origin", "http://127.0.0.1:" + std::to_string(shell->port())}};
  }
  httplib::Result service(const std::string& name, const json& args) const {
    httplib::Client c("127.0.0.1", shell->port());
    return c.Post(("/shell/" + name).c_str(), headers(), args.dump(), "application/json");
  }
  httplib::Result hook(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", shell->port());
    return c.Post((path + "?token=" + shell->token()).c_str(), body, "application/json");
  }
  httplib::Result asset(const std::string& path, httplib::Headers h = {}, bool with_token = true) const {
    httplib::Client c("127.0.0.1", shell->port());
    // Encoding keeps characters such as & or = in a file name from being read as further query
    // parameters.
    std::string url = "/asset?path=" + httplib::detail::encode_query_param(path);
    if (with_token) url += "&token=" + shell->token();
    return c.Get(url.c_str(), h);
  }
};

// Two shells and one temporary tree serve the whole suite: hooks_ has the test hooks, plain_ does
// not. What a test leaves in the hooked shell, such as log entries, is still there for the next
// one, so tests must not count on a fresh shell.
class Loopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib::register_all_commands();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/hc-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = new fs::path(tmpl);
    for (const char* d : {"Videos", "outside", "data"}) fs::create_directories(*base_ / d);
    // Each byte is the digit of its own offset, so a range answer shows at once which bytes were
    // served.
    std::ofstream(*base_ / "Videos/night.mp4") << "0123456789";
    std::ofstream(*base_ / "outside/clip.mp4") << "secret";
    // The link lies inside the allowed folder but its target lies outside, which tells a check of
    // the resolved path from a check of the written one.
    fs::create_symlink(*base_ / "outside/clip.mp4", *base_ / "Videos/link.mp4");

    shell::http::HttpShellOptions o;
    o.print_address = false;
    o.hooks = support_shell::loopback_hooks();
    // Only Videos is an asset root; outside and data are its siblings and stay out of the asset
    // route's reach.
    o.asset_roots = {(*base_ / "Videos").string()};
    o.data_dir = (*base_ / "data").string();
    // The web service origin in force is a setting, read when the context is built.
    {
      const test_support::ScopedEnv origin("HC_WEB_SERVICE_ORIGIN", "http://127.0.0.1:9");
      hooks_.start(o);
      // start() takes the options by value, so clearing the hooks here changes only the second
      // shell.
      o.hooks = nullptr;
      plain_.start(o);
    }
  }
  static void TearDownTestSuite() {
    // Both shells stop before the tree they serve is removed, and the exit code is read only after
    // the join.
    hooks_.stop();
    plain_.stop();
    EXPECT_EQ(hooks_.exit_code, 0);
    fs::remove_all(*base_);
    delete base_;
  }
  static fs::path* base_;
  static Running hooks_, plain_;
};
fs::path* Loopback::base_ = nullptr;
Running Loopback::hooks_;
Running Loopback::plain_;

// Needs a result that holds a response. A body that is not JSON makes parse throw, so tests of
// refusals compare the plain text in r->body instead.
json body_json(const httplib::Result& r) { return json::parse(r->body); }

TEST_F(Loopback, ServicesNeedTheTokenHeader) {
  httplib::Client c("127.0.0.1", hooks_.shell->port());
  auto r = c.Post("/shell/version", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  auto ok = hooks_.service("version", json::object());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(body_json(ok), "0.45.0");
  // The page builds its texts about the computer and the maker's addresses from this.
  EXPECT_EQ(body_json(hooks_.service("info", json::object())),
            (json{{"dialogs", true}, {"version", "0.45.0"}, {"window", false},
                  {"web_service_origin", "http://127.0.0.1:9"}, {"system", "Linux"}, {"shell", "loopback"}}));
}

TEST_F(Loopback, OpenDialogAnswersComeFromTheQueueInOrder) {
  // The suite's shell is shared: this test's dialogs follow those its other tests opened.
  httplib::Client c("127.0.0.1", hooks_.shell->port());
  const auto shell_log = [&] { return json::parse(c.Get(("/test/shell-log?token=" + hooks_.shell->token()).c_str())->body); };
  // The count so far is also the index of the first dialog this test will open.
  const std::size_t before = shell_log()["dialogs"].size();
  // All four answers are queued before any dialog opens, so the calls below also prove first in,
  // first out. A JSON string is one path, an array several, null a cancel.
  ASSERT_EQ(hooks_.hook("/test/dialog/open", "\"/home/u/Pictures/a.png\"")->status, 200);
  ASSERT_EQ(hooks_.hook("/test/dialog/open", "[\"/p/1.png\",\"/p/2.png\"]")->status, 200);
  ASSERT_EQ(hooks_.hook("/test/dialog/open", "null")->status, 200);
  ASSERT_EQ(hooks_.hook("/test/dialog/open", "\"/p/only.png\"")->status, 200);
  const json one{{"multiple", false}, {"directory", false}, {"title", ""},
                 {"filters", json::array({{{"name", "Images ciel"}, {"extensions", {"png", "jpg"}}}})}};
  json many = one;
  many["multiple"] = true;
  EXPECT_EQ(body_json(hooks_.service("open_dialog", one)), "/home/u/Pictures/a.png");
  EXPECT_EQ(body_json(hooks_.service("open_dialog", many)), json::array({"/p/1.png", "/p/2.png"}));
  EXPECT_EQ(body_json(hooks_.service("open_dialog", one)), nullptr);  // cancelled
  EXPECT_EQ(body_json(hooks_.service("open_dialog", many)), json::array({"/p/only.png"}));  // a list when several allowed
  EXPECT_EQ(body_json(hooks_.service("open_dialog", one)), nullptr);  // empty queue: cancelled
  ASSERT_EQ(hooks_.hook("/test/dialog/open", "[\"/p/a.png\",\"/p/b.png\"]")->status, 200);
  // "yes" is not a boolean, so the dialog counts as single choice and only the first of the two
  // queued paths comes back.
  auto odd = hooks_.service("open_dialog", json{{"multiple", "yes"}, {"filters", 3}});  // ill-typed options
  ASSERT_EQ(odd->status, 200);
  EXPECT_EQ(body_json(odd), "/p/a.png");
  auto log = shell_log();
  // Six dialogs were opened since the count, and the cancelled and ill-typed ones are logged too.
  // The assertion also guards the indexing below.
  ASSERT_GE(log["dialogs"].size(), before + 6u);
  EXPECT_EQ(log["dialogs"][before]["kind"], "open");
  EXPECT_EQ(log["dialogs"][before]["options"]["filters"][0]["name"], "Images ciel");
}

TEST_F(Loopback, SaveDialogGrantsOneWriteOfItsPath) {
  const std::string target = (*base_ / "outside/rapport.html").string();
  // The same request every time, so a change of status can come only from the grant.
  auto write = [&] { return hooks_.service("write_text_file", json{{"path", target}, {"contents", "<h1>é</h1>"}}); };
  auto refused = write();
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body, shell::kWriteNotChosenText);
  // dump() adds the quotes and escapes that make the bare path a valid JSON body.
  ASSERT_EQ(hooks_.hook("/test/dialog/save", json(target).dump())->status, 200);
  EXPECT_EQ(body_json(hooks_.service("save_dialog", json{{"defaultPath", "rapport.html"}})), target);
  auto ok = write();
  ASSERT_EQ(ok->status, 200) << ok->body;
  std::ifstream in(target);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "<h1>é</h1>");
  // The write above used up the grant, so the same path is refused again.
  EXPECT_EQ(write()->status, 422);
  // A cancelled save dialog takes back the grant of the one before.
  ASSERT_EQ(hooks_.hook("/test/dialog/save", json(target).dump())->status, 200);
  // Two answers are now queued: the first dialog grants the target, the second is cancelled before
  // the grant is used.
  ASSERT_EQ(hooks_.hook("/test/dialog/save", "null")->status, 200);
  EXPECT_EQ(body_json(hooks_.service("save_dialog", json::object())), target);
  EXPECT_EQ(body_json(hooks_.service("save_dialog", json::object())), nullptr);
  EXPECT_EQ(write()->status, 422);
  // The data folder needs no dialog.
  auto data = hooks_.service("write_text_file", json{{"path", (*base_ / "data/n.json").string()}, {"contents", "{}"}});
  EXPECT_EQ(data->status, 200) << data->body;
  // A write into the data folder opens nothing else: the target is still refused.
  EXPECT_EQ(hooks_.service("write_text_file", json{{"path", target}})->status, 422);
}

TEST_F(Loopback, HookBodiesAreChecked) {
  EXPECT_EQ(hooks_.hook("/test/dialog/open", "42")->status, 400);
  EXPECT_EQ(hooks_.hook("/test/dialog/open", "[]")->status, 400);
  EXPECT_EQ(hooks_.hook("/test/dialog/open", "[1]")->status, 400);
  // An array of paths is valid for the open route, but a save dialog has a single path.
  EXPECT_EQ(hooks_.hook("/test/dialog/save", "[\"/a\"]")->status, 400);
  httplib::Client c("127.0.0.1", hooks_.shell->port());
  // The body is valid here, so the 403 comes from the missing token and not from the body check.
  EXPECT_EQ(c.Post("/test/dialog/open", "null", "application/json")->status, 403);  // no token
}

TEST_F(Loopback, UrlOpenerTakesHttpAndHttpsOnly) {
  auto ok = hooks_.service("open_url", json{{"url", "https://www.openstreetmap.org/?mlat=44.03000&mlon=3.36000"}});
  ASSERT_EQ(ok->status, 200);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(body_json(ok), (json{{"open_in_page", false}}));
  // Besides other schemes, the list holds an https address with no host and an empty string.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "corvada://localhost/", "https://", ""}) {
    auto r = hooks_.service("open_url", json{{"url", bad}});
    EXPECT_EQ(r->status, 422) << bad;
    EXPECT_EQ(r->body, "adresse refusée : seules les adresses http: et https: s'ouvrent");
  }
  httplib::Client c("127.0.0.1", hooks_.shell->port());
  auto log = json::parse(c.Get(("/test/shell-log?token=" + hooks_.shell->token()).c_str())->body);
  // Exact equality shows that the refused addresses were not logged. It also relies on no other
  // test opening an address on this shell.
  EXPECT_EQ(log["opened_urls"], json::array({"https://www.openstreetmap.org/?mlat=44.03000&mlon=3.36000"}));
  // Without test hooks the page's own browser opens the address.
  EXPECT_EQ(body_json(plain_.service("open_url", json{{"url", "https://example.org/"}})), (json{{"open_in_page", true}}));
}

TEST_F(Loopback, AssetRouteServesRangesUnderTheScopeOnly) {
  const std::string video = (*base_ / "Videos/night.mp4").string();
  EXPECT_EQ(hooks_.asset(video, {}, false)->status, 403);  // the token rule of the bridge
  auto whole = hooks_.asset(video);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  // Both ends of a range are inclusive: 2-5 is four bytes, and the 10 after the slash is the full
  // size.
  auto part = hooks_.asset(video, {{"Range", "bytes=2-5"}});
  ASSERT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "2345");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-5/10");
  auto tail = hooks_.asset(video, {{"Range", "bytes=7-"}});
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "789");
  // The file has ten bytes, so a start at 50 cannot be satisfied.
  EXPECT_EQ(hooks_.asset(video, {{"Range", "bytes=50-"}})->status, 416);
  auto link = hooks_.asset((*base_ / "Videos/link.mp4").string());
  EXPECT_EQ(link->status, 403);
  EXPECT_EQ(link->body, shell::kAssetOutsideText);
  EXPECT_EQ(hooks_.asset((*base_ / "outside/clip.mp4").string())->status, 403);
  // A missing file under the root gives 404, while an existing one outside it gives 403.
  EXPECT_EQ(hooks_.asset((*base_ / "Videos/none.mp4").string())->status, 404);
}

TEST_F(Loopback, WithoutTestHooksThereIsNoDialog) {
  EXPECT_EQ(body_json(plain_.service("info", json::object()))["dialogs"], false);
  auto r = plain_.service("open_dialog", json{{"multiple", false}});
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->body, "Dialogue indisponible");
  EXPECT_EQ(plain_.service("save_dialog", json::object())->status, 422);
  // hook() sends a valid token, so 404 means the route itself is absent. The dialog services above
  // do exist and answer 422.
  EXPECT_EQ(plain_.hook("/test/dialog/open", "\"/a\"")->status, 404);
  EXPECT_EQ(plain_.hook("/test/tray/start", "")->status, 404);
}

}  // namespace
