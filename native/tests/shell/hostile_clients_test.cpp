// The loopback bridge and the window's asset server under hostile local clients: trickling
// connections, bodies without a token, oversized declared lengths, piles of event streams,
// compression asked for, and a second instance on a taken port. Every loop is bounded in count
// and time; all traffic goes to 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "shell/http/asset_server.hpp"
#include "shell/http/http_server.hpp"
#include "shell/http/http_shell.hpp"
#include "support/program_run.hpp"
#include "support/raw_socket.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lib::json;

using Sock = test_support::RawSocket;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A body of this suite only, on a name whose real body lives elsewhere; the real one comes
    // back when the suite ends.
    fake_ = new lib::ScopedHandler("identify_remote", [](lib::AppState&, const lib::Invocation&) -> hc::Expected<lib::Reply> {
      json j = json::object();
      j["previews"] = std::string(3 << 20, 'A');  // like the Base64 previews of an analysis
      return lib::Reply::of(std::move(j));
    });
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
    delete fake_;
  }
  static int port() { return shell_->port(); }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  static httplib::Result radiant() {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(5);
    return c.Post("/ipc/radiant_status", {{"X-HC-Token", shell_->token()}},
                  R"({"unixMs":1723420800000,"lat":45,"lon":5})", "application/json");
  }
  // The bound of a command's wait beside hostile clients: `quiet` (a second, two for a whole
  // refusal) plus three times the slowest of three answers before the attack, which a busy
  // machine stretches as it stretches those beside it (on a quiet machine they take a
  // millisecond or two). A command held behind the attack waits for its deadline or its parse.
  static Clock::duration calm_bound(Clock::duration quiet = std::chrono::seconds(1)) {
    Clock::duration calm{};
    for (int i = 0; i < 3; ++i) {
      const auto t = Clock::now();
      EXPECT_TRUE(radiant());
      calm = std::max(calm, Clock::now() - t);
    }
    return quiet + 3 * calm;
  }

  static shell::http::HttpShell* shell_;
  static std::thread* thread_;
  static lib::ScopedHandler* fake_;
};
shell::http::HttpShell* Hostile::shell_ = nullptr;
std::thread* Hostile::thread_ = nullptr;
lib::ScopedHandler* Hostile::fake_ = nullptr;

// 100 connections trickle header or body bytes for 3 s; meanwhile, and after, a normal request
// (the page's own) is answered within a second, and the trickling ones are dropped.
TEST_F(Hostile, TricklingClientsDoNotStallOthers) {
  const auto bound = calm_bound();
  std::vector<std::unique_ptr<Sock>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Sock>(port()));
    ASSERT_GE(slow.back()->fd, 0);
    if (i % 2) {
      // A body that never comes: headers complete, with the token, then one byte now and then.
      slow.back()->send("POST /ipc/radiant_status HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{");
    }
  }
  const std::string line = "GET /bridge.js HTTP/1.1\r\n" + host() + "\r\n";
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (std::size_t k = 0; !stop && k < 40; ++k) {
      for (std::size_t i = 0; i < slow.size(); ++i) slow[i]->send(i % 2 ? std::string(" ") : line.substr(k % line.size(), 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  auto r = radiant();
  const auto answered_in = Clock::now() - t0;
  ASSERT_TRUE(r) << "no answer while 100 clients trickle";
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(answered_in, bound);
  std::this_thread::sleep_for(std::chrono::milliseconds(2700));
  const auto t1 = Clock::now();
  auto again = radiant();
  ASSERT_TRUE(again);
  EXPECT_LT(Clock::now() - t1, bound);
  // By the header deadline (5 s) and the body floor rate, the tricklers are dropped.
  int dropped = 0;
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(6500));
  for (auto& s : slow) dropped += s->closed_within(100) ? 1 : 0;
  stop = true;
  trickler.join();
  EXPECT_EQ(dropped, 100);
}

// The window's asset server with 60 trickling connections still serves a file at once.
TEST(HostileAssets, TricklingClientsDoNotStallTheAssetServer) {
  char tmpl[] = "/tmp/hc-hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  fs::create_directories(base / "Videos");
  std::ofstream(base / "Videos/a.webm") << "0123456789";
  shell::http::AssetServer server("corvada://localhost");
  ASSERT_TRUE(server.start([base] { return std::vector<std::string>{(base / "Videos").string()}; }));
  const int port = std::stoi(server.origin().substr(std::string("http://127.0.0.1:").size()));
  const std::string asset = "/asset?token=" + server.token() + "&path=" + httplib::detail::encode_query_param((base / "Videos/a.webm").string());
  // A busy machine serves slowly without any trickler: three times the slowest of three
  // answers before them (each on a new connection) is allowed on top of the second.
  Clock::duration calm{};
  for (int i = 0; i < 3; ++i) {
    httplib::Client alone("127.0.0.1", port);
    alone.set_read_timeout(30);
    const auto t = Clock::now();
    ASSERT_TRUE(alone.Get(asset.c_str()));
    calm = std::max(calm, Clock::now() - t);
  }
  std::vector<std::unique_ptr<Sock>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<Sock>(port));
    slow.back()->send("G");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(3);
  const auto t0 = Clock::now();
  auto r = c.Get(asset.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1) + 3 * calm);
  server.stop();
  fs::remove_all(base);
}

