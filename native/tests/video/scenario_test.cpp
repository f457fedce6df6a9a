// Whole clips through the dispatcher as the page sends them (video_begin, raw frames with their
// t-ms header, video_finalize): each scenario gives its class and no other, the shadow watch
// its candidate, and the authenticity clips their indicator's verdict.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "lib/run.hpp"
#include "shell/http/http_shell.hpp"

#include "support/dispatch_call.hpp"
#include "support/video_clip.hpp"
#include "video/video.hpp"

namespace scenario_test {

namespace {

using lib::json;
using test_support::call;

constexpr double kClipFovDeg = 10.0;

json run_clip(const test_support::Clip& clip, bool stack = false, lib::AppState* into = nullptr,
              double fov_deg = kClipFovDeg) {
  auto own = test_support::fresh_state();
  lib::AppState* state = into ? into : own.get();
  // The clips are 320 px wide: a 10-degree field puts their movers at the sky's rates (the
  // satellite 1.6 degrees a second, the meteor 6.7).
  auto b = call(*state, "video_begin",
                {{"width", clip.width}, {"height", clip.height}, {"fovDeg", fov_deg}, {"forceCpu", true}, {"stack", stack}});
  EXPECT_TRUE(b.ok) << b.error;
  for (const auto& f : clip.frames) {
    lib::Invocation inv;
    inv.command = "video_push_frame";
    inv.payload.is_bytes = true;
    inv.payload.bytes = f.pixels;
    char t[32];
    std::snprintf(t, sizeof t, "%g", static_cast<double>(f.t_ms));
    inv.headers = {{"t-ms", t}};
    auto o = test_support::dispatch(*state, std::move(inv));
    EXPECT_TRUE(o.ok) << o.error;
  }
  auto r = call(*state, "video_finalize", json::object());
  EXPECT_TRUE(r.ok) << r.error;
  return r.reply.value;
}

TEST(VideoScenarios, EachClipGivesItsClassAndNoOther) {
  const struct {
    const char* clip;
    const char* cls;
  } cases[] = {{"satellite", "satellite"}, {"meteor", "meteore"}, {"aircraft", "avion"},
               {"fixed", "fixe"},          {"near", "proche"},   {"unusual", "a_revoir"},
               {"hump", "meteore"},        {"early_meteor", "meteore"}};
  for (const auto& c : cases) {
    const json r = run_clip(test_support::make_clip(c.clip));
    EXPECT_EQ(r["counts"].size(), 1u) << c.clip << ": " << r["counts"].dump();
    EXPECT_TRUE(r["counts"].contains(c.cls)) << c.clip << ": " << r["counts"].dump();
    if (std::string(c.cls) == "avion" && !r["events"].empty()) {
      const double f = r["events"][0]["blink"]["freq_hz"];
      EXPECT_NEAR(f, 1.0, 0.1) << r["events"][0]["label"];
    }
  }
}

// A peek in the middle of a crossing answers the track followed so far and leaves it open:
// the final report is the same as without the peek (one satellite, not two halves).
TEST(VideoScenarios, APeekKeepsTheOpenTrackWhole) {
  const auto clip = test_support::make_clip("satellite");
  const json plain = run_clip(clip);
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "video_begin",
                   {{"width", clip.width}, {"height", clip.height}, {"fovDeg", kClipFovDeg}, {"forceCpu", true}})
                  .ok);
  json peeked;
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    lib::Invocation inv;
    inv.command = "video_push_frame";
    inv.payload.is_bytes = true;
    inv.payload.bytes = clip.frames[i].pixels;
    char t[32];
    std::snprintf(t, sizeof t, "%g", static_cast<double>(clip.frames[i].t_ms));
    inv.headers = {{"t-ms", t}};
    ASSERT_TRUE(test_support::dispatch(*state, std::move(inv)).ok);
    if (i == clip.frames.size() * 2 / 3) {
      auto p = call(*state, "video_finalize", {{"peek", true}});
      ASSERT_TRUE(p.ok) << p.error;
      peeked = p.reply.value;
    }
  }
  ASSERT_EQ(peeked["events"].size(), 1u) << peeked.dump();
  EXPECT_EQ(peeked["events"][0]["class"], "satellite");
  auto r = call(*state, "video_finalize", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.value["counts"], plain["counts"]);
  ASSERT_EQ(r.reply.value["events"].size(), 1u);
  EXPECT_EQ(r.reply.value["events"][0]["n_points"], plain["events"][0]["n_points"]);
  EXPECT_GT(r.reply.value["events"][0]["n_points"].get<int>(), peeked["events"][0]["n_points"].get<int>());
  EXPECT_FALSE(call(*state, "video_finalize", {{"peek", 1}}).ok);
}

