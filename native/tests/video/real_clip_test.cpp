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

}  // namespace
