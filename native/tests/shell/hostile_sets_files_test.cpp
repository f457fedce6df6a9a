// Attacks on the bridge, the element-set catalogue and the file readers, through the loopback
// bridge as the page calls them: a silent or garbage-answering element-set service, a photo that
// is its format's magic and zeros, large bodies that fill the in-flight budget, and bodies that
// drip a byte at a time over the connection cap. Every loop is bounded in count and time; all
// traffic goes to 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "backend/element_sets.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "shell/http/http_server.hpp"
#include "shell/http/http_shell.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_env.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lib::json;

struct Sock {
  int fd = -1;
  explicit Sock(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // The status line of what arrives within `ms` ("" when nothing does).
  std::string status_within(int ms) const {
    std::string out;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until && out.find("\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out.substr(0, out.find("\r\n"));
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// ---- The in-flight budget of bodies, on the server alone ----------------------------------

// Large bodies that arrive (so their room is taken) and then wait for their last byte fill the
// room they may take; a small command still finds the room kept for it, and so does the next.
TEST(HostileBudget, LargeBodiesLeaveTheRoomKeptForSmallCommands) {
  shell::http::Server server;
  ASSERT_TRUE(server.bind(0));
  shell::http::Handlers h;
  h.on_head = [](const shell::http::Request&) { return shell::http::Head{std::nullopt, 1ull << 30}; };
  h.on_request = [](shell::http::Request&& req, shell::http::Reply reply) {
    shell::http::Response r;
    r.set(200, std::to_string(req.body.size()));
    reply(std::move(r));
  };
  server.start(h);
  // Eight bodies of 64 MiB each would take the whole 512 MiB once past half their length.
  constexpr std::uint64_t kLarge = 64ull << 20;
  const std::string part(std::size_t(kLarge / 2 + (1u << 20)), 'x');
  std::vector<std::unique_ptr<Sock>> large;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    large.push_back(std::make_unique<Sock>(server.port()));
    ASSERT_GE(large.back()->fd, 0);
    const bool sent = large.back()->send("POST /bulk HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLarge) +
                                         "\r\n\r\n") &&
                      large.back()->send(part);
    // Refused: answered 503, or closed with its body unread (the answer may be lost with it).
    refused += !sent || large.back()->status_within(300).starts_with("HTTP/1.1 503");
  }
  // A loaded machine may answer the refusal later than the moment given to each body above:
  // the bodies are asked again, all of them, until one has been refused or half a minute has
  // passed (a body that was let in is never answered, as its last byte never comes).
  for (const auto until = Clock::now() + std::chrono::seconds(30); refused == 0 && Clock::now() < until;) {
    for (const auto& s : large) refused += s->status_within(20).starts_with("HTTP/1.1 503");
  }
  EXPECT_GE(refused, 1) << "large bodies alone may not take the whole budget";
  for (int k = 0; k < 3; ++k) {
    Sock small(server.port());
    const std::string body(64 * 1024, 'y');
    ASSERT_TRUE(small.send("POST /cmd HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(small.status_within(5000), "HTTP/1.1 200 OK") << "a small command beside a full budget of large bodies";
  }
  large.clear();
  server.stop();
}

// ---- The whole program on the loopback bridge ---------------------------------------------

class HostileRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib::register_all_commands();
    shell::http::HttpShellOptions o;
    o.print_address = false;
    shell_ = new shell::http::HttpShell(o);
    thread_ = new std::thread([] { lib::run(*shell_); });
    shell_->wait_until_serving();
  }
  static void TearDownTestSuite() {
    shell_->exit(0);
    thread_->join();
    delete thread_;
    delete shell_;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/hc-rows-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = fs::canonical(tmpl);
    for (const char* f : {"Pictures", "Documents"}) fs::create_directories(home_ / f);
    env_home_.emplace("HOME", home_.string());
    env_profile_.emplace("USERPROFILE", std::nullopt);
  }
  void TearDown() override {
    tle::forget_download_attempts();
    env_profile_.reset();
    env_home_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  static int port() { return shell_->port(); }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  // One command through the bridge; status and body (status 0: no answer within the time).
  static std::pair<int, json> command(const std::string& name, const json& args, int timeout_s = 20) {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(timeout_s);
    auto r = c.Post("/ipc/" + name, {{"X-HC-Token", shell_->token()}}, args.dump(), "application/json");
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

  static shell::http::HttpShell* shell_;
  static std::thread* thread_;
  fs::path home_;
  std::optional<test_support::ScopedEnv> env_home_, env_profile_;
};
shell::http::HttpShell* HostileRows::shell_ = nullptr;
std::thread* HostileRows::thread_ = nullptr;

// A photo of 1 GiB that is the PNG signature and zeros (sparse: made at once) answers its file
// time within the time of a normal photo, and the bridge serves other commands meanwhile.
TEST_F(HostileRows, AMagicAndZerosPhotoAnswersAtOnce) {
  const fs::path p = home_ / "Pictures/zeros.png";
  std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  ASSERT_EQ(::truncate(p.c_str(), 1ll << 30), 0);
  std::vector<std::future<std::pair<int, json>>> calls;
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return command("read_photo_time", json{{"path", p.string()}}); }));
  for (auto& c : calls) {
    auto [status, body] = c.get();
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["source"], "mtime");
  }
  const double ms = ms_since(t0);
  EXPECT_LT(ms, 5000.0) << "four dates of a 1 GiB PNG of zeros";
  std::printf("four read_photo_time of a 1 GiB PNG of zeros: %.0f ms\n", ms);
}

// An element-set service that answers late and with no sets: the first load pays for it once;
// commands that come meanwhile or after answer from the old cache at once and say it is stale;
// the service is asked once.
TEST_F(HostileRows, ASilentServiceCostsOnce) {
  test_support::FakeHttpService svc;
  svc.route(backend::kElementSetPaths[0], test_support::delayed(std::chrono::milliseconds(2500), "maintenance"));
  for (int i = 1; i < 4; ++i) svc.route(backend::kElementSetPaths[i], test_support::reply(200, "maintenance"));
  test_support::ScopedEnv celestrak("HC_CELESTRAK_URL", svc.origin());
  test_support::ScopedEnv web("HC_WEB_SERVICE_ORIGIN", test_support::FakeHttpService::closed_origin());
  // A cache two days old by the system clock.
  fs::create_directories(home_ / ".halvorn");
  std::ofstream(home_ / ".halvorn/celestrak-visual.tle")
      << "# halvorn-corvada tle cache\n# fetched_unix_ms=" << (tle::system_now_unix_ms() - 48 * 3600000ll)
      << "\n# source=celestrak-visual+stations\n" << test_support::named_set("ISS (ZARYA)", "25544");
  const auto t0 = Clock::now();
  auto first = std::async(std::launch::async, [] { return command("tle_status", json::object()); });
  while (svc.requests().empty() && ms_since(t0) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> waits;
  for (int k = 0; k < 6; ++k) {
    const auto t = Clock::now();
    auto [status, body] = k % 2 ? command("tle_status", json::object())
                                : command("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"hours", 2}});
    waits.push_back(ms_since(t));
    ASSERT_EQ(status, 200) << body.dump();
    if (k % 2) EXPECT_EQ(body["source"].get<std::string>().rfind("cache-stale (", 0), 0u) << body.dump();
    else EXPECT_EQ(body["source"], "local");
  }
  auto [status, body] = first.get();
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["refresh_failure"], "garbage") << body.dump();
  for (int k = 0; k < 4; ++k) {
    const auto t = Clock::now();
    auto [s2, b2] = command("tle_status", json::object());
    waits.push_back(ms_since(t));
    ASSERT_EQ(s2, 200);
    EXPECT_EQ(b2["source"], body["source"]) << "after the failure: the old cache, with its cause";
  }
  EXPECT_LT(percentile(waits, 1.0), 1000.0) << "ms a command waited on the silent service";
  EXPECT_EQ(svc.targets().size(), 4u) << "one download for every command";
  std::printf("commands beside and after a failing download: p50 %.1f ms, max %.1f ms\n", percentile(waits, 0.5),
              percentile(waits, 1.0));
}

// Bodies with the token that drip one byte every 0.4 s over the whole connection cap fall behind
// the floor rate: they give way, and the page's commands are served beside them.
TEST_F(HostileRows, DrippingBodiesGiveWayToThePage) {
  std::vector<std::unique_ptr<Sock>> drip;
  for (std::size_t i = 0; i < shell::http::kMaxConnections + 12; ++i) {
    drip.push_back(std::make_unique<Sock>(port()));
    drip.back()->send("POST /ipc/radiant_status HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{");
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (int k = 0; k < 15 && !stop; ++k) {
      for (auto& s : drip) s->send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::vector<double> waits;
  int served = 0;
  const json args{{"unixMs", 1723420800000}, {"lat", 45}, {"lon", 5}};
  for (int k = 0; k < 40; ++k) {
    const auto t = Clock::now();
    auto [status, body] = command("radiant_status", args, 5);
    waits.push_back(ms_since(t));
    served += status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  dripper.join();
  EXPECT_EQ(served, 40) << "commands served among " << drip.size() << " dripping bodies";
  EXPECT_LT(percentile(waits, 0.99), 1000.0);
  std::printf("small commands beside %zu dripping bodies: p50 %.1f ms, p99 %.1f ms\n", drip.size(), percentile(waits, 0.5),
              percentile(waits, 0.99));
}

// Eight analyses of a real all-sky photo at once: the page's small commands are still served
// beside them, and their latency is printed.
TEST_F(HostileRows, SmallCommandsBesideEightAnalyses) {
  const fs::path photo = fs::path(HC_TESTDATA_DIR) / "realsky/fe10_allsky_meteor_20210421.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << "test data absent: " << photo;
  const fs::path mine = home_ / "Pictures/sky.jpg";
  fs::copy_file(photo, mine);  // a temporary copy in this test's home, where the guard allows it
  std::atomic<int> running{8};
  std::vector<std::future<int>> analyses;
  for (int i = 0; i < 8; ++i)
    analyses.push_back(std::async(std::launch::async, [&] {
      auto [status, body] = command("analyze_real_image", json{{"path", mine.string()}}, 300);
      --running;
      return status;
    }));
  std::vector<double> waits;
  int served = 0;
  const json args{{"unixMs", 1723420800000}, {"lat", 45}, {"lon", 5}};
  for (int k = 0; k < 400 && running > 0; ++k) {
    const auto t = Clock::now();
    auto [status, body] = command("radiant_status", args, 10);
    waits.push_back(ms_since(t));
    served += status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (auto& a : analyses) EXPECT_EQ(a.get(), 200);
  EXPECT_EQ(served, int(waits.size()));
  EXPECT_LT(percentile(waits, 0.99), 2000.0);
  std::printf("small commands beside 8 analyses: %zu probes, p50 %.1f ms, p99 %.1f ms\n", waits.size(), percentile(waits, 0.5),
              percentile(waits, 0.99));
}

}  // namespace
