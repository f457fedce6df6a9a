// The loopback bridge: token, Host and Origin rules, 127.0.0.1 only, error bodies byte for byte,
// and a real command end to end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "shell/http/http_shell.hpp"
#include "support_shell/loopback_hooks.hpp"

namespace {

using lib::json;

// Runs one real HTTP server for the whole suite on a background thread, with three commands given
// fixed bodies, and sends it requests over real sockets. The set-up installs those bodies before
// the server starts and waits until it serves, so a test can read the port and token at once. The
// tests share that server and leave it running; the tear-down asks it to exit, joins the thread,
// then frees the shell and the fixed bodies. The last test stands outside the fixture: it builds a
// new shell on each pass and quits it while it may still be starting.
class Bridge : public ::testing::Test {
 protected:
  // Runs once for the suite, while gtest builds a new Bridge object for each test, so what it
  // creates has to live in static members.
  static void SetUpTestSuite() {
    // Bodies of this suite only, on names whose real bodies live elsewhere; the real ones come
    // back when the suite ends.
    fakes_ = new std::vector<std::unique_ptr<lib::ScopedHandler>>();
    // A fixed failure whose text holds accented letters and a long dash, which lets
    // ErrorsAre422WithTheTextByteForByte compare multi-byte UTF-8 in a response body.
    fakes_->push_back(std::make_unique<lib::ScopedHandler>(
        "publish_night", [](lib::AppState&, const lib::Invocation&) -> hc::Expected<lib::Reply> {
          return hc::fail(lib::kStateLockedText);
        }));
    // The 0 would cut the body short if it passed through a C string, and 255 is not valid UTF-8,
    // so a reply treated as text would not come back equal.
    fakes_->push_back(std::make_unique<lib::ScopedHandler>(
        "cosmos_frame", [](lib::AppState&, const lib::Invocation&) -> hc::Expected<lib::Reply> {
          return lib::Reply::binary({'C', 'O', 'S', 'M', 0, 255});
        }));
    // Echoes what reached the handler: 4 bytes with t-ms 1234.5 give {"n":4,"t":1234.5}. A t of -1
    // means no number was obtained from the header.
    fakes_->push_back(std::make_unique<lib::ScopedHandler>(
        "video_push_frame", [](lib::AppState&, const lib::Invocation& inv) -> hc::Expected<lib::Reply> {
          const auto& b = lib::require_bytes(inv);
          return lib::Reply::of(json{{"n", b.size()}, {"t", lib::header_number(inv.headers, "t-ms").value_or(-1)}});
        }));
    shell::http::HttpShellOptions o;
    o.print_address = false;
    o.hooks = support_shell::loopback_hooks();
    shell_ = new shell::http::HttpShell(o);
    // run() returns after exit, so it needs a thread of its own. The lambda captures nothing
    // because shell_ and exit_code_ are static.
    thread_ = new std::thread([] { exit_code_ = lib::run(*shell_); });
    shell_->wait_until_serving();
  }
  // The order matters: exit lets run() return, join makes exit_code_ readable here, and the shell
  // may be deleted once no thread uses it. The fakes go last, since destroying them puts the real
  // handlers back.
  static void TearDownTestSuite() {
    shell_->exit(0);
    thread_->join();
    EXPECT_EQ(exit_code_, 0);
    delete thread_;
    delete shell_;
    delete fakes_;
  }

  static std::string port() { return std::to_string(shell_->port()); }
  static httplib::Headers good_headers() {
    return {{"X-HC-Token", shell_->token()}, {"Origin", "http://127.0.0.1:" + port()}};
  }
  // The default headers are built anew at each call, so they read the port and token of the
  // running shell. The body is labelled as JSON; tests of raw bytes use their own client.
  static httplib::Result post(const std::string& cmd, const std::string& body, httplib::Headers h = good_headers()) {
    httplib::Client c("127.0.0.1", shell_->port());
    return c.Post(("/ipc/" + cmd).c_str(), h, body, "application/json");
  }