TEST(VideoScenarios, AMeteorInTheFirstFramesOfAShortClip) {
  // 30 frames, the meteor in frames 2 to 9 (inside the warm-up): one event from its first frame,
  // also under a burnt-in clock whose digits change in every frame of the warm-up.
  for (const char* clip : {"early_meteor", "clock"}) {
    const json r = run_clip(test_support::make_clip(clip));
    ASSERT_EQ(r["events"].size(), 1u) << clip << ": " << r["counts"].dump();
    const json& e = r["events"][0];
    EXPECT_EQ(e["class"], "meteore") << clip;
    EXPECT_EQ(e["start_ms"].get<double>(), 80.0) << clip;
    EXPECT_EQ(e["n_points"], 8) << clip;
  }
}

TEST(VideoScenarios, AClipShorterThanTheWarmUpIsAnalysed) {
  // 10 frames, the meteor in frames 2 to 7: one event from its first frame; a second finalize
  // and a peek answer it again, and the session goes on as if neither had been asked.
  const auto clip = test_support::make_clip("short_meteor");
  auto state = test_support::fresh_state();
  const json r = run_clip(clip, false, state.get());
  ASSERT_EQ(r["events"].size(), 1u) << r["counts"].dump();
  EXPECT_EQ(r["events"][0]["class"], "meteore");
  EXPECT_EQ(r["events"][0]["start_ms"].get<double>(), 80.0);
  EXPECT_EQ(r["events"][0]["n_points"], 6);
  EXPECT_EQ(r["frames"], 10);
  auto again = call(*state, "video_finalize", json::object());
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.reply.value["events"], r["events"]);
  auto peek = call(*state, "video_finalize", {{"peek", true}});
  ASSERT_TRUE(peek.ok) << peek.error;
  EXPECT_EQ(peek.reply.value["events"], r["events"]);
}

TEST(VideoScenarios, ADriftingStarFieldGivesItsMoversOnly) {
  // 25 stars jumping 2 px right and 1 px down every 12 frames, two satellites crossing: the
  // two satellites are found and no star hop becomes an event.
  const json r = run_clip(test_support::make_clip("drift"));
  EXPECT_EQ(r["counts"], (json{{"satellite", 2}})) << r["counts"].dump();
  // Stars that cross 0.13 degree a second on a 10-degree field: a clock about 30 times the sky's.
  EXPECT_TRUE(r["time_scale"]["accelerated"].get<bool>()) << r["time_scale"].dump();
  EXPECT_NEAR(r["time_scale"]["factor"].get<double>(), 4.17 * 10 / 320 / video::kSiderealDegPerS, 3.0);
  // The same field drifting smoothly, 0.3 px per frame: the model follows it to the pixel.
  const json slow = run_clip(test_support::make_clip("slow_drift"));
  EXPECT_EQ(slow["counts"], (json{{"satellite", 2}})) << slow["counts"].dump();
}

