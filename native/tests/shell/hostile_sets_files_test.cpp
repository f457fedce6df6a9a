// Attacks on the bridge, the element-set catalogue and the file readers, through the loopback
// bridge as the page calls them: a silent or garbage-answering element-set service, a photo that
// is its format's magic and zeros, large bodies that fill the in-flight budget, a 200 MB report
// saved by the released program, an import of 90,000 sets with refused ones and its passes,
// bodies that drip a byte at a time and clients without the token that read slowly or ask
// again and again over the connection cap. Every loop is bounded in count and time; all
// traffic goes to 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/element_sets.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "shell/http/http_server.hpp"
#include "shell/http/http_shell.hpp"
#include "support/fake_http.hpp"
#include "support/path_swapper.hpp"
#include "support/raw_socket.hpp"
#include "support/scoped_env.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lib::json;

using Sock = test_support::RawSocket;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// ---- The in-flight budget of bodies, on the server alone ----------------------------------

// Answers every request with the length of its body.
void answer_body_size(shell::http::Request&& req, shell::http::Reply reply) {
  shell::http::Response r;
  r.set(200, std::to_string(req.body.size()));
  reply(std::move(r));
}

// Large bodies that arrive (so their room is taken) and then wait for their last byte fill the
// room they may take; a small command still finds the room kept for it, and so does the next.
TEST(HostileBudget, LargeBodiesLeaveTheRoomKeptForSmallCommands) {
  shell::http::Server server;
  ASSERT_TRUE(server.bind(0));
  shell::http::Handlers h;
  h.on_head = [](const shell::http::Request&) { return shell::http::Head{std::nullopt, 1ull << 30}; };
  h.on_request = answer_body_size;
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

// A body whose client keeps sending while the network thread is given no time (as on a machine
// busy with other work) falls behind the floor rate by the server's lag, not its client's: its
// bytes wait in the socket, they are read when the thread runs again, and the body is answered
// whole. A header handler held for twice the grace stands for the busy machine: the body then
// lags behind the floor by more than the socket's buffers hold.
TEST(HostileBudget, ABodyKeptComingWhileTheServerLaggedIsReadWhole) {
  shell::http::Server server;
  ASSERT_TRUE(server.bind(0));
  shell::http::Handlers h;
  h.on_head = [](const shell::http::Request& req) {
    if (req.path == "/hold") std::this_thread::sleep_for(shell::http::kHeaderDeadline + std::chrono::seconds(10));
    return shell::http::Head{std::nullopt, 64ull << 20};
  };
  h.on_request = answer_body_size;
  server.start(h);
  constexpr std::size_t kBody = 64u << 20;
  Sock body(server.port());
  ASSERT_GE(body.fd, 0);
  ASSERT_TRUE(body.send("POST /bulk HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                        std::string(64 * 1024, 'x')));
  ASSERT_TRUE(body.drained_within(10000)) << "the body's first bytes read";
  Sock hold(server.port());
  ASSERT_TRUE(hold.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The rest at once, as fast as the socket takes it: the client never falls behind.
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = body.send(std::string(kBody - 64 * 1024, 'x')); });
  const std::string answer = body.recv_for(60000);
  const std::string held = hold.status_within(30000);
  // Stopped before the sender is joined: a server that stopped reading closes the socket under
  // a sender that would otherwise block for ever.
  server.stop();
  sender.join();
  EXPECT_TRUE(sent) << "the body was cut while its client kept sending";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(kBody)), std::string::npos) << answer.substr(0, 200);
  EXPECT_TRUE(held.starts_with("HTTP/1.1 ")) << "the held request answered too";
}

