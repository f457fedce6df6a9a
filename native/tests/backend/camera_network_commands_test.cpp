// The four camera-network commands through the dispatcher, pointed at the fake service by
// HC_WEB_SERVICE_ORIGIN: argument checks before anything is sent, the replies, and the
// poisoned backend slot.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/camera_network.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_env.hpp"

namespace camera_network_commands_test {

namespace {

using lib::json;
using test_support::FakeHttpService;

// Drives the camera-network commands through the dispatcher against a fake service with a ready
// reply for each of the four paths. One application state lives as long as the object, so a
// registration made by one call is seen by the next. The tests compare reply texts, then inspect
// the requests the service recorded to see what was sent, or that nothing was. Every test builds
// its own object and so starts unregistered.
struct Service {
  FakeHttpService svc;
  // Declared after svc, whose origin it needs.
  test_support::ScopedEnv env{"HC_WEB_SERVICE_ORIGIN", svc.origin()};
  std::unique_ptr<lib::AppState> state = test_support::fresh_state();
  Service() {
    svc.route(backend::kRegisterPath, test_support::json_reply(200, R"({"camera_id":"cam-1","camera_token":"tok-1"})"));
    svc.route(backend::kConfigPath, test_support::json_reply(200, R"({"mode":"nuit"})"));
    svc.route(backend::kCapturePath, test_support::json_reply(200, R"({"status":"queued","detection":{"id":2}})"));
    svc.route(backend::kObservationPath, test_support::reply(201, ""));
  }
  lib::Outcome call(const std::string& name, json args) { return test_support::call(*state, name, std::move(args)); }
};

// A success is dumped as JSON and an error is given bare, so quotes in an expected text mean
// success: "cam-1" in quotes is a reply, while the not-registered sentence is an error.
std::string text_of(const lib::Outcome& o) { return o.ok ? o.reply.value.dump() : o.error; }

// A valid set that tests then break one key at a time. 2147483647 is the largest 32-bit signed
// value and must be accepted.
json capture_args() {
  return {{"timestamp", "2026-12-16T03:00:00Z"}, {"score", 0.85}, {"hotPixels", 3}, {"detections", {5, -3, 2147483647}},
          {"width", 640}, {"height", 480}, {"lat", 48.5}, {"lon", -2.25}};
}

TEST(CameraNetworkCommands, ReplyTextsThroughTheDispatcher) {
  Service s;
  // Without a registration the capture is refused locally, which the empty request list confirms.
  // The configuration can be fetched without one.
  EXPECT_EQ(text_of(s.call("submit_detection_to_backend", capture_args())), "Not registered. Call register first.");
  EXPECT_TRUE(s.svc.requests().empty());
  EXPECT_EQ(text_of(s.call("get_halvorn_config", json::object())), R"({"mode":"nuit"})");
  EXPECT_EQ(text_of(s.call("register_with_halvorn", {{"hardware", "RTX"}, {"lat", 48}, {"lon", 2}})), R"("cam-1")");
  EXPECT_EQ(text_of(s.call("submit_detection_to_backend", capture_args())), R"("capture: queued detection: true")");
  // Null and absent longitude get the same answer from the command itself, not an argument error,
  // and neither sends a request.
  json no_lon = capture_args();
  no_lon["lon"] = nullptr;
  EXPECT_EQ(text_of(s.call("submit_detection_to_backend", no_lon)), "No position: a capture is never shared without lat and lon.");
  no_lon.erase("lon");
  EXPECT_EQ(text_of(s.call("submit_detection_to_backend", no_lon)), "No position: a capture is never shared without lat and lon.");
  EXPECT_EQ(text_of(s.call("submit_observation_to_backend", {{"description", "d"}, {"lat", 1}, {"lon", 2}})), R"("submitted")");
  EXPECT_EQ(text_of(s.call("get_halvorn_config", json::object())), R"({"mode":"nuit"})");
  const auto reqs = s.svc.requests();
  // Configuration, registration, capture, observation, configuration: the three refused captures
  // are not among them.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  // The integers 48 and 2 were passed, and they go out as 48.0 and 2.0.
  EXPECT_EQ(reqs[1].body, R"({"label":"RTX","latitude":48.0,"longitude":2.0,"camera_type":"desktop_cuda_corvada"})");
  const auto parts = test_support::split_multipart(reqs[2].body, test_support::multipart_boundary(reqs[2].header("Content-Type")));
  ASSERT_EQ(parts.size(), 11u);
  EXPECT_EQ(parts[1].value, "tok-1");
  EXPECT_EQ(parts[4].value, "0.85");
  EXPECT_EQ(parts[6].value, "0.3");
  // The same command went out without this header in request 0; the registration in between made
  // the difference.
  EXPECT_EQ(reqs[4].header("Authorization"), "Bearer tok-1");
}

TEST(CameraNetworkCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
  Service s;
  // Registered first, so that a capture refused below is refused for its arguments and not for a
  // missing registration.
  ASSERT_TRUE(s.call("register_with_halvorn", {{"hardware", "h"}, {"lat", 1}, {"lon", 2}}).ok);
  const std::size_t sent = s.svc.requests().size();
  struct Case {
    const char* command;
    const char* key;
    json value;  // null-object: the key is removed
    // Keeps a null value and an absent key apart, as they are refused with different texts.
    bool remove = false;
  };
  // 2147483648 is one past the 32-bit signed maximum, and 12.5 and null are not integers; one such
  // element refuses the whole list.
  const Case cases[] = {
      {"register_with_halvorn", "lat", "48"},
      {"register_with_halvorn", "lat", nullptr},
      {"register_with_halvorn", "hardware", 5},
      {"register_with_halvorn", "lon", nullptr, true},
      {"submit_detection_to_backend", "detections", json::array({12.5})},
      {"submit_detection_to_backend", "detections", json::array({2147483648LL})},
      {"submit_detection_to_backend", "detections", json::array({1, nullptr})},
      {"submit_detection_to_backend", "detections", "x"},
      {"submit_detection_to_backend", "hotPixels", 2147483648LL},
      {"submit_detection_to_backend", "width", -1},
      {"submit_detection_to_backend", "score", "1"},
      {"submit_detection_to_backend", "lat", "1"},
      {"submit_detection_to_backend", "timestamp", nullptr, true},
      {"submit_observation_to_backend", "description", 1},
      {"submit_observation_to_backend", "skyRa", "x"},
      {"submit_observation_to_backend", "lat", nullptr, true},
  };
  for (const auto& k : cases) {
    // Starts from arguments valid for the command and spoils a single key, so the error can only
    // come from that key.
    json args = std::string(k.command) == "register_with_halvorn" ? json{{"hardware", "h"}, {"lat", 1}, {"lon", 2}}
                : std::string(k.command) == "submit_detection_to_backend"
                    ? capture_args()
                    : json{{"description", "d"}, {"lat", 1}, {"lon", 2}, {"skyRa", 1}, {"skyDec", 2}};
    if (k.remove) args.erase(k.key);
    else args[k.key] = k.value;
    const auto o = s.call(k.command, args);
    ASSERT_FALSE(o.ok) << k.command << " " << k.key;
    const std::string expected = k.remove ? "command " + std::string(k.command) + " missing required key " + k.key
                                          : "invalid args `" + std::string(k.key) + "` for command `" + k.command + "`: ";
    // Only the start of the message is compared, as the detail after the colon differs by type.
    EXPECT_EQ(o.error.rfind(expected, 0), 0u) << o.error;
  }
  EXPECT_EQ(s.svc.requests().size(), sent) << "a rejected call sent something";
}

TEST(CameraNetworkCommands, APoisonedBackendSlotAnswersTheLockedText) {
  Service s;
  // The exception destroys the guard during unwinding while the lock is held, and that marks the
  // slot as poisoned for later callers.
  try {
    auto guard = s.state->backend.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::pair<const char*, json> calls[] = {
      {"register_with_halvorn", {{"hardware", "h"}, {"lat", 1}, {"lon", 2}}},
      {"get_halvorn_config", json::object()},
      {"submit_detection_to_backend", capture_args()},
      {"submit_observation_to_backend", {{"description", "d"}, {"lat", 1}, {"lon", 2}}},
  };
  // The capture gets this text too, although nothing is registered, so the slot's state is checked
  // before the registration.
  for (const auto& [name, args] : calls) EXPECT_EQ(text_of(s.call(name, args)), "état interne verrouillé — relance Corvada") << name;
  EXPECT_TRUE(s.svc.requests().empty());
}

}  // namespace

}  // namespace camera_network_commands_test
