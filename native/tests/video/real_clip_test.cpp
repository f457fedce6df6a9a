// The shared real meteor-camera clip (a fixed camera, a slow fireball, a burnt-in clock that
// changes every frame, MPEG-4 compression), decoded by GStreamer's command-line player into RGB
// and turned into luma as the page does ((77 R + 150 G + 29 B) >> 8), every frame pushed at
// 25 frames/s. Skipped where the clip or the player is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/real_clip.hpp"
#include "lib/labels.hpp"
#include "lib/video_json.hpp"
#include "video/video.hpp"

namespace {

using test_support::kRealClipHeight;
using test_support::kRealClipWidth;

TEST(RealClip, TheFireballIsTheOnlyEventAndDoesNotBlink) {
  if (const std::string why = test_support::real_clip_unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto s = video::VideoSession::create(kRealClipWidth, kRealClipHeight, 70.0f, true);
  ASSERT_TRUE(s) << s.error();
  std::size_t pushed = 0;
  const std::size_t n = test_support::for_each_real_clip_frame([&](std::span<const std::uint8_t> luma) {
    const bool ok = bool(s->push_frame(luma, 40.0f * static_cast<float>(pushed)));
    pushed += ok;
    return ok;
  });
  ASSERT_EQ(pushed, n) << "frame " << pushed << " was refused";
  ASSERT_EQ(n, 201u) << "the player gave " << n << " frames";
  const video::VideoReport r = s->finalize();
  // The reference track: from (1136, 510) at 1.64 s to (1038, 652) at 5.76 s, 102 points.
  ASSERT_EQ(r.events.size(), 1u) << [&] {
    std::string all;
    for (const auto& e : r.events)
      all += e.cls + " " + std::to_string(e.start_ms) + "-" + std::to_string(e.end_ms) + " ms, " +
             std::to_string(e.n_points) + " points; ";
    return all;
  }();
  const video::VideoEvent& e = r.events[0];
  EXPECT_NEAR(e.start_ms, 1640.0f, 200.0f);
  EXPECT_NEAR(e.end_ms, 5760.0f, 200.0f);
  EXPECT_GE(e.n_points, 95u);
  EXPECT_NEAR(e.points.front()[1], 1136.0f, 8.0f);
  EXPECT_NEAR(e.points.front()[2], 510.0f, 8.0f);
  EXPECT_FALSE(e.blink.periodic) << e.blink.strength << " at " << e.blink.freq_hz << " Hz";
  EXPECT_NE(e.flux_signature.shape, lightcurve::Shape::periodic);
  // About 2.3 degrees a second for four seconds on a straight line, its light rising tenfold
  // and falling once: a slow fireball, judged in the sky rather than in frame widths.
  EXPECT_EQ(e.cls, "meteore") << lib::event_label(e.kind, e.blink.freq_hz) << " (" << e.deg_per_s_estimate << " deg/s)";
  EXPECT_NEAR(e.deg_per_s_estimate, 2.3f, 0.4f);
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"meteore", 1}}));
  EXPECT_FALSE(r.time_scale.accelerated) << r.time_scale.field_deg_per_s << " deg/s";
}

// The same clip's authenticity: a real camera through a compressed stream. What compression
// flattened cannot be measured; nothing may call the clip atypical.
TEST(RealClip, AuthenticityCallsTheRealCameraNothingAtypical) {
  if (const std::string why = test_support::real_clip_unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto s = video::VideoSession::create(kRealClipWidth, kRealClipHeight, 70.0f, true);
  ASSERT_TRUE(s) << s.error();
  std::size_t pushed = 0;
  test_support::for_each_real_clip_frame([&](std::span<const std::uint8_t> luma) {
    const bool ok = bool(s->push_frame(luma, 40.0f * static_cast<float>(pushed)));
    pushed += ok;
    return ok;
  });
  ASSERT_EQ(pushed, 201u);
  const nlohmann::json a = lib::authenticity_json(video::authenticity_report(s->auth));
  std::printf("%s\n", a.dump(1).c_str());
  EXPECT_EQ(a["atypical"], 0) << a.dump();
  for (const auto& i : a["indicators"]) EXPECT_NE(i["status"], "atypique") << i.dump();
}

// The two all-sky clips of the shared folder, at 150 degrees across: a bright slow fireball that
// breaks up is one meteor; a twilight sky with lit clouds drifting, trees and lights at its
// edge, crossed by one light, is at its own clock and gives that light and nothing of the sky.
TEST(RealClip, TheAllSkyClipsGiveTheirOneLight) {
  const struct {
    const char* name;
    std::size_t w, h, frames;
    float x0, y0;      // where the light is first seen
    const char* also;  // a class its reference allows beside meteore
  } clips[] = {{"vid04_allsky_fireball_20190227.m4v", 884, 904, 102, 376, 436, "meteore"},
               {"vid05_allsky_twilight_clouds.m4v", 1140, 960, 283, 866, 697, "a_revoir"}};
  for (const auto& c : clips) {
    if (const std::string why = test_support::clip_unavailable(c.name); !why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      continue;
    }
    auto s = video::VideoSession::create(c.w, c.h, 150.0f, true);
    ASSERT_TRUE(s) << s.error();
    std::size_t pushed = 0;
    test_support::for_each_clip_frame(c.name, c.w, c.h, [&](std::span<const std::uint8_t> luma) {
      const bool ok = bool(s->push_frame(luma, 1000.0f / 30.0f * static_cast<float>(pushed)));
      pushed += ok;
      return ok;
    });
    ASSERT_EQ(pushed, c.frames) << c.name;
    const video::VideoReport r = s->finalize();
    EXPECT_TRUE(r.time_scale.judged) << c.name;
    EXPECT_FALSE(r.time_scale.accelerated) << c.name << ": x" << r.time_scale.factor;
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    EXPECT_TRUE(r.events[0].cls == "meteore" || r.events[0].cls == c.also) << c.name << ": " << r.events[0].cls;
    EXPECT_NEAR(r.events[0].points.front()[1], c.x0, 8.0f) << c.name;
    EXPECT_NEAR(r.events[0].points.front()[2], c.y0, 8.0f) << c.name;
  }
}

}  // namespace