// A body sent in bursts of two whole chunks every 2 s keeps a quarter of the floor rate: each
// burst fills the server's reads as a client ahead of a lagging server does, and yet it is cut
// within a few seconds of the grace, not kept open by each burst.
TEST(HostileBudget, ABodyInBurstsBelowTheFloorIsCut) {
  shell::http::Server server;
  ASSERT_TRUE(server.bind(0));
  shell::http::Handlers h;
  h.on_head = [](const shell::http::Request&) { return shell::http::Head{std::nullopt, 64ull << 20}; };
  h.on_request = answer_body_size;
  server.start(h);
  Sock body(server.port());
  ASSERT_GE(body.fd, 0);
  ASSERT_TRUE(body.send("POST /bulk HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(64u << 20) + "\r\n\r\n"));
  const auto start = Clock::now();
  bool closed = false;
  for (int k = 0; k < 12 && !closed; ++k) {
    if (!body.send(std::string(512 * 1024, 'x'))) break;
    closed = body.closed_within(2000);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.stop();
  EXPECT_LT(seconds, 16.0) << "a body at a quarter of the floor rate kept open by its bursts";
  std::printf("a body in bursts at a quarter of the floor rate: closed after %.1f s\n", seconds);
}

// Twenty thousand requests pipelined on one connection, every tenth with a body, each answered
// on the network thread as its handler is called: all are answered, in order, each handler
// called alone (never from within another's reply) and at the same depth of the stack, so that
// a long pipeline cannot grow the stack. Bounded: one connection, 60 s.
TEST(HostilePipeline, ManyRequestsOnOneConnectionAnsweredInOrderOnAFlatStack) {
  shell::http::Server server;
  ASSERT_TRUE(server.bind(0));
  int depth = 0, deepest = 0;  // the network thread's alone
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  shell::http::Handlers h;
  h.on_head = [](const shell::http::Request&) { return shell::http::Head{std::nullopt, 1024}; };
  h.on_request = [&](shell::http::Request&& req, shell::http::Reply reply) {
    const char here = 0;
    low = std::min(low, reinterpret_cast<std::uintptr_t>(&here));
    high = std::max(high, reinterpret_cast<std::uintptr_t>(&here));
    deepest = std::max(deepest, ++depth);
    shell::http::Response r;
    r.set(200, req.path.substr(1) + (req.body.empty() ? "" : ":" + req.body));
    reply(std::move(r));
    --depth;
  };
  server.start(h);
  constexpr int kRequests = 20000;
  std::string pipeline;
  for (int i = 0; i < kRequests; ++i)
    pipeline += i % 10 == 9 ? "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                            : "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  Sock s(server.port());
  ASSERT_GE(s.fd, 0);
  std::thread sender([&] { s.send(pipeline); });
  std::string got;
  int answered = 0, in_order = 0;
  std::size_t at = 0;
  char buf[65536];
  for (const auto until = Clock::now() + std::chrono::seconds(60); answered < kRequests && Clock::now() < until;) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
    for (;;) {
      const auto end = got.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const auto cl = got.find("Content-Length: ", at);
      if (cl == std::string::npos || cl > end) break;
      const std::size_t len = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() < end + 4 + len) break;
      const std::string body = got.substr(end + 4, len);
      const std::string want = std::to_string(answered) + (answered % 10 == 9 ? ":hello" : "");
      in_order += got.compare(at, 15, "HTTP/1.1 200 OK") == 0 && body == want;
      ++answered;
      at = end + 4 + len;
    }
  }
  server.stop();  // first: a sender blocked on a server that stopped reading is let go
  sender.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(in_order, kRequests) << "answers in the order asked, each to its own request";
  EXPECT_EQ(deepest, 1) << "a handler called from within another's reply";
  EXPECT_LT(high - low, 64u * 1024) << "bytes of stack between the shallowest and the deepest handler";
  std::printf("%d pipelined requests on one connection: %d answered in order, handlers' stack span %zu bytes\n", kRequests,
              in_order, std::size_t(high - low));
}

// ---- The released program's own memory -----------------------------------------------------

// The peak resident memory of a process so far, in KiB (its VmHWM), or -1.
long peak_kib_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A report of 200 MB saved through the loopback bridge of the released program: the program's
// peak memory grows by about the report's size once (the request text becomes the report in its
// own buffer), and the file holds the report exactly.
TEST(HostileMemory, ALargeReportSavedTakesItsSizeOnce) {
  char tmpl[] = "/tmp/hc-report-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = fs::canonical(tmpl);
  fs::create_directories(home / "Documents");
  // The program's own error output is kept beside its home: a failure below says why it ended.
  const fs::path errors = home.string() + ".stderr";
  FILE* out = ::popen(("echo $$; HOME='" + home.string() + "' exec '" HC_PROGRAM "' --serve 2>'" + errors.string() +
                       "' </dev/null").c_str(),
                      "r");
  ASSERT_NE(out, nullptr);
  char line[512];
  int pid = -1, port = 0;
  std::string token;
  if (std::fgets(line, sizeof line, out)) pid = std::atoi(line);
  if (std::fgets(line, sizeof line, out)) {
    const std::string address = line;
    const auto at = address.find("127.0.0.1:"), tk = address.find("?token=");
    if (at != std::string::npos && tk != std::string::npos) {
      port = std::atoi(address.c_str() + at + 10);
      token = address.substr(tk + 7, 32);
    }
  }
  ASSERT_GT(port, 0) << "the program did not print its address";
  // 200 MB of text with a line end and an accent every 1000 characters, both escaped in the
  // request text.
  constexpr std::size_t kReport = 200'000'000;
  std::string report;
  report.reserve(kReport);
  while (report.size() + 1002 < kReport) report.append(999, 'a').append("\n\u00e9");
  report.resize(kReport, 'z');
  const std::string body = json{{"dir", (home / "Documents").string()}, {"name", "big.txt"}, {"contents", report}}.dump(-1, ' ', true);
  const std::string head = report.substr(0, 4008);
  std::string().swap(report);
  const long before = peak_kib_of(pid);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(300);
  c.set_write_timeout(300);
  auto r = c.Post("/ipc/save_report_file", {{"X-HC-Token", token}}, body, "application/json");
  const long after = peak_kib_of(pid);
  // Still running when asked to end, or ended on its own before (a crash, a kill for memory).
  std::string state;
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::getline(stat, state);
  }
  const auto paren = state.rfind(')');
  const bool ended_early = paren == std::string::npos || state.compare(paren, 3, ") Z") == 0;
  ::kill(pid, SIGTERM);
  const int status = ::pclose(out);
  std::string why;
  {
    std::ifstream in(errors);
    why.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(errors);
  const std::string ended = (ended_early ? "the program had ended before the end of the upload, " : "") +
                            (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "exit status " + std::to_string(WEXITSTATUS(status))) +
                            "; its error output: " + why.substr(0, 4000);
  ASSERT_TRUE(r) << httplib::to_string(r.error()) << "; " << ended;
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200) << "; " << ended;
  const auto saved = home / "Documents/big.txt";
  ASSERT_EQ(fs::file_size(saved), kReport);
  std::string got(head.size(), '\0');
  std::ifstream(saved, std::ios::binary).read(got.data(), std::streamsize(got.size()));
  EXPECT_EQ(got, head) << "the report as sent";
  const double gain = double(after - before) * 1024.0 / double(fs::file_size(saved));
  EXPECT_LT(gain, 1.35) << "the peak memory gained, in report sizes";
  std::printf("a %.0f MB report saved: peak memory %ld -> %ld MiB, gain %.2f x its size\n", double(body.size()) / 1e6,
              before / 1024, after / 1024, gain);
  fs::remove_all(home);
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
  // The bound of a command's wait beside hostile work, in ms: `quiet_ms` plus three times the
  // slowest of three answers before that work, which a busy machine stretches as it stretches
  // those beside it (on a quiet machine they take a millisecond or two). A command held behind
  // the work waits for its deadline or its end.
  static double calm_bound_ms(double quiet_ms) {
    double calm = 0;
    for (int i = 0; i < 3; ++i) {
      const auto t = Clock::now();
      EXPECT_EQ(command("radiant_status", json{{"unixMs", 1723420800000}, {"lat", 45}, {"lon", 5}}).first, 200);
      calm = std::max(calm, ms_since(t));
    }
    return quiet_ms + 3 * calm;
  }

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
  const double bound_ms = calm_bound_ms(1000);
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
  EXPECT_LT(percentile(waits, 1.0), bound_ms) << "ms a command waited on the silent service";
  EXPECT_EQ(svc.targets().size(), 4u) << "one download for every command";
  std::printf("commands beside and after a failing download: p50 %.1f ms, max %.1f ms\n", percentile(waits, 0.5),
              percentile(waits, 1.0));
}

