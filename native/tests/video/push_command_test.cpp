// video_push_frame through the dispatcher: the t-ms header, the texts in their order (a JSON
// payload answered before any lock, even without a session), the reply's keys and its 32-bit
// values widened.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "lib/commands.hpp"
#include "support/dispatch_call.hpp"
#include "video/video.hpp"

namespace push_command_test {

namespace {

using lib::json;
using test_support::call;

// Builds the binary form of the call by hand, with is_bytes set and headers attached, where the
// tests use call() for JSON arguments. The whole Outcome comes back, so a test can read either the
// error text or the reply.
lib::Outcome push(lib::AppState& state, lib::Bytes body, lib::Headers headers = {}) {
  lib::Invocation inv;
  inv.command = "video_push_frame";
  inv.payload.is_bytes = true;
  inv.payload.bytes = std::move(body);
  inv.headers = std::move(headers);
  return test_support::dispatch(state, std::move(inv));
}

// Copies the shared pointer out and lets the lock go on return, so a test can read the session's
// fields without holding the slot. The slot must already hold a session, since a failed EXPECT
// does not stop the dereference.
std::shared_ptr<video::VideoSession> held(lib::AppState& s) {
  auto g = s.video.lock();
  EXPECT_TRUE(g.ok());
  return **g;
}

TEST(FrameTime, TheHeaderGrammar) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    std::optional<float> value;  // absent: not a number, read as 0
  } cases[] = {
      {"1234.567", 1234.567f}, {"1e3", 1000.0f}, {"-5", -5.0f}, {"+2.5", 2.5f}, {".5", 0.5f}, {"7.", 7.0f},
      {"1E-2", 0.01f}, {"16777217", 16777216.0f},  // rounded once, to the nearest float
      {"0.1000000000000000055511151231257827", 0.1f},
      {"1e39", inf}, {"-1e39", -inf}, {"1e-50", 0.0f}, {"1e400", inf},
      {"inf", inf}, {"INF", inf}, {"Infinity", inf}, {"-inf", -inf}, {"+InFiNiTy", inf},
      {"12ms", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {".", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {"0x10", std::nullopt}, {"infinit", std::nullopt},
      {"1,5", std::nullopt}, {"12\x01", std::nullopt}, {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = lib::parse_frame_time(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
    // The same text through the header path: what the parser refuses must come out as 0, so "12ms"
    // gives 0 and not 12.
    EXPECT_EQ(lib::frame_time_ms({{"t-ms", c.text}}), c.value.value_or(0.0f)) << c.text;
  }
  // NaN compares unequal to itself, so these spellings cannot sit in the table above, which checks
  // with EXPECT_EQ.
  for (const char* w : {"nan", "NaN", "-nan", "NAN"}) {
    const auto v = lib::parse_frame_time(w);
    ASSERT_TRUE(v.has_value()) << w;
    EXPECT_TRUE(std::isnan(*v)) << w;
  }
  // 1234.567 is the nearest float itself, not a double rounded to a float.
  EXPECT_EQ(lib::frame_time_ms({{"t-ms", "1234.567"}}), 1234.567f);
  EXPECT_EQ(lib::frame_time_ms({{"T-MS", "40"}}), 40.0f);
  EXPECT_EQ(lib::frame_time_ms({{"tms", "40"}}), 0.0f);
  EXPECT_EQ(lib::frame_time_ms({}), 0.0f);
  // A half-way decimal between two floats: 1 + 2^-24 rounds to even (1), read directly.
  EXPECT_EQ(*lib::parse_frame_time("1.000000059604644775390625"), 1.0f);
  // One digit past the half-way point must round up. A double would drop that last 1e-24, land
  // exactly on the tie and then round to 1, so this catches a parse that goes through double.
  EXPECT_EQ(*lib::parse_frame_time("1.000000059604644775390626"), 1.0f + 0x1p-23f);
}

TEST(VideoPushFrame, TextsInTheirOrder) {
  auto state = test_support::fresh_state();
  // JSON arguments: the body text first, with or without a session, without taking the slot.
  EXPECT_EQ(call(*state, "video_push_frame", json::object()).error, "Corps binaire attendu (Uint8Array)");
  {
    // The test keeps the slot locked across the call, so the refusal has to come before the
    // handler reaches for it. The block ends before the next push, which needs the lock.
    auto g = state->video.lock();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(call(*state, "video_push_frame", {{"t", 1}}).error, "Corps binaire attendu (Uint8Array)");
  }
  EXPECT_EQ(push(*state, lib::Bytes(4096, 0)).error, "Aucune session vidéo");
  ASSERT_TRUE(call(*state, "video_begin", {{"width", 64}, {"height", 64}, {"forceCpu", true}}).ok);
  EXPECT_EQ(call(*state, "video_push_frame", json::object()).error, "Corps binaire attendu (Uint8Array)");
  // A 64 x 64 session takes 64 * 64 = 4096 bytes, one per pixel; a refused body must leave the
  // frame count at 0.
  auto o = push(*state, lib::Bytes(100, 0), {{"t-ms", "5"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "Frame 100 octets, attendu 4096");
  EXPECT_EQ(held(*state)->frames, 0u);
  // A poisoned slot answers its text.
  try {
    auto g = state->video.lock();
    ASSERT_TRUE(g.ok());
    // The guard moves into a local so that the throw below destroys it during unwinding; that
    // release is what poisons the slot.
    auto guard = std::move(*g);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(push(*state, lib::Bytes(4096, 0)).error, "état interne verrouillé — relance Corvada");
  EXPECT_EQ(call(*state, "video_push_frame", json::object()).error, "Corps binaire attendu (Uint8Array)");
}

TEST(VideoPushFrame, ReplyKeysAndWidenedValues) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "video_begin", {{"width", 64}, {"height", 64}, {"forceCpu", true}}).ok);
  auto o = push(*state, lib::Bytes(4096, 20), {{"t-ms", "nan"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.reply.value.dump(), R"({"blobs":0,"overlay":[],"tracks":0})");
  // "nan" parses as a number, yet the session's first time must be 0.
  EXPECT_EQ(held(*state)->t_first_ms, 0.0f);
  // Times 40 to 1560 ms on a flat level of 20 give the background 40 frames before the spot
  // appears.
  for (int k = 1; k < 40; ++k) ASSERT_TRUE(push(*state, lib::Bytes(4096, 20), {{"t-ms", std::to_string(40 * k)}}).ok);
  lib::Bytes f(4096, 20);
  f[10 * 64 + 10] = 120;  // excess 100
  f[10 * 64 + 11] = 41;   // excess 21
  o = push(*state, f, {{"t-ms", "1600.1"}});
  ASSERT_TRUE(o.ok) << o.error;
  const json& r = o.reply.value;
  EXPECT_EQ(r["blobs"], 1);
  EXPECT_EQ(r["tracks"], 1);
  ASSERT_EQ(r["overlay"].size(), 1u);
  // The centroid weighted by excess: (1000 + 231) / 121, about 10.17. It is computed in float and
  // then widened, because the reply must equal that float exactly, not a value worked out in
  // double.
  const float x = (100.0f * 10 + 21.0f * 11) / 121.0f;
  EXPECT_EQ(r["overlay"][0], (json{static_cast<double>(x), 10.0, 121.0}));
  auto s = held(*state);
  // One first frame, 39 in the loop and the one with the spot.
  EXPECT_EQ(s->frames, 41u);
  EXPECT_EQ(s->t_last_ms, 1600.1f);
  EXPECT_EQ(s->active[0].points[0][0], 1600.1f);
}

}  // namespace

}  // namespace push_command_test