// A 400 MB body without a token is refused from its headers: 403 comes back while the client
// is still sending, and the process's peak memory barely moves.
TEST_F(Hostile, BodyWithoutTokenIsRefusedBeforeItIsRead) {
  const long before = peak_rss_kib();
  Sock s(port());
  ASSERT_TRUE(s.send("POST /ipc/save_report_file HTTP/1.1\r\n" + host() +
                     "Content-Type: application/json\r\nContent-Length: 400000000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 400 && !stop; ++i)
      if (!s.send(chunk)) break;
  });
  const std::string answer = s.recv_for(3000);
  stop = true;
  ::shutdown(s.fd, SHUT_RDWR);
  sender.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak memory gained";
}

// A declared length over the command's limit is answered 413 with a text at once, even with
// the token; a declared length within the limit goes through.
TEST_F(Hostile, OversizedDeclaredLengthIs413AtOnce) {
  struct Case {
    const char* path;
    std::uint64_t length;
    bool refused;
  };
  const Case cases[] = {
      {"/ipc/radiant_status", 9u << 20, true},
      {"/ipc/video_push_frame", 4'200'001, true},
      {"/ipc/save_report_file", 300u << 20, true},
      {"/shell/version", 2u << 20, true},
      {"/ipc/radiant_status", 2, false},
  };
  for (const auto& c : cases) {
    Sock s(port());
    s.send(std::string("POST ") + c.path + " HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" +
           (c.refused ? "" : "{}"));
    const std::string answer = s.recv_for(2000);
    if (c.refused) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << c.path << ": " << answer.substr(0, 120);
      EXPECT_NE(answer.find("corps de requête trop grand"), std::string::npos) << c.path;
      EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 422", 0), 0u) << c.path << ": " << answer.substr(0, 120);
    }
  }
  EXPECT_EQ(shell::http::body_limit_for("POST", "/ipc/solve_luma"), 130'000'000u);
  EXPECT_EQ(shell::http::body_limit_for("GET", "/asset"), 0u);
}

// A client that asks leave before sending its body gets "100 Continue", then its answer; one
// refused on its headers gets the refusal instead and never sends the body.
TEST_F(Hostile, ExpectContinueIsHonoured) {
  const std::string body = R"({"unixMs":1723420800000,"lat":45,"lon":5})";
  const std::string head = "POST /ipc/radiant_status HTTP/1.1\r\n" + host() +
                           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
  Sock s(port());
  s.send(head + "X-HC-Token: " + shell_->token() + "\r\n\r\n");
  EXPECT_EQ(s.recv_for(1000).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
  s.send(body);
  EXPECT_EQ(s.recv_for(2000).rfind("HTTP/1.1 200 OK", 0), 0u);
  Sock refused(port());
  refused.send(head + "\r\n");
  EXPECT_EQ(refused.recv_for(1000).rfind("HTTP/1.1 403", 0), 0u);
}

// Event streams: at most kMaxEventStreams stay open (the oldest are closed), and events still
// reach the newest.
TEST_F(Hostile, EventStreamsAreBounded) {
  std::vector<std::unique_ptr<Sock>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<Sock>(port()));
    streams.back()->send("GET /events?token=" + shell_->token() + " HTTP/1.1\r\n" + host() + "\r\n");
    // Wait for the stream's headers so that the order of opening is the order of arrival.
    ASSERT_NE(streams.back()->recv_for(1000).find("200 OK"), std::string::npos) << i;
  }
  int closed = 0;
  for (int i = 0; i < 20 - static_cast<int>(shell::http::kMaxEventStreams); ++i) closed += streams[i]->closed_within(1000) ? 1 : 0;
  EXPECT_EQ(closed, 20 - static_cast<int>(shell::http::kMaxEventStreams));
  ASSERT_TRUE(shell_->emit("start-monitor", nullptr));
  const std::string got = streams.back()->recv_for(1000);
  EXPECT_NE(got.find("event: start-monitor\ndata: null\n\n"), std::string::npos);
  // Other requests are answered all along.
  auto r = radiant();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A stream whose client has gone frees its connection within a second.