TEST(VideoScenarios, AShadowAlongARowOfStars) {
  const json r = run_clip(test_support::make_clip("shadow"));
  const json& s = r["shadow"];
  ASSERT_TRUE(s.value("checked", false)) << s.dump();
  EXPECT_EQ(s["schema"], "halvorn-corvada/shadow@1") << s.dump();
  EXPECT_NEAR(s["speed_px_s"].get<double>(), 100.0, 5.0) << s.dump();
  EXPECT_NEAR(s["direction_deg"].get<double>(), 0.0, 3.0) << s.dump();
}

const json* indicator(const json& r, const char* id) {
  for (const auto& i : r["authenticity"]["indicators"])
    if (i["id"] == id) return &i;
  return nullptr;
}

TEST(VideoScenarios, AuthenticityClips) {
  const struct {
    const char* clip;
    const char* id;
    const char* status;
  } cases[] = {{"tripod", "tremblement", "non_mesurable"}, {"pan", "tremblement", "atypique"},
               {"doubled", "cadence", "atypique"},         {"tripod", "cadence", "coherent"},
               {"shot_ramp", "bruit_capteur", "coherent"}, {"clean_ramp", "bruit_capteur", "non_mesurable"}};
  for (const auto& c : cases) {
    const json r = run_clip(test_support::make_clip(c.clip));
    const json* i = indicator(r, c.id);
    ASSERT_NE(i, nullptr) << c.clip << ": " << r["authenticity"].dump();
    EXPECT_EQ((*i)["status"], c.status) << c.clip << ": " << i->dump();
  }
}

// Fabricated star fields: constant Gaussian noise, no photon noise, a camera that never moves,
// on a sky brightening across the frame. Neither the noise nor the shake may vouch for them.
TEST(VideoScenarios, AFabricatedStarFieldIsNeverCalledCoherent) {
  for (const char* clip : {"flat_stars", "bright_stars", "tripod"}) {
    const json r = run_clip(test_support::make_clip(clip));
    for (const char* id : {"bruit_capteur", "tremblement"}) {
      const json* i = indicator(r, id);
      if (i) EXPECT_NE((*i)["status"], "coherent") << clip << ": " << i->dump();
    }
  }
}

TEST(VideoScenarios, SensorNoiseIsMeasuredOnTheSkyNotOnTheStars) {
  // Flat noise under many stars is no photon noise; photon noise is; and on a field full of
  // bright stars the level is the sky's own deviation, 3 grey levels.
  const json flat = run_clip(test_support::make_clip("flat_stars"));
  const json* f = indicator(flat, "bruit_capteur");
  ASSERT_NE(f, nullptr) << flat["authenticity"].dump();
  EXPECT_EQ((*f)["status"], "atypique") << f->dump();
  const json shot = run_clip(test_support::make_clip("shot_stars"));
  const json* s = indicator(shot, "bruit_capteur");
  ASSERT_NE(s, nullptr) << shot["authenticity"].dump();
  EXPECT_EQ((*s)["status"], "coherent") << s->dump();
  auto session = video::VideoSession::create(320, 240, std::nullopt, true);
  ASSERT_TRUE(session);
  for (const auto& fr : test_support::make_clip("bright_stars").frames) ASSERT_TRUE(session->push_frame(fr.pixels, fr.t_ms));
  const auto noise = video::authenticity_report(session->auth).noise;
  ASSERT_TRUE(noise.has_value());
  EXPECT_NEAR(noise->level, 3.0f, 0.3f);
}

TEST(VideoScenarios, AStackedStarFieldGivesItsProducts) {
  auto state = test_support::fresh_state();
  const json r = run_clip(test_support::make_clip("tripod"), true, state.get());
  ASSERT_TRUE(r["stack"].is_object());
  EXPECT_TRUE(r["stack"]["available"].get<bool>()) << r["stack"].dump();
  const auto n_used = r["stack"]["n_used"].get<int>();
  EXPECT_GE(n_used, 100);  // a still field aligns nearly every one of its 120 frames
  auto images = call(*state, "video_stack_result", json::object());
  ASSERT_TRUE(images.ok) << images.error;
  EXPECT_EQ(images.reply.value["n_used"], n_used);
  auto a = call(*state, "analyze_stacked", json::object());
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.reply.value["source"], "Empilement vidéo (" + std::to_string(n_used) + " frames alignées)");
  EXPECT_GE(a.reply.value["counts"]["ponctuelle"].get<int>(), 15) << a.reply.value["counts"].dump();
}

