// Network commands against services that trickle a byte a second or never answer: they hold
// only the network pool, and a plate solve sent while they wait answers before any of them
// comes back (their time-outs are 12 s and more).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include "backend/settings.hpp"
#include "network_peers.hpp"

namespace {

using namespace network_test;
using namespace std::chrono_literals;

struct Pending {
  std::vector<std::future<lib::Outcome>> replies;
  std::atomic<int> settled{0};

  void send(const std::string& name, json args) {
    lib::register_all_commands();
    auto p = std::make_shared<std::promise<lib::Outcome>>();
    replies.push_back(p->get_future());
    lib::Invocation inv;
    inv.command = name;
    inv.payload.args = std::move(args);
    inv.responder = lib::Responder([this, p](lib::Outcome o) {
      ++settled;
      p->set_value(std::move(o));
    });
    ASSERT_TRUE(lib::command_dispatch(test_support::shared_state(), std::move(inv))) << name;
  }
};

double solve_ms() {
  const json field{{"sources", json::array()}, {"width", 1920}, {"height", 1080}, {"fovHintDeg", 60}};
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = test_support::call("solve_field", field);
  EXPECT_TRUE(out.ok) << out.error;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(NetworkPeers, ASolveAnswersWhileNetworkCommandsWaitOnSlowAndSilentServices) {
  FakeHttpService opensky;
  ScopedEnv sky("HC_OPENSKY_URL", opensky.origin());
  // The element-set source trickles one byte a second; the web service and OpenSky never answer.
  for (const char* path : backend::kElementSetPaths)
    source_.route(path, test_support::dripping(std::string(600, '#'), 1, 1000ms));
  for (const char* path : {"/api/identify", "/api/triangulate", "/api/passes"})
    web_.route(path, test_support::delayed(120s, "{}"));
  opensky.route("/api/states/all", test_support::delayed(120s, "{}"));
  const double idle_ms = solve_ms();

  Pending pending;
  const json sighting{{"lat", 45.0}, {"lon", 1.0}, {"tIso", "2026-01-01T20:00:00Z"}, {"az", 10.0}, {"el", 40.0}};
  for (int i = 0; i < 26; ++i) {
    switch (i % 4) {
      case 0: pending.send("tle_refresh", json::object()); break;
      case 1: pending.send("identify_remote", sighting); break;
      case 2: pending.send("dovrenet_triangulate", json::object()); break;
      case 3: pending.send("adsb_snapshot", json{{"lat", 48}, {"lon", 2}}); break;
    }
  }
  // Eight commands at least have reached their service (the others wait their turn).
  const auto asked = [&] { return source_.requests().size() + web_.requests().size() + opensky.requests().size(); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (asked() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const double busy_ms = solve_ms();
  const int settled_before_solve = pending.settled.load();
  std::printf("solve_field: %.1f ms idle, %.1f ms with 26 network commands out\n", idle_ms, busy_ms);
  EXPECT_EQ(settled_before_solve, 0) << "the solve waited for network commands to time out (" << busy_ms << " ms)";

  // Stopped services end the waits at once; every command answers with a failure text.
  source_.stop();
  web_.stop();
  opensky.stop();
  for (auto& f : pending.replies) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    const auto out = f.get();
    EXPECT_TRUE(!out.ok || out.reply.value.is_object()) << out.error;
  }
}

}  // namespace