TEST(HostileStreams, AClosedPeerIsNoticedWithinASecond) {
  shell::http::Server server;
  auto port = server.bind(0);
  ASSERT_TRUE(port);
  std::atomic<int> opened{0};
  server.start(shell::http::Handlers{
      [](const shell::http::Request&) { return shell::http::Head{}; },
      [&](shell::http::Request&&, shell::http::Reply reply) {
        shell::http::Response r;
        r.content_type = "text/event-stream";
        r.on_stream = [&](std::shared_ptr<shell::http::Stream>) { ++opened; };
        reply(std::move(r));
      }});
  {
    Sock s(*port);
    s.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    s.recv_for(500);
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(server.connection_count(), 1u);
  }
  const auto t0 = Clock::now();
  while (server.connection_count() != 0 && Clock::now() - t0 < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  server.stop();
}

// At most 128 connections are open. Up to 128 are all kept; past it a newcomer pushes out the
// connection that has waited longest without a whole request, one per newcomer, and is served;
// when all 128 hold a request being handled, the newcomer is refused and they are all kept.
TEST(HostileCap, TheOldestIdleConnectionGivesWayPast128) {
  struct Case {
    std::size_t opened;
    bool busy;           // every connection but the newest holds a request being handled
    std::size_t pushed;  // oldest connections closed
    bool newest_served;
  } cases[] = {{127, false, 0, true}, {128, false, 0, true}, {129, false, 1, true},
               {130, false, 2, true}, {128, true, 0, true},  {129, true, 0, false}};
  const auto settles = [](const std::function<bool()>& done) {
    const auto t0 = Clock::now();
    while (!done() && Clock::now() - t0 < std::chrono::seconds(2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opened) + (c.busy ? " busy" : " idle"));
    std::mutex mu;
    std::vector<shell::http::Reply> held;
    shell::http::Server server;
    auto port = server.bind(0);
    ASSERT_TRUE(port);
    server.start(shell::http::Handlers{[](const shell::http::Request&) { return shell::http::Head{}; },
                                       [&](shell::http::Request&& r, shell::http::Reply reply) {
                                         if (r.path == "/hold") {
                                           std::lock_guard lock(mu);
                                           held.push_back(std::move(reply));
                                           return;
                                         }
                                         shell::http::Response ok;
                                         ok.set(200, "ok");
                                         reply(std::move(ok));
                                       }});
    const auto holding = [&] {
      std::lock_guard lock(mu);
      return held.size();
    };
    // One at a time, each accepted before the next, so that the order of opening is the order of age.
    std::vector<std::unique_ptr<Sock>> socks;
    for (std::size_t i = 0; i + 1 < c.opened; ++i) {
      socks.push_back(std::make_unique<Sock>(*port));
      ASSERT_GE(socks.back()->fd, 0);
      if (c.busy) {
        ASSERT_TRUE(socks.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(settles([&] { return holding() == i + 1; })) << i;
      } else if (i < 128) {
        ASSERT_TRUE(settles([&] { return server.connection_count() == i + 1; })) << i;
      } else {
        ASSERT_TRUE(socks[i - 128]->closed_within(1000)) << "oldest " << i - 128;
      }
    }
    socks.push_back(std::make_unique<Sock>(*port));
    const Sock& newest = *socks.back();
    ASSERT_GE(newest.fd, 0);
    if (c.newest_served) {
      ASSERT_TRUE(newest.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(newest.recv_for(1000).rfind("HTTP/1.1 200", 0), 0u);
    } else {
      EXPECT_TRUE(newest.closed_within(1000)) << "the newcomer was not refused";
    }
    for (std::size_t i = 0; i < c.pushed; ++i) EXPECT_TRUE(socks[i]->closed_within(1000)) << "oldest " << i;
    EXPECT_FALSE(socks[c.pushed]->closed_within(100)) << "the next oldest was closed too";
    EXPECT_EQ(server.connection_count(), std::min<std::size_t>(c.opened, 128));
    if (c.busy) EXPECT_EQ(holding(), c.opened - 1);
    {
      std::lock_guard lock(mu);
      held.clear();
    }
    server.stop();
  }
}

// Past the cap, clients without the credentials whose page files are answered at once give way
// before the own client's idle connection, even when the newcomer arrives in the same moment as
// all their requests: the network thread is held while they ask and the newcomer connects.
TEST(HostileCap, StrangersAnsweredAtOnceGiveWayBeforeTheOwnIdleConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<shell::http::Reply> held;
  shell::http::Server server;
  auto port = server.bind(0);
  ASSERT_TRUE(port);
  server.start(shell::http::Handlers{[](const shell::http::Request& r) {
                                       shell::http::Head h;
                                       h.own = r.header("X-Own") == "1";
                                       return h;
                                     },
                                     [&](shell::http::Request&& r, shell::http::Reply reply) {
                                       if (r.path == "/hold") {
                                         // Holds the network thread until the test lets it go.
                                         std::unique_lock lock(mu);
                                         held.push_back(std::move(reply));
                                         cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
                                         return;
                                       }
                                       shell::http::Response ok;
                                       ok.set(200, "ok");
                                       reply(std::move(ok));
                                     }});
  const auto settles = [](const std::function<bool()>& done) {
    const auto t0 = Clock::now();
    while (!done() && Clock::now() - t0 < std::chrono::seconds(10)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  Sock own(*port);
  ASSERT_TRUE(own.send("GET /a HTTP/1.1\r\nHost: x\r\nX-Own: 1\r\n\r\n"));
  ASSERT_EQ(own.recv_for(2000).rfind("HTTP/1.1 200", 0), 0u);
  std::vector<std::unique_ptr<Sock>> strangers;
  for (std::size_t i = 1; i < shell::http::kMaxConnections; ++i) {
    strangers.push_back(std::make_unique<Sock>(*port));
    ASSERT_GE(strangers.back()->fd, 0);
    ASSERT_TRUE(settles([&] { return server.connection_count() == i + 1; })) << i;
  }
  ASSERT_TRUE(strangers[0]->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(settles([&] {
    std::lock_guard lock(mu);
    return !held.empty();
  }));
  for (std::size_t i = 1; i < strangers.size(); ++i) ASSERT_TRUE(strangers[i]->send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  Sock newcomer(*port);
  ASSERT_GE(newcomer.fd, 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(newcomer.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(newcomer.recv_for(2000).rfind("HTTP/1.1 200", 0), 0u) << "the newcomer is served";
  EXPECT_FALSE(own.closed_within(200)) << "the own client's idle connection was pushed out";
  ASSERT_TRUE(own.send("GET /d HTTP/1.1\r\nHost: x\r\nX-Own: 1\r\n\r\n"));
  EXPECT_EQ(own.recv_for(2000).rfind("HTTP/1.1 200", 0), 0u) << "the own client's kept connection is served";
  {
    std::lock_guard lock(mu);
    held.clear();
  }
  server.stop();
}

// A 3 MB reply to a client that accepts Brotli and gzip comes back as it is.
TEST_F(Hostile, LargeRepliesAreNotCompressed) {
  httplib::Client c("127.0.0.1", port());
  c.set_decompress(false);
  auto r = c.Post("/ipc/identify_remote", {{"X-HC-Token", shell_->token()}, {"Accept-Encoding", "br, gzip, deflate"}},
                  "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Encoding")) << r->get_header_value("Content-Encoding");
  EXPECT_EQ(r->body.size(), (3u << 20) + std::string(R"({"previews":""})").size());
}

// The page without its token, or with a stale one: still 403, but a page a person can act on,
// in both languages, that carries no token.
TEST_F(Hostile, StaleAddressGetsAnExplainingPage) {
  httplib::Client c("127.0.0.1", port());
  for (const char* path : {"/", "/?token=", "/index.html?token=stale0000000000000000000000000000"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(r->body.find("Ouvre l'adresse complète que le programme a affichée"), std::string::npos) << path;
    EXPECT_NE(r->body.find("Open the whole address the program printed"), std::string::npos) << path;
    EXPECT_EQ(r->body.find(shell_->token()), std::string::npos) << path;
    EXPECT_EQ(r->body.find("hc-bridge-token"), std::string::npos) << path;
  }
}

using test_support::Ran;
using test_support::run_program;

TEST_F(Hostile, ASecondInstanceOnATakenPortExitsNonZero) {
  const Ran r = run_program(HC_PROGRAM, "--serve --port " + std::to_string(port()), 20);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.code, 137) << "the second instance kept running: " << r.out;
  EXPECT_NE(r.out.find("impossible d'ouvrir le port " + std::to_string(port())), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Halvorn Corvada: http"), std::string::npos) << r.out;
  // The first instance still answers every request with its own token.
  for (int i = 0; i < 10; ++i) {
    auto ok = radiant();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
}

// The address space a process has mapped, in bytes (0 when it cannot be read).
std::uint64_t mapped_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::uint64_t kib = 0;
  while (in >> key) {
    if (key == "VmSize:") {
      in >> kib;
      return kib << 10;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// Out of memory while taking a body in: the bridge's error form, a status with a text, and the
// program goes on. Once the program serves, its address space is capped at what it has mapped
// plus 160 MiB: room for a few more threads and their allocator arenas, not for a 250 MB body.
// A fixed cap would depend on how many threads and arenas the machine's load had made by then.
TEST(HostileMemory, ABodyThatCannotBeHeldIsAnsweredWithAText) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(HC_PROGRAM, HC_PROGRAM, "--serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Stopped and reaped however the test ends.
  struct Child {
    pid_t pid;
    int fd;
    ~Child() {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
      ::close(fd);
    }
  } child{pid, out[0]};
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line.push_back(c);
  const auto at = line.find("127.0.0.1:");
  const auto tk = line.find("?token=");
  ASSERT_NE(at, std::string::npos) << line;
  ASSERT_NE(tk, std::string::npos) << line;
  const int port = std::stoi(line.substr(at + 10));
  const std::string token = line.substr(tk + 7, 32);
  const std::uint64_t mapped = mapped_bytes(pid);
  ASSERT_GT(mapped, 0u);
  const rlimit cap{mapped + (160u << 20), mapped + (160u << 20)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &cap, nullptr), 0) << std::strerror(errno);
  {
    Sock s(port);
    s.send("POST /ipc/save_report_file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-HC-Token: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: 250000000\r\n\r\n");
    const std::string answer = s.recv_for(3000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("mémoire insuffisante pour lire la requête"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("EXCEPTION_WHAT"), std::string::npos);
  }
  // Still serving.
  httplib::Client cl("127.0.0.1", port);
  auto r = cl.Post("/ipc/radiant_status", {{"X-HC-Token", token}}, R"({"unixMs":1723420800000,"lat":45,"lon":5})",
                   "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// The resident memory of this process now, in KiB.
long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A bare server whose handler answers with the body's length, or a file for GET /big.
struct Echo {
  shell::http::Server server;
  int port = 0;
  std::shared_ptr<platform::UniqueFd> big;
  std::uint64_t big_size = 0;
  explicit Echo(const fs::path& big_file = {}) {
    if (!big_file.empty()) {
      big = std::make_shared<platform::UniqueFd>(::open(big_file.c_str(), O_RDONLY | O_CLOEXEC));
      big_size = fs::file_size(big_file);
    }
    port = *server.bind(0);
    server.start(shell::http::Handlers{
        [](const shell::http::Request&) {
          shell::http::Head h;
          h.body_limit = 1u << 20;
          return h;
        },
        [this](shell::http::Request&& req, shell::http::Reply reply) {
          shell::http::Response r;
          if (req.path == "/big") {
            r.content_type = "application/octet-stream";
            r.file = big;
            r.file_length = big_size;
          } else {
            r.set(200, std::to_string(req.body.size()));
          }
          reply(std::move(r));
        }});
  }
  ~Echo() { server.stop(); }
};

// Whether a POST keeps its connection must not depend on how its bytes were cut into packets:
// the body in the same write as the headers, of several sizes, then a second request on the
// same connection.
TEST(HostileKeepAlive, ABodyInTheHeadersPacketKeepsTheConnection) {
  Echo echo;
  for (const std::size_t size : {std::size_t{2}, std::size_t{9}, std::size_t{100}, std::size_t{5000}, std::size_t{70000}}) {
    Sock s(echo.port);
    const std::string body(size, 'b');
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(s.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body));
      const std::string answer = s.recv_for(2000);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << size << " round " << round << ": " << answer.substr(0, 80);
      EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << size << " round " << round;
      EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(size)), std::string::npos) << size;
    }
  }
}

// Clients without the token that declare bodies are refused, and their refused connections
// give way first: every token-bearing request that comes meanwhile is served within a second.
TEST_F(Hostile, RefusedBodiesDoNotLockOutTheToken) {
  std::vector<std::unique_ptr<Sock>> refused;
  int served = 0, asked = 0;
  const auto t0 = Clock::now();
  for (int wave = 0; wave < 4 && Clock::now() - t0 < std::chrono::seconds(10); ++wave) {
    for (int i = 0; i < 60; ++i) {
      refused.push_back(std::make_unique<Sock>(port()));
      refused.back()->send("POST /ipc/radiant_status HTTP/1.1\r\n" + host() +
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int k = 0; k < 8; ++k) {
      ++asked;
      const auto t = Clock::now();
      auto r = radiant();
      if (r && r->status == 200 && Clock::now() - t < std::chrono::seconds(1)) ++served;
    }
  }
  EXPECT_EQ(served, asked) << "token-bearing requests served within 1 s among " << refused.size() << " refused";
}

// Idle clients with the token that declare large bodies hold neither memory nor room: each
// shape of idle declarations leaves every probe (a command with a body) served within a second.
TEST_F(Hostile, DeclaredLengthsAreNotHeldBeforeTheyArrive) {
  const auto bound = calm_bound();
  struct Case {
    const char* name;
    int clients;
    std::uint64_t declared;
  } cases[] = {{"two of 256 MiB", 2, 256ull << 20}, {"four of 200 MB", 4, 200000000}, {"six of 250 MB", 6, 250000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = rss_kib();
    std::vector<std::unique_ptr<Sock>> idle;
    for (int i = 0; i < c.clients; ++i) {
      idle.push_back(std::make_unique<Sock>(port()));
      idle.back()->send("POST /ipc/save_report_file HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(c.declared) +
                        "\r\n\r\n{\"path\":");
    }
    for (const auto& s : idle) EXPECT_EQ(s->recv_for(100), "") << "an idle declaration was refused";
    EXPECT_LT(rss_kib() - before, 64 * 1024) << "KiB held by idle bodies";
    int served = 0;
    for (int k = 0; k < 10; ++k) {
      const auto t = Clock::now();
      auto r = radiant();
      if (r && r->status == 200 && Clock::now() - t < bound) ++served;
    }
    EXPECT_EQ(served, 10) << "commands served among the idle declarations";
  }
}

// Clients with the token that declare a small body and send none give way to new connections
// after a short grace, like idle readers: the bridge is not locked by filling its connections.
TEST_F(Hostile, SilentBodiesGiveWayToNewConnections) {
  const auto bound = calm_bound();
  std::vector<std::unique_ptr<Sock>> silent;
  for (std::size_t i = 0; i < shell::http::kMaxConnections + 12; ++i) {
    silent.push_back(std::make_unique<Sock>(port()));
    silent.back()->send("POST /ipc/radiant_status HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int served = 0;
  for (int k = 0; k < 10; ++k) {
    const auto t = Clock::now();
    auto r = radiant();
    if (r && r->status == 200 && Clock::now() - t < bound) ++served;
  }
  EXPECT_EQ(served, 10) << "probes served among " << silent.size() << " silent bodies";
}

// Bodies that nest deeper than the reader's bound are refused at once, and neither they nor a
// long parse hold the network thread: the page is served meanwhile.
TEST_F(Hostile, DeepJsonIsRefusedWithoutStallingThePage) {
  const auto page_bound = calm_bound(), refusal_bound = calm_bound(std::chrono::seconds(2));
  for (const std::size_t size : {std::size_t{600}, std::size_t{1} << 20, std::size_t{8} << 20}) {
    Sock s(port());
    const std::string body(size, '[');
    const std::string command = size > (1u << 20) ? "analyze_sky_frame" : "radiant_status";
    const auto t0 = Clock::now();
    std::thread sender([&] {
      s.send("POST /ipc/" + command + " HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
    });
    httplib::Client page("127.0.0.1", port());
    page.set_read_timeout(2);
    auto js = page.Get("/bridge.js");
    const auto page_in = Clock::now() - t0;
    const std::string answer = s.recv_for(60000);
    sender.join();
    ASSERT_TRUE(js) << size;
    EXPECT_EQ(js->status, 200);
    EXPECT_LT(page_in, page_bound) << size;
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << size << ": " << answer.substr(0, 120);
    EXPECT_NE(answer.find("corps JSON invalide"), std::string::npos) << size;
    EXPECT_LT(Clock::now() - t0, refusal_bound) << size;
  }
}

// Bodies whose tree would take far more memory than their size (empty lists or objects, a few
// bytes each, tens of bytes each once read) are refused before anything is built, with a text.
TEST_F(Hostile, JsonTooCostlyToReadIsRefusedWithAText) {
  struct Case {
    std::string command, item;
    std::size_t bytes;
  };
  const Case cases[] = {{"radiant_status", "{}", 6u << 20}, {"analyze_sky_frame", "[]", 48u << 20}};
  for (const auto& c : cases) {
    std::string body = c.command == "analyze_sky_frame" ? "{\"frame\":[" : "{\"a\":[";
    while (body.size() < c.bytes) body += c.item + ",";
    body += c.item + "]}";
    Sock s(port());
    const auto t0 = Clock::now();
    std::thread sender([&] {
      s.send("POST /ipc/" + c.command + " HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    const std::string answer = s.recv_for(120000);
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << c.command << ": " << answer.substr(0, 160);
    EXPECT_NE(answer.find("corps JSON refusé : " + std::to_string(body.size()) + " octets dont la lecture prendrait "),
              std::string::npos)
        << c.command;
    std::printf("%s, %zu bytes of %s: answered in %.0f ms\n", c.command.c_str(), body.size(), c.item.c_str(),
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}

// The shell services read their bodies like the commands: too deep or too costly a body is
// refused at once with its text, and a command sent meanwhile is served within a second.
TEST_F(Hostile, ShellServiceBodiesAreReadLikeCommands) {
  std::string objects = "{\"path\":\"/tmp/x\",\"contents\":\"y\",\"a\":[";
  while (objects.size() < (4u << 20)) objects += "{},";
  objects += "{}]}";
  struct Case {
    const char* route;
    std::string body;
    const char* status;
    const char* text;
  } cases[] = {
      {"/shell/write_text_file", std::string(8u << 20, '['), "HTTP/1.1 400", "corps JSON invalide"},
      {"/shell/open_url", std::string(1u << 20, '['), "HTTP/1.1 400", "corps JSON invalide"},
      {"/shell/info", std::string(600, '['), "HTTP/1.1 400", "corps JSON invalide"},
      {"/shell/write_text_file", objects, "HTTP/1.1 413", "corps JSON refusé : "},
  };
  const auto probe_bound = calm_bound(), refusal_bound = calm_bound(std::chrono::seconds(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + ", " + std::to_string(c.body.size()) + " bytes");
    Sock s(port());
    const auto t0 = Clock::now();
    std::thread sender([&] {
      s.send(std::string("POST ") + c.route + " HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
             c.body);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t = Clock::now();
    auto r = radiant();
    const auto probe = Clock::now() - t;
    const std::string answer = s.recv_for(60000);
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(probe, probe_bound) << "a command waited behind the service's body";
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 160);
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer.substr(0, 160);
    EXPECT_LT(Clock::now() - t0, refusal_bound);
  }
}

// Large legitimate bodies (a long list of numbers, a long report) are read beside the small
// commands: a small command sent while one is parsed is answered at once, and within one lane
// the order of arrival is kept (the later of two writes of one file wins).
TEST_F(Hostile, LargeBodiesDoNotHoldSmallCommands) {
  char tmpl[] = "/tmp/hc-bulk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  fs::create_directories(home / "Documents");
  test_support::ScopedEnv env_home("HOME", home.string());
  test_support::ScopedEnv env_profile("USERPROFILE", std::nullopt);
  auto post = [&](Sock& s, const std::string& command, const std::string& body) {
    return s.send("POST /ipc/" + command + " HTTP/1.1\r\n" + host() + "X-HC-Token: " + shell_->token() +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
  };
  // A frame as a list of numbers whose last element is not one: read whole as a JSON tree.
  std::string numbers = "{\"frame\":[";
  while (numbers.size() < (48u << 20)) numbers += "1.5,2.25,";
  numbers += "null],\"width\":4,\"height\":4,\"threshold\":5}";
  {
    // Small commands sent one after another for as long as the large body is read and parsed.
    const double bound_ms = std::chrono::duration<double, std::milli>(calm_bound()).count();
    Sock s(port());
    const auto t0 = Clock::now();
    ASSERT_TRUE(post(s, "analyze_sky_frame", numbers));
    std::atomic<bool> done{false};
    std::string answer;
    std::thread receiver([&] {
      answer = s.recv_for(600000);
      done = true;
    });
    double worst_ms = 0;
    int probes = 0, served = 0;
    while (!done && probes < 200) {
      const auto t = Clock::now();
      auto r = radiant();
      worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      ++probes;
      if (r && r->status == 200) ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    receiver.join();
    const double big_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_GE(probes, 3);
    EXPECT_EQ(served, probes);
    EXPECT_LT(worst_ms, bound_ms) << "ms a small command waited beside a 48 MiB list";
    EXPECT_EQ(answer.rfind("HTTP/1.1 422", 0), 0u) << answer.substr(0, 160);
    EXPECT_NE(answer.find("invalid args `frame`"), std::string::npos) << answer.substr(0, 300);
    std::printf("48 MiB number list answered in %.0f ms; %d small commands beside it, the slowest in %.0f ms\n", big_ms,
                probes, worst_ms);
  }
  {
    // The first write's body is long to parse (a list beside its arguments); the second, sent
    // once the first has arrived whole (all its bytes taken by the program's end of the
    // connection, then a second for the program to read what its socket holds), is read at
    // once but waits for its turn on the main lane.
    const std::string dir = (home / "Documents").string();
    std::string large = "{\"dir\":\"" + dir + "\",\"name\":\"r.txt\",\"contents\":\"large\",\"pad\":[";
    while (large.size() < (24u << 20)) large += "1.5,2.25,";
    large += "3]}";
    const std::string small = "{\"dir\":\"" + dir + "\",\"name\":\"r.txt\",\"contents\":\"small\"}";
    Sock first(port()), second(port());
    ASSERT_TRUE(post(first, "save_report_file", large));
    ASSERT_TRUE(first.drained_within(120000)) << "the program did not take the 24 MiB body";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(post(second, "save_report_file", small));
    EXPECT_EQ(first.recv_for(300000).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(second.recv_for(300000).rfind("HTTP/1.1 200", 0), 0u);
    std::ifstream in(home / "Documents/r.txt");
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "small") << "the later write of the lane was handed on first";
  }
  fs::remove_all(home);
}

// Clients that ask for a large file and never read it: once they have taken nothing for a
// moment they give way to new connections like idle readers do.
TEST(HostileWriters, ClientsThatNeverReadGiveWay) {
  char tmpl[] = "/tmp/hc-hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path big = fs::path(tmpl) / "big.bin";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, 50u << 20);
  {
    Echo echo(big);
    std::vector<std::unique_ptr<Sock>> stuck;
    for (int i = 0; i < 130; ++i) {
      stuck.push_back(std::make_unique<Sock>(echo.port));
      int small = 4096;
      ::setsockopt(stuck.back()->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      stuck.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The kernel's buffers fill (some 500 MB between 128 sockets), then the writers stall; how
    // long that takes depends on the machine's load. Once stalled, five new clients in a row
    // are each served within 1 s, well before the 30 s write deadline would free a place.
    const auto start = Clock::now();
    int in_a_row = 0;
    std::string last;
    while (in_a_row < 5 && Clock::now() - start < std::chrono::seconds(15)) {
      const auto t = Clock::now();
      Sock s(echo.port);
      s.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
      last = s.recv_for(1500);
      const bool served = last.rfind("HTTP/1.1 200", 0) == 0 && Clock::now() - t < std::chrono::seconds(1);
      in_a_row = served ? in_a_row + 1 : 0;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(in_a_row, 5) << "last answer: " << last.substr(0, 80);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  }
  fs::remove_all(tmpl);
}

TEST(PortArgument, OnlyPortsFrom0To65535) {
  for (const char* bad : {"70000", "abc", "-1", "65536", "12x", "", "99999999999"}) {
    const Ran r = run_program(HC_PROGRAM, std::string("--serve --port '") + bad + "'", 20);
    EXPECT_EQ(r.code, 2) << bad << ": " << r.out;
    EXPECT_NE(r.out.find("usage: halvorn-corvada"), std::string::npos) << bad << ": " << r.out;
    EXPECT_NE(r.out.find("--port"), std::string::npos) << bad;
  }
  const Ran missing = run_program(HC_PROGRAM, "--serve --port", 20);
  EXPECT_EQ(missing.code, 2) << missing.out;
}

}  // namespace