// The meteor clip as the page sends it: raw octet-stream bodies with the t-ms header over the
// loopback bridge of the program itself.
TEST(VideoScenarios, TheMeteorClipThroughTheHttpBridge) {
  lib::register_all_commands();
  shell::http::HttpShellOptions o;
  o.print_address = false;
  shell::http::HttpShell shell(o);
  int exit_code = -1;
  std::thread runner([&] { exit_code = lib::run(shell); });
  shell.wait_until_serving();
  const std::string origin = "http://127.0.0.1:" + std::to_string(shell.port());
  const httplib::Headers h = {{"X-HC-Token", shell.token()}, {"Origin", origin}};
  httplib::Client c("127.0.0.1", shell.port());
  const auto clip = test_support::make_clip("meteor");
  auto b = c.Post("/ipc/video_begin", h, R"({"width":320,"height":240,"forceCpu":true})", "application/json");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200) << b->body;
  for (const auto& f : clip.frames) {
    httplib::Headers fh = h;
    fh.emplace("t-ms", std::to_string(static_cast<int>(f.t_ms)));
    auto r = c.Post("/ipc/video_push_frame", fh, std::string(f.pixels.begin(), f.pixels.end()),
                    "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  auto fin = c.Post("/ipc/video_finalize", h, "{}", "application/json");
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->status, 200) << fin->body;
  const json r = json::parse(fin->body);
  EXPECT_EQ(r["counts"], (json{{"meteore", 1}}));
  EXPECT_EQ(r["frames"], 90);
  EXPECT_EQ(r["fps_estimate"].get<double>(), 25.0);
  shell.exit(0);
  runner.join();
  EXPECT_EQ(exit_code, 0);
}

}  // namespace

namespace {

// A sharp steady dot (a Gaussian of 0.5 to 1 px) moving 3 px a frame: its flux flickers with
// its place on the pixel grid, which is no flashing light.
TEST(VideoScenarios, ASteadySharpDotNeverBlinks) {
  for (const double sigma : {0.5, 0.7, 1.0}) {
    for (const double step : {3.0, 2.5}) {
      test_support::Clip c{320, 240, {}};
      test_support::ClipRng rng(7);
      for (std::size_t i = 0; i < 140; ++i) {
        std::vector<test_support::Spot> spots;
        if (i >= 45 && i < 135) spots.push_back({20 + step * static_cast<double>(i - 45), 60 + 0.4 * static_cast<double>(i - 45), 120, sigma});
        c.frames.push_back({test_support::render_frame(320, 240, 20, 2, spots, rng), 40.0f * static_cast<float>(i)});
      }
      const json r = run_clip(c);
      ASSERT_EQ(r["events"].size(), 1u) << sigma << " " << step << ": " << r["counts"].dump();
      const json& e = r["events"][0];
      EXPECT_FALSE(e["blink"]["periodic"].get<bool>()) << sigma << " " << step << ": " << e["label"] << " " << e["blink"].dump();
      EXPECT_NE(e["class"], "avion") << sigma << " " << step;
      EXPECT_FALSE(e["flux_signature"].value("periodic", false)) << sigma << " " << step << ": " << e["flux_signature"].dump();
    }
  }
}

}  // namespace

