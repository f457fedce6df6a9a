// The shared meteor camera twice: its clip, anchored on the stack of its 201 frames as the page
// anchors a clip whose first frame does not solve, and the maximum over the same frames kept as a
// still. One camera that did not move: both answers must put the frame's centre at the same place
// on the sky. The stack's solution carries the lens whole, and the FITS export's SIP terms of it
// read back by astropy place its matched stars where it does. Skipped where the clip, its player
// or the still is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <array>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "imageio/imageio.hpp"
#include "lib/dispatch.hpp"
#include "lib/solve_json.hpp"
#include "lib/stack_fits.hpp"
#include "solve/records.hpp"
#include "support/dispatch_call.hpp"
#include "support/real_clip.hpp"
#include "support/sky_fixture.hpp"

namespace real_clip_anchor_test {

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

// The solution written as the FITS export writes it: astropy puts every matched star, and the
// frame's corners, within half a pixel of where the solution's own mapping puts them.
void lens_read_back_by_astropy(const nlohmann::json& a) {
  if (std::system("/usr/bin/python3 -c 'import astropy.wcs' >/dev/null 2>&1") != 0) {
    std::printf("python3-astropy absent: the FITS lens is not read back\n");
    return;
  }
  auto w = lib::read_wcs_lite(a["wcs"]);
  ASSERT_TRUE(w) << w.error();
  auto f = lib::build_stack_fits(std::vector<float>(kRealClipWidth * kRealClipHeight), kRealClipWidth,
                                 kRealClipHeight, a.value("stack_frames", 1u), *w);
  ASSERT_TRUE(f) << f.error();
  const auto dir = std::filesystem::temp_directory_path() / ("hc_clipfits_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "stack.fits").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f->data()), static_cast<std::streamsize>(f->size()));
  nlohmann::json sky = nlohmann::json::array();
  std::vector<std::array<double, 2>> want;
  for (const auto& m : a["matched"]) {
    const auto p = solve::wcs_radec_to_pixel(*w, m["ra"], m["dec"]);
    if (!p) continue;
    sky.push_back({m["ra"], m["dec"]});
    want.push_back({p->x, p->y});
  }
  ASSERT_GE(want.size(), 20u);
  for (double x : {0.0, kRealClipWidth - 1.0})
    for (double y : {0.0, kRealClipHeight - 1.0}) {
      const auto rd = solve::wcs_pixel_to_radec(*w, x, y);
      sky.push_back({rd.ra, rd.dec});
      want.push_back({x, y});
    }
  std::ofstream(path + ".json") << sky.dump();
  const std::string cmd = "/usr/bin/python3 " HC_SOURCE_DIR "/native/tests/imageio/astropy_wcs.py '" + path + "' < '" + path + ".json' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  const auto r = nlohmann::json::parse(out);
  double worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double x = r["pixels"][i][0].get<double>();
    const double y = kRealClipHeight - 1.0 - r["pixels"][i][1].get<double>();
    worst = std::max(worst, std::hypot(x - want[i][0], y - want[i][1]));
  }
  std::printf("astropy places %zu matched stars and 4 corners within %.3f px of the solution's mapping\n",
              want.size() - 4, worst);
  EXPECT_LT(worst, 0.5);
  std::filesystem::remove_all(dir);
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
  // The stack's solution measures the camera's strong barrel whole.
  EXPECT_EQ(a["quality"], "solide");
  EXPECT_LT(a["residual_arcmin"].get<double>(), 3.0);
  ASSERT_TRUE(a["wcs"].is_object());
  EXPECT_NEAR(a["wcs"].value("k1", 0.0), -0.30, 0.05) << a["wcs"].dump();
  EXPECT_GT(a["wcs"].value("k2", 0.0), 0.0) << a["wcs"].dump();
  lens_read_back_by_astropy(a);
  // The clip's anchor is the solution its stack's case gives: analyze_stacked with the page's
  // threshold, then solve_field on the case's point-like and to-review sources at the same field.
  auto stacked = test_support::call(*state, "analyze_stacked", {{"kSigma", 5.0}, {"psfFwhm", 2.5}});
  ASSERT_TRUE(stacked.ok) << stacked.error;
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& s : stacked.reply.value["sources"]) {
    const std::string cls = s.value("class", "");
    if (cls == "ponctuelle" || cls == "a_revoir")
      sources.push_back({{"x", s["x"]}, {"y", s["y"]}, {"flux", s["flux"]}, {"id", s["id"]}, {"class", cls}});
  }
  auto case_solution = test_support::call(
      *state, "solve_field",
      {{"sources", sources}, {"width", kRealClipWidth}, {"height", kRealClipHeight}, {"fovHintDeg", 70}});
  ASSERT_TRUE(case_solution.ok) << case_solution.error;
  const auto& c = case_solution.reply.value;
  ASSERT_TRUE(c.value("solved", false)) << c.dump().substr(0, 300);
  std::printf("clip anchor: k1 %.4f k2 %.4f, %.2f' on %d; its stack's case: k1 %.4f k2 %.4f, %.2f' on %d\n",
              a["wcs"].value("k1", 0.0), a["wcs"].value("k2", 0.0), a.value("residual_arcmin", 0.0),
              a.value("n_matched", 0), c["wcs"].value("k1", 0.0), c["wcs"].value("k2", 0.0),
              c.value("residual_arcmin", 0.0), c.value("n_matched", 0));
  EXPECT_EQ(a["quality"], c["quality"]);
  EXPECT_NEAR(a["wcs"].value("k1", 0.0), c["wcs"].value("k1", 0.0), 0.01);
  EXPECT_NEAR(a["wcs"].value("k2", 0.0), c["wcs"].value("k2", 0.0), 0.01);
  EXPECT_LE(a.value("residual_arcmin", 0.0), c.value("residual_arcmin", 0.0) + 0.05);

  auto img = imageio::decode_image_file(still, "png");
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, kRealClipWidth);
  lib::Bytes luma(img->pixels.size());
  for (std::size_t i = 0; i < luma.size(); ++i)
    luma[i] = static_cast<std::uint8_t>(std::lround(std::clamp(img->pixels[i], 0.0f, 1.0f) * 255));
  // Solved on its own, away from the clip's session, whose stack would otherwise answer.
  auto alone = test_support::fresh_state();
  auto photo = solve_luma(*alone, luma);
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

}  // namespace real_clip_anchor_test
