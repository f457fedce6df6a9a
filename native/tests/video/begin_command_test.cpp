// video_begin through the dispatcher: argument texts in reading order, the reply, the
// session's limits, and a failing begin that leaves the slot as it was.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/commands.hpp"
#include "support/dispatch_call.hpp"
#include "video/video.hpp"

namespace begin_command_test {

namespace {

using lib::json;
using test_support::call;

// Returns a copy of the slot's shared_ptr; the guard is dropped on return, so the next command can
// take the lock. The copy keeps the session alive after it leaves the slot. Needs a slot that
// still locks: EXPECT_TRUE records a failed lock but does not stop the dereference below it.
std::shared_ptr<video::VideoSession> held(lib::AppState& s) {
  auto g = s.video.lock();
  EXPECT_TRUE(g.ok());
  return **g;
}

TEST(VideoBegin, ArgumentTextsInReadingOrder) {
  auto state = test_support::fresh_state();
  // Several rows hold two bad arguments, and the expected text names the one read first: width,
  // height, fovDeg, forceCpu, then stack. Sizes are judged after the types: 2048 x 2051 =
  // 4,200,448 pixels is refused. In the last row 2^32 x 2^32 is 2^64, which wraps to 0 in 64 bits,
  // so a plain product would slip under the maximum.
  const struct {
    json args;
    const char* error;
  } cases[] = {
      {json::object(), "command video_begin missing required key width"},
      {{{"height", 64}}, "command video_begin missing required key width"},
      {{{"width", 64}}, "command video_begin missing required key height"},
      {{{"width", -1}, {"height", "x"}}, "invalid args `width` for command `video_begin`: invalid value: integer `-1`, expected u64"},
      {{{"width", 64.5}, {"height", 64}},
       "invalid args `width` for command `video_begin`: invalid type: floating point `64.5`, expected u64"},
      {{{"width", 64}, {"height", "64"}}, "invalid args `height` for command `video_begin`: invalid type: string \"64\", expected u64"},
      {{{"width", 64}, {"height", 64}, {"fovDeg", "wide"}, {"forceCpu", 1}},
       "invalid args `fovDeg` for command `video_begin`: invalid type: string \"wide\", expected f32"},
      {{{"width", 64}, {"height", 64}, {"forceCpu", 1}, {"stack", "yes"}},
       "invalid args `forceCpu` for command `video_begin`: invalid type: integer `1`, expected a boolean"},
      {{{"width", 64}, {"height", 64}, {"stack", "yes"}},
       "invalid args `stack` for command `video_begin`: invalid type: string \"yes\", expected a boolean"},
      {{{"width", 63}, {"height", 200}}, "Dimensions vidéo invalides (64px min, ~4 Mpx max)"},
      {{{"width", 2048}, {"height", 2051}}, "Dimensions vidéo invalides (64px min, ~4 Mpx max)"},
      {{{"width", 4294967296ull}, {"height", 4294967296ull}}, "Dimensions vidéo invalides (64px min, ~4 Mpx max)"},
  };
  for (const auto& c : cases) {
    auto o = call(*state, "video_begin", c.args);
    EXPECT_FALSE(o.ok) << c.args.dump();
    EXPECT_EQ(o.error, c.error) << c.args.dump();
  }
  // The cases share one state, so a single look after the loop covers them all.
  EXPECT_EQ(held(*state), nullptr) << "no failing begin fills the slot";
}

TEST(VideoBegin, ReplyAndSessionSettings) {
  auto state = test_support::fresh_state();
  // An absent or null fovDeg gives 65, and an absent or null stack gives false. Out-of-range
  // angles are clamped, not refused: 5 becomes 10 and 200.5 becomes 150. The second row, 2000 x
  // 2100 = 4,200,000 pixels, is accepted, 448 fewer than the size refused above.
  const struct {
    json args;
    float fov;
    bool stack;
  } cases[] = {
      {{{"width", 64}, {"height", 64}, {"forceCpu", true}}, 65.0f, false},
      {{{"width", 2000}, {"height", 2100}, {"forceCpu", true}, {"fovDeg", nullptr}, {"stack", nullptr}}, 65.0f, false},
      {{{"width", 640}, {"height", 480}, {"forceCpu", true}, {"fovDeg", 5}, {"stack", true}}, 10.0f, true},
      {{{"width", 640}, {"height", 480}, {"forceCpu", true}, {"fovDeg", 200.5}, {"stack", false}}, 150.0f, false},
  };
  for (const auto& c : cases) {
    auto o = call(*state, "video_begin", c.args);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.reply.value, (json{{"engine", "cpu"}, {"height", c.args["height"]}, {"width", c.args["width"]}}));
    // JSON equality ignores formatting and takes 64 and 64.0 as equal; the dumped text also pins
    // key order, spacing and integer form.
    EXPECT_EQ(o.reply.value.dump(), "{\"engine\":\"cpu\",\"height\":" + c.args["height"].dump() + ",\"width\":" +
                                        c.args["width"].dump() + "}");
    auto s = held(*state);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, c.args["width"].get<std::size_t>());
    EXPECT_EQ(s->fov_deg, c.fov);
    EXPECT_EQ(s->stack.has_value(), c.stack);
  }
  // Without forceCpu, a machine without a usable device still answers, on the CPU.
  auto o = call(*state, "video_begin", {{"width", 64}, {"height", 64}});
  ASSERT_TRUE(o.ok) << o.error;
  // The engine depends on the machine running the test, so both names pass.
  const auto engine = o.reply.value.at("engine").get<std::string>();
  EXPECT_TRUE(engine == "cpu" || engine == "cuda") << engine;
}

