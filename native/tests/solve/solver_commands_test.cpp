// solve_field and solve_luma through the dispatcher: argument and header texts, size and
// daylight refusals, and one synthetic star frame solved end to end through the CPU pipeline.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "lib/dispatch.hpp"
#include "lib/reply.hpp"
#include "support/dispatch_call.hpp"
#include "support/synth_field.hpp"

namespace {

using lib::json;

lib::Outcome dispatch(lib::Invocation inv) { return test_support::dispatch(test_support::shared_state(), std::move(inv)); }

lib::Outcome solve_field(json args) {
  lib::Invocation inv;
  inv.command = "solve_field";
  inv.payload.args = std::move(args);
  return dispatch(std::move(inv));
}

lib::Outcome solve_luma(lib::Bytes body, lib::Headers headers) {
  lib::Invocation inv;
  inv.command = "solve_luma";
  inv.payload.is_bytes = true;
  inv.payload.bytes = std::move(body);
  inv.headers = std::move(headers);
  return dispatch(std::move(inv));
}

json sources_json(std::size_t n) {
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(json::array({double(i), 2.0, 3.0}));
  return a;
}

}  // namespace

TEST(SolveFieldCommand, ChecksAfterReadingEveryArgument) {
  auto r = solve_field({{"sources", sources_json(4001)}, {"width", 1920}, {"height", 1080}, {"fovHintDeg", 60}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "paramètres de champ invalides");
  r = solve_field({{"sources", sources_json(3)}, {"width", 0}, {"height", 1080}, {"fovHintDeg", 60}});
  EXPECT_EQ(r.error, "paramètres de champ invalides");
  // An argument error wins over the zero width.
  r = solve_field({{"sources", sources_json(3)}, {"width", 0}, {"height", 1080}, {"fovHintDeg", 60}, {"obsUnixMs", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error, "paramètres de champ invalides");
  r = solve_field({{"sources", sources_json(3)}, {"width", 1920.0}, {"height", 1080}, {"fovHintDeg", 60}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("width"), std::string::npos);
}

// The photo's sky circle is optional (absent or null: none); one given is read as a record, and
// one that is no circle is the argument's error.
TEST(SolveFieldCommand, TheSkyCircleIsAnOptionalRecord) {
  const json base{{"sources", sources_json(3)}, {"width", 2148}, {"height", 1079}, {"fovHintDeg", 185}};
  for (const json circle : {json(nullptr), json{{"cx", 1063}, {"cy", 561}, {"r", 652}}, json::array({1063, 561, 652})}) {
    json args = base;
    args["skyCircle"] = circle;
    const auto r = solve_field(args);
    ASSERT_TRUE(r.ok) << circle.dump() << ": " << r.error;
    EXPECT_EQ(r.reply.value["reason"], "moins de 8 étoiles exploitables (3)") << circle.dump();
  }
  for (const json circle : {json("disc"), json{{"cx", 1063}, {"cy", 561}}, json::array({1063, 561, 0})}) {
    json args = base;
    args["skyCircle"] = circle;
    const auto r = solve_field(args);
    EXPECT_FALSE(r.ok) << circle.dump();
    EXPECT_NE(r.error.find("skyCircle"), std::string::npos) << circle.dump() << ": " << r.error;
  }
}

TEST(SolveFieldCommand, UnsolvedOutcomesAreReplies) {
  auto r = solve_field({{"sources", json::array()}, {"width", 1920}, {"height", 1080}, {"fovHintDeg", 60.0}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.value["reason"], "moins de 8 étoiles exploitables (0)");
  EXPECT_EQ(r.reply.value["n_detected"], 0);
  r = solve_field({{"sources", sources_json(4000)}, {"width", 1920}, {"height", 1080}, {"fovHintDeg", 300}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.value["reason"], "champ demandé irréaliste (max 250°)");
}

TEST(SolveLumaCommand, HeaderAndSizeTexts) {
  auto r = solve_luma(lib::Bytes(640 * 480, 10), {{"h", "480"}});
  EXPECT_EQ(r.error, "frame 0x480 incohérente (307200 octets)");
  r = solve_luma(lib::Bytes(640 * 480, 10), {{"w", "640.9"}, {"h", "480"}, {"fov", "\xC3\xA9"}});
  EXPECT_TRUE(r.ok) << r.error;  // 640.9 reads as 640; a non-ASCII fov is ignored
  r = solve_luma(lib::Bytes(4095, 10), {{"w", "64"}, {"h", "64"}});
  EXPECT_EQ(r.error, "frame 64x64 incohérente (4095 octets)");
  // w x h wraps to 0 in 64 bits: a mismatch, not an empty frame.
  r = solve_luma(lib::Bytes{}, {{"w", "4294967296"}, {"h", "4294967296"}});
  EXPECT_EQ(r.error, "frame 4294967296x4294967296 incohérente (0 octets)");
  lib::Invocation inv;
  inv.command = "solve_luma";
  inv.payload.args = json::object();
  EXPECT_EQ(dispatch(std::move(inv)).error, "Corps binaire attendu (Uint8Array)");
}

TEST(SolveLumaCommand, DaylightRefusalAndFewStars) {
  lib::Bytes mean102(64 * 64, 102);
  auto r = solve_luma(mean102, {{"w", "64"}, {"h", "64"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.reply.value.value("reason", ""), "image trop claire (plein jour ?) — résolution de nuit uniquement");
  lib::Bytes brighter = mean102;
  for (std::size_t i = 0; i < 41; ++i) brighter[i] = 103;  // mean 102.01
  r = solve_luma(brighter, {{"w", "64"}, {"h", "64"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.value, (json{{"solved", false}, {"reason", "image trop claire (plein jour ?) — résolution de nuit uniquement"}}));
  r = solve_luma(lib::Bytes(128 * 128, 8), {{"w", "128"}, {"h", "128"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.value["solved"], false);
  EXPECT_EQ(r.reply.value["n_detected"], 0);
  EXPECT_EQ(r.reply.value["reason"], "moins de 8 étoiles nettes détectées (0) — nuages ou champ vide");
}

TEST(SolveLumaCommand, SyntheticStarFrameSolvesEndToEnd) {
  hc_test::SynthOptions o;
  o.ra_deg = 84, o.dec_deg = 0, o.roll_deg = 15, o.fov_deg = 50, o.width = 1280, o.height = 720;
  o.max_stars = 150, o.flux_scatter = 0, o.pos_noise_px = 0, o.mag_limit = 5.5, o.seed = 2;
  auto f = hc_test::make_synth_field(o);
  auto luma = hc_test::render_luma(f, 1280, 720);
  auto r = solve_luma(luma, {{"w", "1280"}, {"h", "720"}, {"fov", "50"}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto& out = r.reply.value;
  ASSERT_TRUE(out["solved"].get<bool>()) << out.dump().substr(0, 400);
  const double kDeg = 0.017453292519943295;
  const double ra = out["ra_center"], dec = out["dec_center"];
  const double d = std::acos(std::sin(dec * kDeg) * std::sin(0) + std::cos(dec * kDeg) * std::cos((ra - 84) * kDeg)) / kDeg;
  EXPECT_LT(d, 0.1);
  EXPECT_EQ(out["parity"], 1);
}

// A clip's frame whose field lies between the video's field choices (a zoom's 30, the standard 55
// degrees), as a timelapse at a middle focal length gives, anchors from either choice: the
// guesses about a hint reach 0.58 to 1.62 times it. A field past that reach (60 degrees at a
// 30-degree choice, twice it) need not solve, but may give no wrong answer.
TEST(SolveLumaCommand, AFrameBetweenTheVideoFieldChoicesAnchorsFromEither) {
  struct Row {
    double fov;
    const char* hint;
    bool must_solve;
  };
  const Row rows[] = {{34, "30", true}, {34, "55", true}, {46, "30", true}, {46, "55", true}, {60, "30", false}};
  const double kDeg = 0.017453292519943295;
  std::uint64_t seed = 5;
  for (const auto& r : rows) {
    hc_test::SynthOptions o;
    o.ra_deg = 200, o.dec_deg = 35, o.roll_deg = -20, o.fov_deg = r.fov, o.width = 1280, o.height = 720;
    o.max_stars = 150, o.mag_limit = 6, o.seed = seed++;
    const auto luma = hc_test::render_luma(hc_test::make_synth_field(o), 1280, 720);
    const auto got = solve_luma(luma, {{"w", "1280"}, {"h", "720"}, {"fov", r.hint}});
    ASSERT_TRUE(got.ok) << got.error;
    const auto& out = got.reply.value;
    if (r.must_solve) {
      EXPECT_TRUE(out.value("solved", false)) << r.fov << " at " << r.hint << ": " << out.dump().substr(0, 300);
    }
    if (!out.value("solved", false)) continue;
    const double ra = out["ra_center"], dec = out["dec_center"];
    const double d = std::acos(std::clamp(std::sin(dec * kDeg) * std::sin(35 * kDeg) +
                                              std::cos(dec * kDeg) * std::cos(35 * kDeg) * std::cos((ra - 200) * kDeg),
                                          -1.0, 1.0)) / kDeg;
    std::printf("%.0f-degree frame at the %s choice: %.3f deg off, %s\n", r.fov, r.hint, d,
                out.value("quality", "").c_str());
    EXPECT_LT(d, 0.1) << r.fov << " at " << r.hint;
  }
}

// Camera-frame headers read "inf", "infinity" and "nan" in any letter case as numbers: an
// infinite field hint is refused as unrealistic, an infinite size is the largest size, a NaN
// size is 0, and a NaN or infinite position or time is present (so the centre's az/el is
// there, its values not finite and written as null).
TEST(SolveLumaCommand, HeaderWordsInfAndNanAreNumbers) {
  hc_test::SynthOptions o;
  o.ra_deg = 84, o.dec_deg = 0, o.roll_deg = 15, o.fov_deg = 50, o.width = 1280, o.height = 720;
  o.max_stars = 150, o.flux_scatter = 0, o.pos_noise_px = 0, o.mag_limit = 5.5, o.seed = 2;
  const auto luma = hc_test::render_luma(hc_test::make_synth_field(o), 1280, 720);
  const lib::Headers base = {{"w", "1280"}, {"h", "720"}, {"fov", "50"}, {"lat", "45"}, {"lon", "5"}, {"t-unix-ms", "1700000000000"}};
  auto with = [&](const char* key, const char* value) {
    lib::Headers hs;
    for (const auto& [k, v] : base)
      if (k != key) hs.emplace_back(k, v);
    hs.emplace_back(key, value);
    return solve_luma(luma, hs);
  };
  const char* words[] = {"inf", "-Infinity", "NaN", "nan", "1e999"};
  for (const char* w : words) {
    const std::string max = "18446744073709551615";
    const bool pos_inf = std::string(w) == "inf" || std::string(w) == "1e999";
    const std::string width = pos_inf ? max : "0";
    EXPECT_EQ(with("w", w).error, "frame " + width + "x720 incohérente (921600 octets)") << w;
    EXPECT_EQ(with("h", w).error, "frame 1280x" + width + " incohérente (921600 octets)") << w;
    auto fov = with("fov", w);
    ASSERT_TRUE(fov.ok) << w << ": " << fov.error;
    EXPECT_EQ(fov.reply.value.value("reason", "") == "champ demandé irréaliste (max 250°)", pos_inf) << w;
    for (const char* key : {"lat", "lon", "t-unix-ms"}) {
      auto r = with(key, w);
      ASSERT_TRUE(r.ok) << key << '=' << w << ": " << r.error;
      ASSERT_TRUE(r.reply.value["solved"].get<bool>()) << key << '=' << w;
      ASSERT_TRUE(r.reply.value.contains("center_azel")) << key << '=' << w;
      const json azel = r.reply.value["center_azel"];
      EXPECT_FALSE(std::isfinite(azel["el"].get<double>())) << key << '=' << w;
      EXPECT_EQ(json::parse(lib::to_json_text(azel))["el"], nullptr) << key << '=' << w;
    }
  }
  auto plain = with("lat", "quarante");  // unreadable: absent, so no az/el
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_FALSE(plain.reply.value.contains("center_azel"));
}

namespace {

// The synthetic field as a camera frame: render_luma's star peaks times `gain` over a sky of 20,
// with noise of deviation 3.
lib::Bytes dimmed_frame(const hc_test::SynthField& f, double gain, std::uint64_t seed) {
  std::vector<double> sky(1280 * 720, 20.0);
  double fmax = 1;
  for (const auto& s : f.sources)
    if (s.class_key && *s.class_key == "ponctuelle") fmax = std::max(fmax, s.flux);
  for (const auto& s : f.sources) {
    if (!s.class_key || *s.class_key != "ponctuelle") continue;
    const double peak = gain * (25 + 215 * std::clamp(1 + std::log10(s.flux / fmax) / 3.0, 0.0, 1.0));
    for (int dy = -5; dy <= 5; ++dy)
      for (int dx = -5; dx <= 5; ++dx) {
        const int x = int(std::floor(s.x)) + dx, y = int(std::floor(s.y)) + dy;
        if (x < 0 || y < 0 || x >= 1280 || y >= 720) continue;
        const double ex = x - s.x, ey = y - s.y;
        sky[std::size_t(y) * 1280 + x] += peak * std::exp(-(ex * ex + ey * ey) / (2 * 1.3 * 1.3));
      }
  }
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n(0, 3.0);
  lib::Bytes b(sky.size());
  for (std::size_t i = 0; i < sky.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sky[i] + n(rng)), 0L, 255L));
  return b;
}

// A clip whose first frame is veiled (a cloud passing: its stars at 2 % of their light, too
// few to solve) and whose next 39 frames are clear: the first frame is anchored on the stack
// of the clip, and the reply says so; without a stack it stays unsolved.
// Pushes the frames into the session, 40 ms apart.
void push_clip(lib::AppState& state, const std::vector<lib::Bytes>& frames) {
  for (std::size_t k = 0; k < frames.size(); ++k) {
    lib::Invocation inv;
    inv.command = "video_push_frame";
    inv.payload.is_bytes = true;
    inv.payload.bytes = frames[k];
    inv.headers = {{"t-ms", std::to_string(40 * k)}};
    ASSERT_TRUE(test_support::dispatch(state, std::move(inv)).ok) << "frame " << k;
  }
}

// A clip of 40 clear frames: the frame solves alone, and so does the stack; the stack's solution
// answers unless the frame's own has a smaller residual and no smaller matched share, and the
// frame's own stays in the reply. Asked again (the clip's last kept frame), the same stack answers
// the same solution.
TEST(SolveLumaCommand, TheStackAnswersUnlessTheFrameIsBetter) {
  hc_test::SynthOptions o;
  o.ra_deg = 84, o.dec_deg = 0, o.roll_deg = 15, o.fov_deg = 50, o.width = 1280, o.height = 720;
  o.max_stars = 150, o.flux_scatter = 0, o.pos_noise_px = 0, o.mag_limit = 5.5, o.seed = 2;
  const auto field = hc_test::make_synth_field(o);
  std::vector<lib::Bytes> frames;
  for (std::uint64_t k = 0; k < 40; ++k) frames.push_back(dimmed_frame(field, 0.3, k + 1));
  auto state = test_support::fresh_state();
  ASSERT_TRUE(test_support::call(*state, "video_begin",
                                 {{"width", 1280}, {"height", 720}, {"forceCpu", true}, {"stack", true}}).ok);
  push_clip(*state, frames);
  auto solve = [&](const lib::Bytes& frame) {
    lib::Invocation inv;
    inv.command = "solve_luma";
    inv.payload.is_bytes = true;
    inv.payload.bytes = frame;
    inv.headers = {{"w", "1280"}, {"h", "720"}, {"fov", "50"}};
    return test_support::dispatch(*state, std::move(inv));
  };
  auto share = [](const json& a) { return a["n_matched"].get<double>() / a["n_detected"].get<double>(); };
  auto first = solve(frames[0]);
  ASSERT_TRUE(first.ok) << first.error;
  const json& out = first.reply.value;
  ASSERT_TRUE(out["solved"].get<bool>()) << out.dump().substr(0, 300);
  ASSERT_EQ(out["anchored_on"], "stack") << out.dump().substr(0, 300);
  ASSERT_TRUE(out.contains("frame_solution")) << out.dump().substr(0, 300);
  const json& own = out["frame_solution"];
  EXPECT_TRUE(own["solved"].get<bool>());
  EXPECT_EQ(own["anchored_on"], "frame");
  EXPECT_EQ(out["frame_residual_arcmin"], own["residual_arcmin"]);
  EXPECT_FALSE(own["residual_arcmin"].get<double>() < out["residual_arcmin"].get<double>() && share(own) >= share(out))
      << "the frame was the better one";
  std::printf("stack %.2f' (%d matched), frame alone %.2f' (%d matched)\n", out["residual_arcmin"].get<double>(),
              out["n_matched"].get<int>(), own["residual_arcmin"].get<double>(), own["n_matched"].get<int>());
  auto again = solve(frames[39]);
  ASSERT_TRUE(again.ok) << again.error;
  ASSERT_EQ(again.reply.value["anchored_on"], "stack");
  EXPECT_EQ(again.reply.value["ra_center"], out["ra_center"]);
  EXPECT_EQ(again.reply.value["residual_arcmin"], out["residual_arcmin"]);
}

TEST(SolveLumaCommand, AFrameThatDoesNotSolveIsAnchoredOnTheVideoStack) {
  hc_test::SynthOptions o;
  o.ra_deg = 84, o.dec_deg = 0, o.roll_deg = 15, o.fov_deg = 50, o.width = 1280, o.height = 720;
  o.max_stars = 150, o.flux_scatter = 0, o.pos_noise_px = 0, o.mag_limit = 5.5, o.seed = 2;
  const auto field = hc_test::make_synth_field(o);
  std::vector<lib::Bytes> frames{dimmed_frame(field, 0.02, 1)};
  for (std::uint64_t k = 1; k < 40; ++k) frames.push_back(dimmed_frame(field, 0.3, k + 1));
  const lib::Headers hs = {{"w", "1280"}, {"h", "720"}, {"fov", "50"}};
  std::string frame_alone;  // the reason the frame gives when no stack exists
  for (const bool stack : {false, true}) {
    auto state = test_support::fresh_state();
    ASSERT_TRUE(test_support::call(*state, "video_begin",
                                   {{"width", 1280}, {"height", 720}, {"forceCpu", true}, {"stack", stack}}).ok);
    push_clip(*state, frames);
    lib::Invocation inv;
    inv.command = "solve_luma";
    inv.payload.is_bytes = true;
    inv.payload.bytes = frames[0];
    inv.headers = hs;
    auto r = test_support::dispatch(*state, std::move(inv));
    ASSERT_TRUE(r.ok) << r.error;
    const json& out = r.reply.value;
    if (!stack) {
      EXPECT_FALSE(out["solved"].get<bool>()) << out.dump().substr(0, 300);
      EXPECT_EQ(out["anchored_on"], "frame");
      frame_alone = out.value("reason", "");
      EXPECT_FALSE(frame_alone.empty());
      continue;
    }
    ASSERT_TRUE(out["solved"].get<bool>()) << out.dump().substr(0, 300);
    EXPECT_EQ(out["anchored_on"], "stack");
    EXPECT_EQ(out["stack_frames"], 39);
    EXPECT_EQ(out["stack_ref_t_ms"].get<double>(), 40.0);  // frame 1, the first with stars to align
    EXPECT_EQ(out["frame_reason"], frame_alone);
    const double kDeg = 0.017453292519943295;
    const double ra = out["ra_center"], dec = out["dec_center"];
    EXPECT_LT(std::acos(std::cos(dec * kDeg) * std::cos((ra - 84) * kDeg)) / kDeg, 0.1);
  }
}

}  // namespace