namespace {

// A 2 s detection clip (30 frames at 15 frames/s) whose sky sparkles: 10 specks a frame at
// random places, as a dithered, heavily compressed sky gives them. Specks that the tracker
// chains by chance skip frames and wander: they are no events (unfiltered, they gave 21 tracks
// of 6 points or more here).
TEST(VideoScenarios, ASparklingShortClipGivesNoEventsOfItsSpecks) {
  for (const std::uint64_t seed : {12u, 13u, 14u}) {
    test_support::Clip c{320, 240, {}};
    test_support::ClipRng rng(11), where(seed);
    for (std::size_t i = 0; i < 30; ++i) {
      std::vector<test_support::Spot> spots;
      for (int k = 0; k < 10; ++k) spots.push_back({8 + where.uniform() * 304, 8 + where.uniform() * 224, 70, 0.9});
      c.frames.push_back({test_support::render_frame(320, 240, 20, 2, spots, rng), 1000.0f / 15 * static_cast<float>(i)});
    }
    const json r = run_clip(c);
    EXPECT_LE(r["events"].size(), 1u) << seed << ": " << r["counts"].dump();
  }
}

}  // namespace

namespace {

// A 2 s detection clip at 15 frames/s on a sparkling sky (specks of 0.9 px at random places,
// one per 7,680 px as above or twice as many) with, unless deg_per_s is 0, a meteor crossing in
// frames 2 to 9 at that sky rate on a field fov_deg wide.
test_support::Clip sparkling_clip(std::size_t w, std::size_t h, double fov_deg, double deg_per_s, double specks_per_px,
                                  std::uint64_t seed) {
  test_support::Clip c{w, h, {}};
  test_support::ClipRng rng(seed + 100), where(seed);
  const double fps = 15, step = deg_per_s * static_cast<double>(w) / fov_deg / fps;  // px per frame
  const int specks = static_cast<int>(std::lround(specks_per_px * static_cast<double>(w * h)));
  for (std::size_t i = 0; i < 30; ++i) {
    std::vector<test_support::Spot> spots;
    for (int k = 0; k < specks; ++k)
      spots.push_back({8 + where.uniform() * (static_cast<double>(w) - 16), 8 + where.uniform() * (static_cast<double>(h) - 16), 70, 0.9});
    if (deg_per_s > 0 && i >= 2 && i <= 9) {
      const double s = step * static_cast<double>(i - 2);
      spots.push_back({0.15 * static_cast<double>(w) + 0.8 * s, 0.2 * static_cast<double>(h) + 0.6 * s, 140, 1.2});
    }
    c.frames.push_back({test_support::render_frame(w, h, 20, 2, spots, rng), 1000.0f / 15 * static_cast<float>(i)});
  }
  return c;
}

// The detection clip of a wide camera (800 x 450, 100 degrees): specks chained over the whole
// clip are no events either (unfiltered, tracks of 20 points and more gave up to 3 of them).
TEST(VideoScenarios, AWideSparklingShortClipGivesNoEventsOfItsSpecks) {
  for (const double density : {1.0 / 7680, 2.0 / 7680})
    for (const std::uint64_t seed : {12u, 13u, 14u}) {
      const json r = run_clip(sparkling_clip(800, 450, 100, 0, density, seed), false, nullptr, 100);
      EXPECT_LE(r["events"].size(), 1u) << density * 7680 << " " << seed << ": " << r["counts"].dump();
    }
}

// A meteor in frames 2 to 9 of such a clip, at 15 and 20 degrees a second on 100- and 40-degree
// fields: it is one meteore event whatever specks its track met before and after it, and the
// specks add at most two more events.
TEST(VideoScenarios, AMeteorInASparklingShortClipIsItsOneMeteor) {
  const struct {
    std::size_t w, h;
    double fov, rate, density;
  } cases[] = {
      {800, 450, 100, 15, 1.0 / 7680}, {800, 450, 100, 20, 1.0 / 7680}, {800, 450, 100, 20, 2.0 / 7680},
      {320, 240, 40, 15, 1.0 / 7680},  {320, 240, 40, 20, 1.0 / 7680},  {320, 240, 40, 20, 2.0 / 7680},
      {320, 240, 100, 15, 2.0 / 7680},
  };
  for (const auto& c : cases)
    for (const std::uint64_t seed : {12u, 13u, 14u}) {
      const json r = run_clip(sparkling_clip(c.w, c.h, c.fov, c.rate, c.density, seed), false, nullptr, c.fov);
      char head[96];
      std::snprintf(head, sizeof head, "%zu px, %g deg, %g deg/s, specks x%g, seed %u: ", c.w, c.fov, c.rate,
                    c.density * 7680, static_cast<unsigned>(seed));
      const std::string what = head + r["counts"].dump();
      EXPECT_LE(r["events"].size(), 3u) << what;
      // The meteor's event: from its first frame or the next (133 or 200 ms) to its last
      // (600 ms), at its rate, none of the specks around it taken in.
      int meteors = 0;
      for (const auto& e : r["events"])
        meteors += e["class"] == "meteore" && e["start_ms"].get<double>() < 250 &&
                   std::abs(e["end_ms"].get<double>() - 600) < 10 && e["n_points"].get<int>() >= 7 &&
                   std::abs(e["deg_per_s_estimate"].get<double>() / c.rate - 1) < 0.1;
      EXPECT_EQ(meteors, 1) << what << " " << r["events"].dump().substr(0, 600);
    }
}

}  // namespace