TEST(VideoBegin, AFailingBeginKeepsTheOldSession) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "video_begin", {{"width", 64}, {"height", 64}, {"forceCpu", true}}).ok);
  auto first = held(*state);
  // One byte per pixel of the 64 x 64 session, all at level 30.
  std::vector<std::uint8_t> f(64 * 64, 30);
  ASSERT_TRUE(first->seed_first_frame(f, 0).ok());
  first->frames = 1;
  // One begin fails on the size limit, the next on an argument's type; neither may touch the slot.
  EXPECT_FALSE(call(*state, "video_begin", {{"width", 63}, {"height", 480}}).ok);
  EXPECT_FALSE(call(*state, "video_begin", {{"width", "64"}, {"height", 64}}).ok);
  // Compares pointers: the slot must hold the very same session, not an equal new one.
  EXPECT_EQ(held(*state), first);
  EXPECT_EQ(first->frames, 1u);
  EXPECT_EQ(first->mean.size(), 4096u) << "still able to take frames";
  EXPECT_TRUE(first->detect_change(f).ok());
  // A successful begin releases the old session and stores the new one.
  ASSERT_TRUE(call(*state, "video_begin", {{"width", 128}, {"height", 64}, {"forceCpu", true}}).ok);
  // `first` still owns the old session, so its address cannot be reused and the inequality proves
  // a new object.
  EXPECT_NE(held(*state), first);
  EXPECT_EQ(held(*state)->width, 128u);
  // The begin itself empties the old buffers; it does not wait for the last owner to let go.
  EXPECT_TRUE(first->mean.empty()) << "the replaced session was released";
}

TEST(VideoBegin, APoisonedSlotAnswersItsTextAndStaysAsItWas) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "video_begin", {{"width", 64}, {"height", 64}, {"forceCpu", true}}).ok);
  auto first = held(*state);
  try {
    auto g = state->video.lock();
    ASSERT_TRUE(g.ok());
    // Moves the guard into a local of the try block, so the throw destroys it during unwinding,
    // which poisons the slot.
    auto guard = std::move(*g);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The same arguments succeeded above, so only the slot's state can make this call fail.
  auto o = call(*state, "video_begin", {{"width", 64}, {"height", 64}, {"forceCpu", true}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "état interne verrouillé — relance Corvada");
  // Checked through `first`, since held() cannot lock a poisoned slot.
  EXPECT_FALSE(first->mean.empty());
}

}  // namespace

}  // namespace begin_command_test