  static shell::http::HttpShell* shell_;
  static std::thread* thread_;
  static std::vector<std::unique_ptr<lib::ScopedHandler>>* fakes_;
  static int exit_code_;
};
shell::http::HttpShell* Bridge::shell_ = nullptr;
std::thread* Bridge::thread_ = nullptr;
std::vector<std::unique_ptr<lib::ScopedHandler>>* Bridge::fakes_ = nullptr;
// Starts at -1 so that a run() which never stored its result cannot pass for a clean exit with 0.
int Bridge::exit_code_ = -1;

TEST_F(Bridge, TokenIs32UrlSafeCharacters) {
  const std::string& t = shell_->token();
  ASSERT_EQ(t.size(), 32u);
  // The cast is required: isalnum has undefined behaviour for a negative char.
  for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_NE(shell::http::random_token(), shell::http::random_token());
}

TEST_F(Bridge, PageNeedsTheTokenAndCarriesThePolicy) {
  httplib::Client c("127.0.0.1", shell_->port());
  auto ok = c.Get(("/?token=" + shell_->token()).c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("<meta name=\"hc-bridge-token\" content=\"" + shell_->token() + "\">"), std::string::npos);
  std::string csp = ok->get_header_value("Content-Security-Policy");
  // rfind with position 0 can match at the start alone, so this is a prefix test; the policy has
  // to begin with default-src.
  EXPECT_EQ(csp.rfind("default-src 'self'; ", 0), 0u);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://127.0.0.1:" + port()), std::string::npos);

  // Token absent, absent under the other page name, wrong, and present but empty. The refusal must
  // not contain the token's meta tag either.
  for (const char* path : {"/", "/index.html", "/?token=wrong", "/index.html?token="}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(r->body.find("hc-bridge-token"), std::string::npos);
  }
  // Asked without a token and still served: the script holds no secret of the session, and an
  // unknown name gives 404 rather than 403.
  auto js = c.Get("/bridge.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
  EXPECT_EQ(c.Get("/nothing-here.js")->status, 404);
}

TEST_F(Bridge, CommandRouteRefusesBadTokenHostAndOrigin) {
  const std::string args = R"({"unixMs":1723420800000,"lat":45,"lon":5})";
  struct C {
    const char* what;
    httplib::Headers headers;
  };
  const std::string p = port();
  // Each case has one fault, so the 403 can be put down to it. The wrong token changes the first
  // character, to y if it was x and to x otherwise, which keeps the length and guarantees a
  // difference.
  const C cases[] = {
      {"no token", {{"Origin", "http://127.0.0.1:" + p}}},
      {"wrong token", {{"X-HC-Token", std::string(1, shell_->token()[0] == 'x' ? 'y' : 'x') + shell_->token().substr(1)}}},
      {"empty token", {{"X-HC-Token", ""}}},
      {"token in query only", {}},
      {"foreign origin", {{"X-HC-Token", shell_->token()}, {"Origin", "http://evil.test"}}},
      {"other port origin", {{"X-HC-Token", shell_->token()}, {"Origin", "http://127.0.0.1:1"}}},
      {"https origin", {{"X-HC-Token", shell_->token()}, {"Origin", "https://127.0.0.1:" + p}}},
      {"null origin", {{"X-HC-Token", shell_->token()}, {"Origin", "null"}}},
  };
  for (const auto& c : cases) {
    httplib::Client cl("127.0.0.1", shell_->port());
    // The page accepts its token in the query, but a command must carry it in the header; this
    // case puts the right token in the query alone.
    auto path = std::string("/ipc/radiant_status") + (std::string(c.what) == "token in query only" ? "?token=" + shell_->token() : "");
    auto r = cl.Post(path.c_str(), c.headers, args, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
    EXPECT_TRUE(r->get_header_value("Access-Control-Allow-Origin").empty());
  }
  // Foreign Host header (DNS rebinding): refused even with the right token.
  httplib::Headers h = good_headers();
  // The client keeps a Host header it is given instead of writing its own. Token and Origin stay
  // right, so the refusal comes from Host.
  h.emplace("Host", "evil.test:" + p);
  auto r = post("radiant_status", args, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // localhost:PORT is this server too.
  httplib::Headers lh = {{"X-HC-Token", shell_->token()}, {"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}};
  auto ok = post("radiant_status", args, lh);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(Bridge, RadiantStatusEndToEnd) {
  auto r = post("radiant_status", R"({"unixMs":1723420800000,"lat":45,"lon":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  json j = json::parse(r->body);
  // 1723420800000 ms is midnight UTC on 12 August 2024: 213 days up to the end of July in a leap
  // year, plus 12, make 225.
  EXPECT_EQ(j["day_of_year"], 225);
  EXPECT_EQ(j["active"][1]["name"], "Perséides");
  EXPECT_EQ(j["active"][1]["radiant_az"], 43.8);
  // Checked on the raw text because parsing would hide the key order and the spacing.
  EXPECT_EQ(r->body.find("{\"active\":[{\"name\":\"Delta Aquarides\",\"near_peak\":false"), 0u);
}

TEST_F(Bridge, ErrorsAre422WithTheTextByteForByte) {
  auto nf = post("Init_cuda", "{}");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 422);
  EXPECT_EQ(nf->body, "Command Init_cuda not found");
  EXPECT_EQ(nf->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto missing = post("radiant_status", R"({"lat":45,"lon":5})");
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(missing->body, "command radiant_status missing required key unixMs");

  auto locked = post("publish_night", R"({"report":[]})");
  EXPECT_EQ(locked->status, 422);
  // Written as bytes: é is C3 A9 and the dash E2 80 94, so any re-encoding on the way shows up.
  EXPECT_EQ(locked->body, "\xc3\xa9tat interne verrouill\xc3\xa9 \xe2\x80\x94 relance Corvada");
}

TEST_F(Bridge, RawBodiesHeadersAndBinaryReplies) {
  httplib::Client c("127.0.0.1", shell_->port());
  httplib::Headers h = good_headers();
  h.emplace("t-ms", "1234.5");
  auto r = c.Post("/ipc/video_push_frame", h, std::string("\x01\x02\x03\x04", 4), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"n", 4}, {"t", 1234.5}}));

  auto as_json = post("video_push_frame", "{}");
  EXPECT_EQ(as_json->status, 422);
  EXPECT_EQ(as_json->body, "Corps binaire attendu (Uint8Array)");

  auto bytes_to_json_cmd = c.Post("/ipc/radiant_status", good_headers(), std::string("\x01", 1), "application/octet-stream");
  EXPECT_EQ(bytes_to_json_cmd->status, 422);
  EXPECT_EQ(bytes_to_json_cmd->body,
            "command radiant_status expected a value for key unixMs but the IPC call used a bytes payload");

  auto bin = post("cosmos_frame", "{}");
  EXPECT_EQ(bin->status, 200);
  EXPECT_EQ(bin->get_header_value("Content-Type"), "application/octet-stream");
  // The length 6 is needed: built from the literal alone, the string would stop at the zero byte
  // and hold just COSM.
  EXPECT_EQ(bin->body, std::string("COSM\x00\xff", 6));
}

TEST_F(Bridge, ListensOnLoopback127001Only) {
  // The listening socket in the kernel's table is bound to 127.0.0.1, not to any address.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[16];
  // The kernel prints ports as four upper-case hex digits, so port 8080 is searched for as :1F90.
  std::snprintf(want, sizeof want, ":%04X", shell_->port());
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream is(line);
    std::string sl, local, remote, st;
    is >> sl >> local >> remote >> st;
    // State 0A is LISTEN. The local field is eight hex digits of address, then the colon and port,
    // so substr(8) is compared with the port text. The table's title line has no such state and is
    // passed over.
    if (st == "0A" && local.size() > 8 && local.substr(8) == want) {
      EXPECT_EQ(local.substr(0, 8), "0100007F");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // Another loopback address of this machine is not served.
  httplib::Client other("127.0.0.2", shell_->port());
  other.set_connection_timeout(1);
  EXPECT_FALSE(other.Get("/bridge.js"));
}

TEST_F(Bridge, TrayStartSendsStartMonitorToTheEventStream) {
  httplib::Client ev("127.0.0.1", shell_->port());
  std::string received;
  // The request blocks while the stream is open, hence the thread. Pieces are appended before the
  // search, so an event name split over two of them is still found; returning false ends the
  // request.
  std::thread reader([&] {
    ev.Get(("/events?token=" + shell_->token()).c_str(), [&](const char* data, size_t n) {
      received.append(data, n);
      return received.find("event: start-monitor") == std::string::npos;
    });
  });
  // Gives the reader time to open the stream before the tray event is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client c("127.0.0.1", shell_->port());
  auto r = c.Post(("/test/tray/start?token=" + shell_->token()).c_str(), "", "text/plain");
  ASSERT_TRUE(r);
  // The reader thread writes received, so it must have ended before the text is examined here.
  reader.join();
  EXPECT_NE(received.find("event: start-monitor\ndata: null\n\n"), std::string::npos);
  // Without the token the stream is refused.
  EXPECT_EQ(c.Get("/events")->status, 403);
}

TEST(BridgeLifecycle, QuitRightAfterStartEndsTheProgram) {
  // A quit that arrives before the server has started listening must still end run().
  for (int i = 0; i < 20; ++i) {
    shell::http::HttpShellOptions o;
    o.print_address = false;
    auto shell = std::make_unique<shell::http::HttpShell>(o);
    auto done = std::async(std::launch::async, [&] { return lib::run(*shell); });
    shell->exit(0);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not return after quit (iteration " << i << ")";
      // Leaving the test normally would hang: the destructor of a future from std::async waits for
      // its task, and run() has not returned.
      std::quick_exit(1);
    }
    EXPECT_EQ(done.get(), 0);
  }
}

}  // namespace
