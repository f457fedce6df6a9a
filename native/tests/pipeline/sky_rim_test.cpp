// The rim of an all-sky frame on small synthetic domes: a sky circle over a dark mask that is
// not constant (a compressed black carries noise of its own), the edge blurred by the optics.
// The rim is measured on the frame, the tiles across it keep the sky's noise whatever share of
// them the mask takes, and a glint along the rim is no trail while a streak that reaches the rim
// from the open sky is one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "pipeline/pipeline.hpp"

namespace sky_rim_test {

namespace {

struct Dome {
  std::uint64_t w = 512, h = 512;
  float cx = 256.0f, cy = 256.0f, r = 230.0f;
  float sky = 0.20f, sky_noise = 0.01f;
  float mask = 0.03f, mask_noise = 0.004f;
  float blur = 1.5f;  // the rim's edge: a logistic step of this scale in pixels
  std::uint32_t seed = 7;
};

std::vector<float> dome(const Dome& d) {
  std::vector<float> f(d.w * d.h);
  std::mt19937 rng(d.seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (std::uint64_t y = 0; y < d.h; ++y)
    for (std::uint64_t x = 0; x < d.w; ++x) {
      const float rho = std::hypot(static_cast<float>(x) - d.cx, static_cast<float>(y) - d.cy);
      const float in = 1.0f / (1.0f + std::exp((rho - d.r) / d.blur));
      const float n = g(rng);
      f[y * d.w + x] = in * (d.sky + d.sky_noise * n) + (1.0f - in) * (d.mask + d.mask_noise * n);
    }
  return f;
}

// A ridge of Gaussian cross-section `sigma` along the arc of radius `rho` about the dome's centre
// between the angles a0 and a1 (radians), of height `amp`.
void add_arc(std::vector<float>& f, const Dome& d, float rho, float a0, float a1, float amp, float sigma) {
  for (std::uint64_t y = 0; y < d.h; ++y)
    for (std::uint64_t x = 0; x < d.w; ++x) {
      const float dx = static_cast<float>(x) - d.cx, dy = static_cast<float>(y) - d.cy;
      const float a = std::atan2(dy, dx);
      if (a < a0 || a > a1) continue;
      const float off = std::hypot(dx, dy) - rho;
      f[y * d.w + x] += amp * std::exp(-0.5f * off * off / (sigma * sigma));
    }
}

pipeline::StageOutput stages(const std::vector<float>& f, const Dome& d) {
  const auto pv = pipeline::preview_size(d.w, d.h);
  return pipeline::run_cpu_stages(f, d.w, d.h, pipeline::AnalysisParams{}, pv.width, pv.height);
}

int trails(const std::vector<float>& f, const Dome& d) {
  pipeline::AnalysisParams p;
  p.force_cpu = true;
  p.max_crops = 0;
  p.previews = false;
  auto r = pipeline::analyze_frame(f, d.w, d.h, "dome", nullptr, p);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? static_cast<int>(r->counts.trainee) : -1;
}

TEST(SkyRim, TheCircleIsMeasuredOnTheFrameAtAnySize) {
  struct Case {
    std::uint64_t side;
    float cx, cy, r;
  } cases[] = {{256, 128, 128, 115}, {512, 256, 256, 230}, {512, 270, 240, 200}, {1024, 512, 512, 460}, {768, 400, 384, 300}};
  for (const Case& c : cases) {
    Dome d;
    d.w = d.h = c.side;
    d.cx = c.cx, d.cy = c.cy, d.r = c.r;
    const auto f = dome(d);
    const pipeline::SkyRim rim = pipeline::find_sky_rim(f, d.w, d.h, {}, d.sky_noise, 3.0f);
    SCOPED_TRACE(std::to_string(c.side) + " px, radius " + std::to_string(c.r));
    ASSERT_TRUE(rim.found);
    EXPECT_NEAR(rim.cx, c.cx, 1.0f);
    EXPECT_NEAR(rim.cy, c.cy, 1.0f);
    EXPECT_NEAR(rim.radius, c.r, 1.0f);
    EXPECT_LT(rim.width, 4.0f * d.blur + 2.0f);
  }
}

TEST(SkyRim, NoRimWithoutASharpDarkCircle) {
  // An open sky; a sky darkening softly toward the corners (vignetting); a dome whose step from
  // the mask stays within the noise.
  Dome open;
  open.r = 2000.0f;
  EXPECT_FALSE(pipeline::find_sky_rim(dome(open), open.w, open.h, {}, open.sky_noise, 3.0f).found);
  Dome soft;
  soft.blur = 40.0f;
  EXPECT_FALSE(pipeline::find_sky_rim(dome(soft), soft.w, soft.h, {}, soft.sky_noise, 3.0f).found);
  Dome faint;
  faint.mask = faint.sky - 2.0f * faint.sky_noise;
  EXPECT_FALSE(pipeline::find_sky_rim(dome(faint), faint.w, faint.h, {}, faint.sky_noise, 3.0f).found);
}

TEST(SkyRim, ATileAcrossTheRimKeepsTheSkysNoiseWhateverTheMasksShare) {
  // The tile (3, 0) of 64 px spans rows 0-63; the circle's top edge crosses it at a depth that
  // leaves the mask 0 to about 90 % of it. Its noise stays the sky's, and so does the frame's
  // noise gain (white noise: 1).
  for (float top : {-10.0f, 10.0f, 25.0f, 40.0f, 55.0f}) {
    Dome d;
    d.cy = 256.0f;
    d.r = d.cy - top;
    const auto f = dome(d);
    const pipeline::StageOutput o = stages(f, d);
    SCOPED_TRACE("rim at row " + std::to_string(top));
    EXPECT_NEAR(o.tile_sigma[3], d.sky_noise, 0.15f * d.sky_noise);
    EXPECT_EQ(o.noise_gain, 1.0f);
  }
}

TEST(SkyRim, AGlintAlongTheRimIsNoTrailAStreakReachingItIs) {
  // Straight streaks parallel to the rim's top (chords), a concentric arc, and streaks from the
  // open sky ending at the rim or crossing into the mask: found where they reach more than the
  // rim's width and two PSF widths inside it.
  struct Case {
    const char* what;
    float depth;  // for a chord: its middle's depth inside the rim; for an arc: its depth
    bool arc, radial;
    int want;
  } cases[] = {
      {"chord 3 px inside", 3.0f, false, false, 0},
      {"chord 6 px inside", 6.0f, false, false, 0},
      {"chord 20 px inside", 20.0f, false, false, 1},
      {"chord 40 px inside", 40.0f, false, false, 1},
      {"arc 3 px inside", 3.0f, true, false, 0},
      {"arc 6 px inside", 6.0f, true, false, 0},
      {"streak ending at the rim", 0.0f, false, true, 1},
  };
  for (const Case& c : cases) {
    Dome d;
    auto f = dome(d);
    if (c.radial) {
      // From 120 px inside out to the rim's edge, at 30 degrees off the vertical.
      const float ux = std::sin(0.5236f), uy = -std::cos(0.5236f);
      pipeline::draw_trail(f, d.w, d.h, d.cx + ux * (d.r - 120.0f), d.cy + uy * (d.r - 120.0f), d.cx + ux * d.r,
                           d.cy + uy * d.r, 0.08f, 1.3f);
    } else if (c.arc) {
      add_arc(f, d, d.r - c.depth, -1.77f, -1.37f, 0.08f, 1.3f);
    } else {
      const float y = d.cy - d.r + c.depth;
      pipeline::draw_trail(f, d.w, d.h, d.cx - 45.0f, y, d.cx + 45.0f, y, 0.08f, 1.3f);
    }
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trails(f, d), c.want);
  }
}

// The circle is measured once per frame and tested at each pass's width: the two steps give
// find_sky_rim's answer, sharp or soft, at a narrow and a wide PSF.
TEST(SkyRim, TheShapeTestedAtAWidthIsTheRimAtThatWidth) {
  struct Case {
    float blur, psf;
  } cases[] = {{1.5f, 1.5f}, {1.5f, 8.0f}, {4.0f, 1.5f}, {4.0f, 8.0f}, {30.0f, 3.0f}};
  for (const Case& c : cases) {
    Dome d;
    d.blur = c.blur;
    const auto f = dome(d);
    const auto st = stages(f, d);
    const pipeline::SkyRim whole = pipeline::find_sky_rim(f, d.w, d.h, st.tile_mean, d.sky_noise, c.psf);
    const pipeline::SkyRim steps =
        pipeline::sharp_rim(pipeline::sky_rim_shape(f, d.w, d.h, st.tile_mean, d.sky_noise), c.psf);
    SCOPED_TRACE("blur " + std::to_string(c.blur) + " px, PSF " + std::to_string(c.psf) + " px");
    EXPECT_EQ(whole.found, steps.found);
    EXPECT_EQ(whole.cx, steps.cx);
    EXPECT_EQ(whole.cy, steps.cy);
    EXPECT_EQ(whole.radius, steps.radius);
    EXPECT_EQ(whole.width, steps.width);
  }
  // Both answers occur in the table: a sharp rim at any width, a soft one only for a wide PSF.
  Dome sharp, soft;
  soft.blur = 4.0f;  // a rim some 18 px wide: wider than a twentieth of its radius, within 3 PSF of 8 px
  const auto fs = dome(sharp), fw = dome(soft);
  EXPECT_TRUE(pipeline::sharp_rim(pipeline::sky_rim_shape(fs, sharp.w, sharp.h, {}, sharp.sky_noise), 1.5f).found);
  const pipeline::SkyRim shape = pipeline::sky_rim_shape(fw, soft.w, soft.h, {}, soft.sky_noise);
  EXPECT_NE(pipeline::sharp_rim(shape, 1.5f).found, pipeline::sharp_rim(shape, 8.0f).found);
}

// The stages started from the frame's basics taken apart (as the analysis takes them beside the
// star-width sample), or stopped at the mask, give the same grids, mask and rim bit for bit.
TEST(SkyRim, StagesFromTakenBasicsOrStoppedAtTheMaskAreTheSame) {
  Dome d;
  auto f = dome(d);
  add_arc(f, d, 120.0f, 0.3f, 0.9f, 0.2f, 1.2f);
  pipeline::AnalysisParams p;
  const auto pv = pipeline::preview_size(d.w, d.h);
  const auto own = pipeline::run_cpu_stages(f, d.w, d.h, p, pv.width, pv.height);
  const auto basics = pipeline::cpu_frame_basics(f, d.w, d.h, p.tile);
  const auto given = pipeline::run_cpu_stages(f, d.w, d.h, p, pv.width, pv.height, false, &basics);
  const auto mask_only = pipeline::run_cpu_stages(f, d.w, d.h, p, pv.width, pv.height, true, &basics);
  ASSERT_TRUE(own.rim.found);
  for (const auto* o : {&given, &mask_only}) {
    EXPECT_EQ(o->tile_mean, own.tile_mean);
    EXPECT_EQ(o->tile_sigma, own.tile_sigma);
    EXPECT_EQ(o->mask, own.mask);
    EXPECT_EQ(o->noise_gain, own.noise_gain);
    EXPECT_EQ(o->max_snr, own.max_snr);
    EXPECT_EQ(o->rim.radius, own.rim.radius);
    EXPECT_EQ(o->rim.width, own.rim.width);
  }
  EXPECT_EQ(given.histogram, own.histogram);
  EXPECT_EQ(given.preview, own.preview);
  EXPECT_EQ(given.snr_preview, own.snr_preview);
  EXPECT_TRUE(mask_only.histogram.empty());
  EXPECT_TRUE(mask_only.preview.empty() && mask_only.snr_preview.empty());
  EXPECT_EQ(mask_only.preview_w, 0u);
  // Basics of another tile side are not this pass's: the stages take their own.
  const auto other = pipeline::cpu_frame_basics(f, d.w, d.h, 32);
  const auto retaken = pipeline::run_cpu_stages(f, d.w, d.h, p, pv.width, pv.height, false, &other);
  EXPECT_EQ(retaken.tile_mean, own.tile_mean);
  EXPECT_EQ(retaken.mask, own.mask);
}

}  // namespace

}  // namespace sky_rim_test