// An imported catalogue of 90,000 sets of this day, five more refused by their check digit or
// their columns: the import counts the refused ones, and 24 hours of passes over it answer with
// the window the work bound keeps, said in the reply (before any bound: 118 s for the call).
TEST_F(HostileRows, PassesOverNinetyThousandImportedSets) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char epoch[16];
  std::snprintf(epoch, sizeof epoch, "%02d%03d.%08d", utc.tm_year % 100, utc.tm_yday + 1, 25000000);
  std::string text;
  for (unsigned i = 0; i < 90000; ++i) {
    auto s = test_support::tle_set(test_support::padded_number(10000 + i), (i * 37) % 360 + 0.1234, (i * 53) % 360 + 0.5678);
    s.line1 = test_support::with_check_digit(s.line1.replace(18, 14, epoch).substr(0, 68));
    text += "SAT " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  for (unsigned i = 0; i < 5; ++i) {
    auto s = test_support::tle_set(test_support::padded_number(100 + i));
    if (i % 2 == 0) s.line1.back() = s.line1.back() == '9' ? '0' : char(s.line1.back() + 1);
    else s.line2 = (s.line2.substr(0, 10) + " " + s.line2.substr(10)).substr(0, 69);
    text += "BAD " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  const fs::path file = home_ / "Documents/big.tle";
  std::ofstream(file, std::ios::binary) << text;
  auto [status, imported] = command("tle_import", json{{"path", file.string()}}, 120);
  ASSERT_EQ(status, 200) << imported.dump().substr(0, 300);
  EXPECT_EQ(imported["n"], 90000) << imported.dump().substr(0, 300);
  EXPECT_EQ(imported["refused"], 5);
  const auto t0 = Clock::now();
  auto [ps, passes] = command("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"hours", 24}}, 240);
  const double ms = ms_since(t0);
  ASSERT_EQ(ps, 200) << passes.dump().substr(0, 300);
  EXPECT_EQ(passes["window_cut"], true);
  EXPECT_EQ(passes["window_hours"], 2);
  EXPECT_GT(passes["n_passes"].get<int>(), 0);
  EXPECT_LT(ms, 120000.0) << "passes over 90,000 sets";
  std::printf("24 h of passes asked over 90,000 imported sets: %.0f ms, window kept %d h, %d passes\n", ms,
              passes["window_hours"].get<int>(), passes["n_passes"].get<int>());
}

// Bodies with the token that drip one byte every 0.4 s over the whole connection cap fall behind
// the floor rate: they give way, and the page's commands are served beside them.
TEST_F(HostileRows, DrippingBodiesGiveWayToThePage) {
  const double bound_ms = calm_bound_ms(1000);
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
  EXPECT_LT(percentile(waits, 0.99), bound_ms);
  std::printf("small commands beside %zu dripping bodies: p50 %.1f ms, p99 %.1f ms\n", drip.size(), percentile(waits, 0.5),
              percentile(waits, 0.99));
}

// Local clients without the token, 400 of them arriving one every 20 ms over the whole
// connection cap: a quarter fetch one of the page's files and take it a few bytes at a time,
// the others ask for a missing file again and again on their kept connection (so that they are
// never the longest idle, the page's connection between two of its calls is). They give way to one another, never to the page, whose calls, on a connection
// kept between them or on new ones, are all served. Bounded: 400 clients, 80 calls, about 12 s.
TEST_F(HostileRows, SlowReadersWithoutTheTokenGiveWayToThePage) {
  constexpr int kReaders = 400;
  std::mutex mu;
  std::vector<std::unique_ptr<Sock>> readers;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread attack([&] {
    const std::string get = "GET /lang-en.js HTTP/1.1\r\n" + host() + "\r\n";
    const std::string ask = "GET /missing.js HTTP/1.1\r\n" + host() + "\r\n";
    char buf[4096];
    for (int round = 0; !stop && round < 1000; ++round) {
      if (opened < kReaders) {
        auto s = std::make_unique<Sock>(port());
        int small = 2048;
        if (opened % 4 == 0) ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        s->send(opened % 4 == 0 ? get : ask);
        std::lock_guard lock(mu);
        readers.push_back(std::move(s));
        ++opened;
      }
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < readers.size(); ++i) {
        Sock& r = *readers[i];
        if (r.fd < 0) continue;
        const bool asker = i % 4 != 0;
        ssize_t n = ::recv(r.fd, buf, asker ? sizeof buf : 64, MSG_DONTWAIT);
        while (asker && n > 0) n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(r.fd);
          r.fd = -1;
        } else if (asker) {
          r.send(ask);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (opened < int(shell::http::kMaxConnections) + 20 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  httplib::Client kept("127.0.0.1", port());
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);  // as a browser sends (else its body waits on the delayed ack of its headers)
  kept.set_read_timeout(5);
  const json args{{"unixMs", 1723420800000}, {"lat", 45}, {"lon", 5}};
  std::vector<double> waits;
  int served = 0;
  std::string last;
  for (int k = 0; k < 80; ++k) {
    const auto t = Clock::now();
    int status = 0;
    if (k % 2 == 0) {
      auto r = kept.Post("/ipc/radiant_status", {{"X-HC-Token", shell_->token()}}, args.dump(), "application/json");
      status = r ? r->status : 0;
      if (!r) last = httplib::to_string(r.error());
    } else {
      status = command("radiant_status", args, 5).first;
    }
    waits.push_back(ms_since(t));
    served += status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  attack.join();
  // (A reader pushed out sees its end close only once it has read what the kernel still holds
  // of its reply: the page's calls are what is judged.)
  EXPECT_EQ(served, 80) << "calls of the page served among " << opened << " slow readers without the token; last failure: " << last;
  std::vector<double> on_kept, on_new;
  for (std::size_t k = 0; k < waits.size(); ++k) (k % 2 ? on_new : on_kept).push_back(waits[k]);
  std::printf("page calls beside %d slow readers without the token: %d of 80 served, p50 %.1f ms, p99 %.1f ms "
              "(kept connection p50 %.1f ms, new connections p50 %.1f ms)\n",
              opened.load(), served, percentile(waits, 0.5), percentile(waits, 0.99), percentile(on_kept, 0.5),
              percentile(on_new, 0.5));
}

// ---- The element sets, the files and the triangulation, through the bridge -------------

// A set of the fixture's orbit with its epoch field replaced ("YYDDD.DDDDDDDD" of `t`) and,
// for a geostationary one, its inclination, eccentricity, mean motion and node.
std::string set_text(const std::string& name, unsigned number, std::time_t t, double raan = 247.4627, bool geo = false) {
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char epoch[16];
  std::snprintf(epoch, sizeof epoch, "%02d%03d.%08d", utc.tm_year % 100, utc.tm_yday + 1,
                int((utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec) / 86400.0 * 1e8));
  auto s = test_support::tle_set(test_support::padded_number(number), raan);
  s.line1 = test_support::with_check_digit(s.line1.replace(18, 14, epoch).substr(0, 68));
  if (geo) {
    s.line2.replace(8, 8, "  0.0500");
    s.line2.replace(26, 7, "0002000");
    s.line2.replace(52, 11, " 1.00270000");
    s.line2 = test_support::with_check_digit(s.line2.substr(0, 68));
  }
  return name + "\n" + s.line1 + "\n" + s.line2 + "\n";
}

std::string many_sets(unsigned n, unsigned first, std::time_t t) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += set_text("SAT " + std::to_string(i), first + i, t, i * 7.0);
  return out;
}

// A folder outside this test's home, removed when the test ends, however it ends.
struct OutsideHome {
  fs::path path;
  OutsideHome(const fs::path& home, const char* name)
      : path(home.parent_path() / (home.filename().string() + "-outside") / name) {
    fs::create_directories(path);
  }
  OutsideHome(const OutsideHome&) = delete;
  OutsideHome& operator=(const OutsideHome&) = delete;
  ~OutsideHome() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};

// An import outlives its day: the catalogue stays the user's 40 sets although 2 days old and
// although the service has 2, nobody asking; a refresh answered with garbage names garbage
// (not a silent service) and keeps the import; the user's refresh then replaces it.
TEST_F(HostileRows, AnImportStaysTheUsersAndTheRefreshSaysWhy) {
  test_support::FakeHttpService svc;
  for (int i = 0; i < 4; ++i) svc.route(backend::kElementSetPaths[i], test_support::reply(200, "maintenance"));
  test_support::ScopedEnv celestrak("HC_CELESTRAK_URL", svc.origin());
  test_support::ScopedEnv web("HC_WEB_SERVICE_ORIGIN", test_support::FakeHttpService::closed_origin());
  const std::time_t now = std::time(nullptr);
  const fs::path file = home_ / "Documents/mine.tle";
  std::ofstream(file, std::ios::binary) << many_sets(40, 30000, now);
  auto [st, imported] = command("tle_import", json{{"path", file.string()}});
  ASSERT_EQ(st, 200) << imported.dump();
  ASSERT_EQ(imported["n"], 40);
  // Two days pass for the cache (its fetch time is what ages it).
  const fs::path cache = home_ / ".halvorn/celestrak-visual.tle";
  std::stringstream text;
  text << std::ifstream(cache, std::ios::binary).rdbuf();
  std::string aged = text.str();
  const auto at = aged.find("# fetched_unix_ms=");
  ASSERT_NE(at, std::string::npos) << aged.substr(0, 200);
  aged.replace(at, aged.find('\n', at) - at, "# fetched_unix_ms=" + std::to_string(tle::system_now_unix_ms() - 48 * 3600000ll));
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << aged;
  auto [s1, status] = command("tle_status", json::object());
  ASSERT_EQ(s1, 200) << status.dump();
  EXPECT_EQ(status["n"], 40) << status.dump();
  EXPECT_EQ(status["origin"], "import");
  EXPECT_TRUE(svc.requests().empty()) << "an import is not replaced by a load nobody asked for";
  auto [s2, garbage] = command("tle_refresh", json::object());
  ASSERT_EQ(s2, 200) << garbage.dump();
  EXPECT_EQ(garbage["downloaded"], false);
  EXPECT_EQ(garbage["refresh_failure"], "garbage") << garbage.dump();
  EXPECT_EQ(garbage["n"], 40);
  for (int i = 0; i < 4; ++i) svc.route(backend::kElementSetPaths[i], test_support::reply(200, many_sets(1, 40000 + i % 2, now)));
  auto [s3, refreshed] = command("tle_refresh", json::object());
  ASSERT_EQ(s3, 200) << refreshed.dump();
  EXPECT_EQ(refreshed["downloaded"], true) << "2 sets replace an import of 40 when the user asks: " << refreshed.dump();
  EXPECT_EQ(refreshed["n"], 2);
}

// A file holding an old set of a satellite and then its fresh one: the fresh one gives its
// passes (the old one, first in the file, is too old for any).
TEST_F(HostileRows, AnOldDuplicateDoesNotHideTheSatellite) {
  test_support::ScopedEnv celestrak("HC_CELESTRAK_URL", test_support::FakeHttpService::closed_origin());
  test_support::ScopedEnv web("HC_WEB_SERVICE_ORIGIN", test_support::FakeHttpService::closed_origin());
  const std::time_t now = std::time(nullptr);
  const fs::path file = home_ / "Documents/dup.tle";
  std::ofstream(file, std::ios::binary) << set_text("ISS OLD", 25544, now - 200 * 86400) << set_text("ISS NEW", 25544, now - 3600);
  auto [st, imported] = command("tle_import", json{{"path", file.string()}});
  ASSERT_EQ(st, 200) << imported.dump();
  EXPECT_EQ(imported["n"], 1);
  auto [ps, passes] = command("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"hours", 24}});
  ASSERT_EQ(ps, 200) << passes.dump().substr(0, 300);
  ASSERT_GT(passes["passes"].size(), 0u) << passes.dump().substr(0, 300);
  for (const auto& p : passes["passes"]) EXPECT_EQ(p["name"], "ISS NEW");
  EXPECT_EQ(passes["sets_left_out"], 0);
  std::printf("an old set before the fresh one of the same number: %zu passes in 24 h\n", passes["passes"].size());
}

// A geostationary object is matched at its place, the sighting still (0 or 0.002 deg/s, a
// still camera's measure of it), and is refused for a real motion.
TEST_F(HostileRows, AGeostationaryObjectIsMatchedWhereItStands) {
  test_support::ScopedEnv celestrak("HC_CELESTRAK_URL", test_support::FakeHttpService::closed_origin());
  test_support::ScopedEnv web("HC_WEB_SERVICE_ORIGIN", test_support::FakeHttpService::closed_origin());
  const std::time_t now = std::time(nullptr);
  std::string text;
  for (unsigned i = 0; i < 12; ++i) text += set_text("GEO " + std::to_string(i), 50000 + i, now - 3600, i * 30.0, true);
  const fs::path file = home_ / "Documents/geo.tle";
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(command("tle_import", json{{"path", file.string()}}).first, 200);
  auto [ps, passes] = command("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"hours", 1}});
  ASSERT_EQ(ps, 200) << passes.dump().substr(0, 300);
  json high;
  for (const auto& p : passes["passes"])
    if (p["max_el"].get<int>() >= 20 && (high.is_null() || p["max_el"] > high["max_el"])) high = p;
  ASSERT_FALSE(high.is_null()) << "no geostationary set 20 degrees up: " << passes.dump().substr(0, 300);
  for (const double rate : {0.0, 0.002, 0.5}) {
    auto [is, id] = command("identify_remote", json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", high["culmination_utc"]},
                                                    {"az", high["az_max"]}, {"el", high["max_el"]}, {"rateDegS", rate}});
    ASSERT_EQ(is, 200) << id.dump();
    bool found = false;
    for (const auto& m : id["matches"]) found = found || m["name"] == high["name"];
    EXPECT_EQ(found, rate < 0.1) << rate << " deg/s: " << id.dump().substr(0, 400);
  }
}

// Two tracks without three common instants: the reply names the overlap, never "the same
// directions, 0 degrees" nor the synchronisation of two objects' bearings.
TEST_F(HostileRows, TracksWithoutCommonInstantsNameTheOverlap) {
  json a = json::array(), b = json::array();
  for (int i = 0; i < 20; ++i) {
    a.push_back({{"az", 120 + i * 0.5}, {"el", 40 - i * 0.3}, {"t_ms", 1.7e12 + i * 50}});
    b.push_back({{"az", 100 + i * 0.5}, {"el", 42 - i * 0.3}, {"t_ms", 1.7e12 + 60000 + i * 50}});
  }
  auto [st, out] = command("triangulate_tracks", json{{"trackA", a}, {"latA", 45}, {"lonA", 5}, {"trackB", b}, {"latB", 45},
                                                      {"lonB", 6}, {"sigmaDeg", 2.5}});
  ASSERT_EQ(st, 200) << out.dump();
  EXPECT_EQ(out["triangulated"], false);
  EXPECT_EQ(out["reason"], "moins de 3 instants communs aux deux pistes (synchronisation ou recouvrement insuffisants)")
      << out.dump();
}

// A link planted at ~/.halvorn, to a folder outside the home folder: neither an import nor a
// refresh writes the element-set cache through it.
TEST_F(HostileRows, NoCacheWriteFollowsALinkOutOfHome) {
  test_support::FakeHttpService svc;
  for (int i = 0; i < 4; ++i) svc.route(backend::kElementSetPaths[i], test_support::reply(200, many_sets(1, 40000 + i % 2, std::time(nullptr))));
  test_support::ScopedEnv celestrak("HC_CELESTRAK_URL", svc.origin());
  test_support::ScopedEnv web("HC_WEB_SERVICE_ORIGIN", test_support::FakeHttpService::closed_origin());
  const OutsideHome outside(home_, "cache");
  const fs::path& out_cache = outside.path;
  fs::create_directory_symlink(out_cache, home_ / ".halvorn");
  const fs::path file = home_ / "Documents/mine.tle";
  std::ofstream(file, std::ios::binary) << many_sets(3, 30000, std::time(nullptr));
  auto [si, imported] = command("tle_import", json{{"path", file.string()}});
  EXPECT_NE(si, 200) << imported.dump();
  auto [sr, refreshed] = command("tle_refresh", json::object());
  EXPECT_FALSE(sr == 200 && refreshed.value("downloaded", false) && fs::exists(out_cache / "celestrak-visual.tle")) << refreshed.dump();
  EXPECT_TRUE(fs::is_empty(out_cache)) << "written through ~/.halvorn";
}

// A clip's folder swapped with a link to an outside folder while the page asks its time: the
// outside file's time is never answered. Bounded: 2 s of calls.
TEST_F(HostileRows, AVideoTimeUnderALinkSwapIsNeverTheOutsideFiles) {
  const OutsideHome outside(home_, "target");
  const fs::path videos = home_ / "Videos", target = outside.path;
  fs::create_directories(videos / "sub");
  std::ofstream(videos / "sub/clip.mp4") << "inside";
  std::ofstream(target / "clip.mp4") << "outside";
  const auto set_mtime = [](const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  set_mtime(videos / "sub/clip.mp4", 1500000000);
  set_mtime(target / "clip.mp4", 1700000000);
  fs::create_directory_symlink(target, videos / "swap");
  test_support::PathSwapper swapper(videos / "sub", videos / "swap");
  int outside_times = 0, inside_times = 0, calls = 0;
  httplib::Client c("127.0.0.1", port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  const std::string args = json{{"path", (videos / "sub/clip.mp4").string()}}.dump();
  for (const auto until = Clock::now() + std::chrono::seconds(2); calls < 5000 && Clock::now() < until; ++calls) {
    auto r = c.Post("/ipc/read_video_time", {{"X-HC-Token", shell_->token()}}, args, "application/json");
    if (!r || r->status != 200) continue;
    const json body = json::parse(r->body, nullptr, false);
    if (!body.contains("unix_ms")) continue;
    outside_times += body["unix_ms"] == 1700000000000.0;
    inside_times += body["unix_ms"] == 1500000000000.0;
  }
  EXPECT_GT(swapper.stop(), 100);
  EXPECT_GT(inside_times, 0);
  EXPECT_EQ(outside_times, 0) << "of " << calls << " calls";
  std::printf("read_video_time under a link swap: %d calls, %d inside times, %d outside times\n", calls, inside_times,
              outside_times);
}

// The temporary file a killed write left in a user folder (no writer holds it) is gone once the
// next report is saved there; the report itself is whole.
TEST_F(HostileRows, AKilledWritesTemporaryFileGoesAtTheNextSave) {
  const fs::path left = home_ / "Documents/.hc-0123456789ab.tmp";
  std::ofstream(left, std::ios::binary) << std::string(1 << 20, 'k');
  const timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);
  auto [st, saved] = command("save_report_file", json{{"dir", (home_ / "Documents").string()}, {"name", "r.html"}, {"contents", "rapport"}});
  ASSERT_EQ(st, 200) << saved.dump();
  EXPECT_FALSE(fs::exists(left)) << "the killed write's temporary file";
  std::stringstream got;
  got << std::ifstream(home_ / "Documents/r.html").rdbuf();
  EXPECT_EQ(got.str(), "rapport");
  for (const auto& e : fs::directory_iterator(home_ / "Documents")) EXPECT_EQ(e.path().filename().string().rfind(".hc-", 0), std::string::npos) << e.path();
}

// Eight analyses of a real all-sky photo at once: the page's small commands are still served
// beside them, and their latency is printed.
TEST_F(HostileRows, SmallCommandsBesideEightAnalyses) {
  const fs::path photo = fs::path(HC_TESTDATA_DIR) / "realsky/fe10_allsky_meteor_20210421.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << "test data absent: " << photo;
  const fs::path mine = home_ / "Pictures/sky.jpg";
  fs::copy_file(photo, mine);  // a temporary copy in this test's home, where the guard allows it
  const double bound_ms = calm_bound_ms(2000);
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
  EXPECT_LT(percentile(waits, 0.99), bound_ms);
  std::printf("small commands beside 8 analyses: %zu probes, p50 %.1f ms, p99 %.1f ms\n", waits.size(), percentile(waits, 0.5),
              percentile(waits, 0.99));
}

}  // namespace
