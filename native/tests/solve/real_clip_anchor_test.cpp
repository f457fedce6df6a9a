// The shared meteor camera twice: its clip, anchored on the stack of its 201 frames as the page
// anchors a clip whose first frame does not solve, and the maximum over the same frames kept as a
// still. One camera that did not move: both answers must put the frame's centre at the same place
// on the sky. Skipped where the clip, its player or the still is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imageio/imageio.hpp"
#include "lib/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "support/real_clip.hpp"
#include "support/sky_fixture.hpp"

namespace {

using test_support::kRealClipHeight;
using test_support::kRealClipWidth;
using test_support::sky_separation_deg;

lib::Outcome solve_luma(lib::AppState& state, lib::Bytes luma) {
  lib::Invocation inv;
  inv.command = "solve_luma";
  inv.payload.is_bytes = true;
  inv.payload.bytes = std::move(luma);
  inv.headers = {{"w", std::to_string(kRealClipWidth)}, {"h", std::to_string(kRealClipHeight)}, {"fov", "70"}};
  return test_support::dispatch(state, std::move(inv));
}

TEST(RealClipAnchor, TheStackAndTheStillOfOneCameraAgree) {
  if (const std::string why = test_support::real_clip_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string still = HC_TESTDATA_DIR "/realsky/re09_rms_cz0003_maxpixel_20210307.png";
  if (!std::filesystem::exists(still)) GTEST_SKIP() << "no " << still;
  auto state = test_support::fresh_state();
  ASSERT_TRUE(test_support::call(*state, "video_begin",
                                 {{"width", kRealClipWidth}, {"height", kRealClipHeight}, {"forceCpu", true}, {"stack", true}}).ok);
  lib::Bytes first;
  std::size_t pushed = 0;
  const std::size_t n = test_support::for_each_real_clip_frame([&](std::span<const std::uint8_t> luma) {
    if (first.empty()) first.assign(luma.begin(), luma.end());
    lib::Invocation inv;
    inv.command = "video_push_frame";
    inv.payload.is_bytes = true;
    inv.payload.bytes.assign(luma.begin(), luma.end());
    inv.headers = {{"t-ms", std::to_string(40 * pushed)}};
    const bool ok = test_support::dispatch(*state, std::move(inv)).ok;
    pushed += ok;
    return ok;
  });
  ASSERT_EQ(n, 201u);
  ASSERT_EQ(pushed, n);
  auto clip = solve_luma(*state, first);
  ASSERT_TRUE(clip.ok) << clip.error;
  const auto& a = clip.reply.value;
  ASSERT_TRUE(a.value("solved", false)) << a.dump().substr(0, 300);
  EXPECT_EQ(a["anchored_on"], "stack");

  auto img = imageio::decode_image_file(still, "png");
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, kRealClipWidth);
  lib::Bytes luma(img->pixels.size());
  for (std::size_t i = 0; i < luma.size(); ++i)
    luma[i] = static_cast<std::uint8_t>(std::lround(std::clamp(img->pixels[i], 0.0f, 1.0f) * 255));
  auto photo = solve_luma(*state, luma);
  ASSERT_TRUE(photo.ok) << photo.error;
  const auto& b = photo.reply.value;
  ASSERT_TRUE(b.value("solved", false)) << b.dump().substr(0, 300);
  const double apart = sky_separation_deg(a["ra_center"], a["dec_center"], b["ra_center"], b["dec_center"]) * 60;
  std::printf("stack: centre %.4f %+.4f, residual %.2f'; still: centre %.4f %+.4f, residual %.2f'; %.2f' apart\n",
              a["ra_center"].get<double>(), a["dec_center"].get<double>(), a.value("residual_arcmin", 0.0),
              b["ra_center"].get<double>(), b["dec_center"].get<double>(), b.value("residual_arcmin", 0.0), apart);
  EXPECT_LT(apart, 3.0);
}

}  // namespace