namespace {

// A fast meteor on such a sparkling sky, after the warm-up (frames 16 to 21 of 30 at 15
// frames/s): a streak as long as its step, drawn during each frame's exposure, 45 and 60 degrees a
// second (24 and 32 px a frame, beyond any young track's 18 px gate). Its track follows the
// streak's axis: one meteore event at its rate, and the specks add at most two more.
TEST(VideoScenarios, AFastMeteorOnASparklingSkyIsFound) {
  const struct {
    std::size_t w, h;
    double fov, rate, density;
  } cases[] = {
      {800, 450, 100, 60, 0.0}, {800, 450, 100, 60, 1.0 / 7680}, {800, 450, 100, 45, 2.0 / 7680},
  };
  for (const auto& c : cases)
    for (const std::uint64_t seed : {12u, 13u, 14u}) {
      test_support::Clip clip = sparkling_clip(c.w, c.h, c.fov, 0, c.density, seed);
      const double step = c.rate * static_cast<double>(c.w) / c.fov / 15;
      for (std::size_t i = 16; i <= 21; ++i) {
        std::vector<test_support::Spot> streak;
        const double s0 = step * static_cast<double>(i - 16);
        for (double u = 0; u <= step; u += 0.5)
          streak.push_back({0.1 * static_cast<double>(c.w) + 0.8 * (s0 + u), 0.15 * static_cast<double>(c.h) + 0.6 * (s0 + u), 25, 1.0});
        test_support::ClipRng none(1);
        const auto lit = test_support::render_frame(c.w, c.h, 0, 0, streak, none);
        auto& f = clip.frames[i].pixels;
        for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(std::min(255, f[k] + lit[k]));
      }
      const json r = run_clip(clip, false, nullptr, c.fov);
      char head[96];
      std::snprintf(head, sizeof head, "%zu px, %g deg, %g deg/s, specks x%g, seed %u: ", c.w, c.fov, c.rate,
                    c.density * 7680, static_cast<unsigned>(seed));
      const std::string what = head + r["counts"].dump();
      EXPECT_LE(r["events"].size(), 3u) << what;
      int meteors = 0;
      for (const auto& e : r["events"])
        meteors += e["class"] == "meteore" && e["n_points"].get<int>() >= 5 &&
                   std::abs(e["deg_per_s_estimate"].get<double>() / c.rate - 1) < 0.1;
      EXPECT_EQ(meteors, 1) << what << " " << r["events"].dump().substr(0, 600);
    }
}

}  // namespace

}  // namespace scenario_test
