// The dispatcher: exact names, settle-once replies for both modes, reply serialisation.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/reply.hpp"

namespace dispatch_test {

namespace {

using lib::json;

// Feeds invocations straight to the dispatcher, with no shell around it, and watches how each
// reply is settled. Most tests go through call(), which attaches a counting responder, dispatches
// on one shared state and waits for the outcome; the lane test builds its own invocations because
// it needs the order of many replies. Bodies that must throw, sleep or block are put on existing
// names by scoped handlers for one test. The last tests use the responder and the JSON writer
// alone.
lib::AppState& state() {
  // Created on first use, which the language makes safe when two threads arrive together, as in
  // AsyncRepliesMayArriveOutOfOrder. It is never deleted, so it stays valid for a worker still
  // running at exit.
  static lib::AppState* s = [] {
    auto c = backend::BackendClient::create();
    return new lib::AppState(std::move(*c));
  }();
  return *s;
}

// The outcome keeps its default value when the name was unknown or the caller chose not to wait.
struct Call {
  bool handled = false;
  int settles = 0;
  lib::Outcome outcome;
};

// Registration is repeated on each call, and tests install a ScopedHandler before calling, so it
// must leave such a replacement in place.
Call call(const std::string& name, json args, bool wait = true) {
  lib::register_all_commands();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto p = std::make_shared<std::promise<lib::Outcome>>();
  auto f = p->get_future();
  lib::Invocation inv;
  inv.command = name;
  inv.payload.args = std::move(args);
  // The counter and promise are shared with the responder because it may outlive this function. A
  // promise can be set once, so a further settle is counted but not stored.
  inv.responder = lib::Responder([count, p](lib::Outcome o) {
    if (count->fetch_add(1) == 0) p->set_value(std::move(o));
  });
  Call c;
  c.handled = lib::command_dispatch(state(), std::move(inv));
  if (c.handled && wait) c.outcome = f.get();
  c.settles = count->load();
  return c;
}

TEST(Dispatch, TheTableHas47PageNamesSixteenAsyncThenTheChooserListing) {
  std::size_t n = 0;
  const auto* list = lib::command_list(&n);
  ASSERT_EQ(n, 48u);
  int async = 0;
  // Adds 1 for each asynchronous entry among the first 47; the last entry, index 47, is checked
  // separately below.
  for (std::size_t i = 0; i < 47; ++i) async += list[i].mode == lib::Mode::Async;
  EXPECT_EQ(async, 16);
  EXPECT_EQ(list[47].name, "list_user_dir");
  EXPECT_EQ(list[47].mode, lib::Mode::Sync);
}

TEST(Dispatch, NamesAreExactAndCaseSensitive) {
  EXPECT_FALSE(call("Init_cuda", json::object()).handled);
  EXPECT_FALSE(call("radiant_status ", json::object()).handled);
  EXPECT_FALSE(call("RADIANT_STATUS", json::object()).handled);
  EXPECT_EQ(lib::not_found_text("Init_cuda"), "Command Init_cuda not found");
  EXPECT_TRUE(call("radiant_status", json{{"unixMs", 0}, {"lat", 0}, {"lon", 0}}).handled);
}

TEST(Dispatch, SyncCommandSettlesBeforeReturningExactlyOnce) {
  // A command of the main thread's lane (the simulation's).
  auto c = call("cosmos_observe", json{{"frameW", 0}}, /*wait=*/false);
  ASSERT_TRUE(c.handled);
  EXPECT_EQ(c.settles, 1);
}

TEST(Dispatch, ArgumentErrorRejectsWithItsText) {
  auto c = call("radiant_status", json{{"unixMs", 0}, {"lat", "x"}, {"lon", 0}});
  // A bad argument still counts as handled, since the name was found; the fault travels in the
  // outcome.
  ASSERT_TRUE(c.handled);
  EXPECT_FALSE(c.outcome.ok);
  EXPECT_EQ(c.outcome.error, "invalid args `lat` for command `radiant_status`: invalid type: string \"x\", expected f64");
}

TEST(Dispatch, AsyncTaskThatThrowsSettlesOnceWithItsText) {
  // A test body on an asynchronous name, for this test only.
  lib::ScopedHandler throws("publish_night", [](lib::AppState&, const lib::Invocation&) -> hc::Expected<lib::Reply> {
    throw std::runtime_error("le service a disparu");
  });
  auto c = call("publish_night", json{{"report", 1}});
  ASSERT_TRUE(c.handled);
  EXPECT_FALSE(c.outcome.ok);
  EXPECT_EQ(c.outcome.error, "le service a disparu");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(Dispatch, AsyncRepliesMayArriveOutOfOrder) {
  lib::ScopedHandler sleeps("tle_status", [](lib::AppState&, const lib::Invocation& inv) -> hc::Expected<lib::Reply> {
    auto ms = inv.payload.args.value("sleep", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return lib::Reply::of(ms);
  });
  // Two calls overlap on the same name. Each has its own promise, so 0 and 300 must reach the call
  // that asked for them.
  auto slow = std::async(std::launch::async, [] { return call("tle_status", json{{"sleep", 300}}); });
  auto fast = call("tle_status", json{{"sleep", 0}});
  EXPECT_EQ(fast.outcome.reply.value, 0);
  EXPECT_EQ(slow.get().outcome.reply.value, 300);
}

// The shell's main thread dispatches a mix: analyses go to the engine lane and the video
// session's pushes behind them answer at once, in their order; the analyses run one at a time
// and answer in theirs.
TEST(Dispatch, AnalysesRunOnTheEngineLaneInOrderWhileSmallCommandsAnswerInTheirs) {
  std::mutex m;
  std::vector<std::string> settled;  // "a<n>" or "p<n>", in the order the replies were settled
  int running = 0, most_running = 0;
  std::promise<void> release;
  // Shared because each of the eight analyses waits on the same signal.
  std::shared_future<void> released = release.get_future().share();
  const lib::Handler analysis = [&](lib::AppState&, const lib::Invocation& inv) -> hc::Expected<lib::Reply> {
    {
      std::lock_guard g(m);
      // Keeps the highest number of analyses seen inside the body at once; the short sleep below
      // leaves room for an overlap to show.
      most_running = std::max(most_running, ++running);
    }
    released.wait_for(std::chrono::seconds(2));  // bounded: a dispatcher that runs it in place fails, not hangs
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard g(m);
    --running;
    return lib::Reply::of(inv.payload.args.at("n"));
  };
  // Test bodies for this test only: the program's own come back at its end.
  lib::ScopedHandler demo("analyze_demo_sky", analysis);
  lib::ScopedHandler real("analyze_real_image", analysis);
  lib::ScopedHandler push("video_push_frame", [](lib::AppState&, const lib::Invocation& inv) -> hc::Expected<lib::Reply> {
    return lib::Reply::of(inv.headers.at(0).second);
  });
  std::promise<void> all_done, pushes_done;
  auto left = std::make_shared<std::atomic<int>>(24);
  auto pushes_left = std::make_shared<std::atomic<int>>(16);
  for (int i = 0; i < 24; ++i) {
    lib::Invocation inv;
    // Of 24 commands, 0, 3, 6 up to 21 are analyses and the other 16 are pushes. Even and odd
    // analyses use different names, which shows that both names share one lane.
    const bool heavy = i % 3 == 0;
    inv.command = heavy ? (i % 2 ? "analyze_real_image" : "analyze_demo_sky") : "video_push_frame";
    if (heavy) {
      inv.payload.args = json{{"n", i}};
    } else {
      inv.payload.is_bytes = true;
      inv.payload.bytes = {1, 2, 3};
      inv.headers = {{"t-ms", std::to_string(i)}};
    }
    inv.responder = lib::Responder([&, heavy, left, pushes_left](lib::Outcome o) {
      ASSERT_TRUE(o.ok) << o.error;
      {
        std::lock_guard g(m);
        // The push value is a JSON string, so get is used: dump would add quotes and give p"1"
        // instead of p1.
        settled.push_back((heavy ? "a" : "p") + (heavy ? o.reply.value.dump() : o.reply.value.get<std::string>()));
      }
      // fetch_sub returns the value before the subtraction, so 1 marks the last reply. It comes
      // after the push_back, so whoever is woken finds the full list.
      if (!heavy && pushes_left->fetch_sub(1) == 1) pushes_done.set_value();
      if (left->fetch_sub(1) == 1) all_done.set_value();
    });
    ASSERT_TRUE(lib::command_dispatch(state(), std::move(inv)));
  }
  {
    // Every push has answered while the first analysis still waits.
    ASSERT_EQ(pushes_done.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
    std::lock_guard g(m);
    std::vector<std::string> pushes;
    for (int i = 0; i < 24; ++i)
      if (i % 3) pushes.push_back("p" + std::to_string(i));
    // Exactly p1, p2, p4, p5 and so on: no analysis has answered and no push has overtaken
    // another.
    EXPECT_EQ(settled, pushes);
  }
  release.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The first 16 entries are the pushes already checked. No lock is needed, as the last reply was
  // recorded before all_done was set.
  std::vector<std::string> analyses(settled.begin() + 16, settled.end());
  EXPECT_EQ(analyses, (std::vector<std::string>{"a0", "a3", "a6", "a9", "a12", "a15", "a18", "a21"}));
  EXPECT_EQ(most_running, 1);
}

TEST(Responder, DroppedWithoutSettlingRejectsAndLaterSettlesAreIgnored) {
  std::vector<lib::Outcome> seen;
  {
    // The closing brace destroys the responder unsettled, which has to produce one rejection.
    lib::Responder r([&](lib::Outcome o) { seen.push_back(o); });
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].ok);
  seen.clear();
  // seen is declared before r, so it still exists when r is destroyed at the end of the test.
  lib::Responder r([&](lib::Outcome o) { seen.push_back(o); });
  r.resolve(lib::Reply::of(1));
  r.reject("second");
  r.resolve(lib::Reply::of(2));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ok);
}

TEST(Reply, KeysSortedAtEveryDepthNonFiniteNullAndSingleWidening) {
  json v;
  v["zeta"] = 1;
  v["Alpha"] = json{{"b", 2}, {"a", std::nan("")}};
  v["alpha"] = json::array({json{{"y", 1}, {"x", HUGE_VAL}}});
  // A float widened to double prints as 0.10000000149011612, not 0.1. Keys sort by byte: capitals
  // first, then small letters, then é, whose first byte is C3.
  v["f"] = 0.1f;
  v["é"] = "x";
  EXPECT_EQ(lib::to_json_text(v),
            R"({"Alpha":{"a":null,"b":2},"alpha":[{"x":null,"y":1}],"f":0.10000000149011612,"zeta":1,"é":"x"})");
}

TEST(Reply, InvalidUtf8IsReplacedNotThrown) {
  json v = std::string("photo-\xff\xfe.jpg");
  std::string out;
  ASSERT_NO_THROW(out = lib::to_json_text(v));
  // Each bad byte becomes its own U+FFFD, EF BF BD, so two bad bytes give two marks. The JSON
  // library's default is to throw on such text.
  EXPECT_EQ(out, "\"photo-\xef\xbf\xbd\xef\xbf\xbd.jpg\"");
}

}  // namespace

}  // namespace dispatch_test
