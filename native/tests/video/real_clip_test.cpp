// The shared real meteor-camera clip (a fixed camera, a slow fireball, a burnt-in clock that
// changes every frame, MPEG-4 compression), decoded by GStreamer's command-line player into RGB
// and turned into luma as the page does ((77 R + 150 G + 29 B) >> 8), every frame pushed at
// 25 frames/s. Skipped where the clip or the player is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "video/video.hpp"

namespace {

constexpr std::size_t kW = 1280, kH = 720;

bool have_player() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("command -v gst-launch-1.0 2>/dev/null", "r"), pclose);
  if (!p) return false;
  char buf[256];
  return std::fgets(buf, sizeof buf, p.get()) != nullptr;
}

TEST(RealClip, TheFireballIsTheOnlyEventAndDoesNotBlink) {
  const std::string path = HC_TESTDATA_DIR "/realvideo/vid01_rms_cz0003_meteor_20210307.mp4";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  if (!have_player()) GTEST_SKIP() << "no gst-launch-1.0 to decode " << path;
  const std::string cmd = "gst-launch-1.0 -q filesrc location='" + path +
                          "' ! decodebin ! videoconvert ! video/x-raw,format=RGB,width=1280,height=720 ! fdsink fd=1";
  std::unique_ptr<FILE, int (*)(FILE*)> in(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(in);
  auto s = video::VideoSession::create(kW, kH, 70.0f, true);
  ASSERT_TRUE(s) << s.error();
  std::vector<std::uint8_t> rgb(3 * kW * kH), luma(kW * kH);
  std::uint32_t n = 0;
  while (std::fread(rgb.data(), 1, rgb.size(), in.get()) == rgb.size()) {
    for (std::size_t i = 0; i < luma.size(); ++i)
      luma[i] = static_cast<std::uint8_t>((77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2]) >> 8);
    ASSERT_TRUE(s->push_frame(luma, 40.0f * static_cast<float>(n)));
    ++n;
  }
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
  // Four seconds on a straight line: too long for the brief-streak rule, so the classes of a
  // slow straight light apply (a steady one is a satellite or a distant aircraft).
  EXPECT_TRUE(e.cls == "satellite" || e.cls == "a_revoir") << e.cls << ": " << e.label;
}

}  // namespace
