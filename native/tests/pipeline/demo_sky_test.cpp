// Demo sky generator: first values against an independent float32 computation
// (tests/data/pipeline/demo_sky_oracle.py), determinism, shared stars, placement and range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "pipeline/pipeline.hpp"

namespace {

TEST(DemoSky, FirstBackgroundValuesPerSeed) {
  struct C {
    const char* variant;
    float v[4];
  } cases[] = {
      {"satellite", {0.0660916716f, 0.0682338402f, 0.0616734549f, 0.0698470697f}},
      {"candidat", {0.069907181f, 0.0741053894f, 0.0655495226f, 0.0730393976f}},
      {"calme", {0.0662956014f, 0.0682599396f, 0.0658776164f, 0.0642572343f}},
  };
  for (const auto& c : cases) {
    const auto f = pipeline::generate_demo_sky(3200, 2100, c.variant);
    ASSERT_EQ(f.size(), 3200u * 2100u);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(f[i], c.v[i]) << c.variant << " " << i;
  }
}

TEST(DemoSky, DeterministicAndOtherTextsAreTheCalmSky) {
  const auto a = pipeline::generate_demo_sky(300, 200, "calme");
  EXPECT_EQ(a, pipeline::generate_demo_sky(300, 200, "calme"));
  for (const char* v : {"Satellite", "calm", ""}) EXPECT_EQ(pipeline::generate_demo_sky(300, 200, v), a) << v;
  EXPECT_NE(pipeline::generate_demo_sky(300, 200, "satellite"), a);
}

TEST(DemoSky, ValuesWithinZeroToOne) {
  for (const char* v : {"calme", "satellite", "candidat"}) {
    const auto f = pipeline::generate_demo_sky(800, 600, v);
    const auto [lo, hi] = std::minmax_element(f.begin(), f.end());
    EXPECT_GE(*lo, 0.0f);
    EXPECT_LE(*hi, 1.0f);
    EXPECT_EQ(*hi, 1.0f) << v;  // bright stars and hot pixels are cut at 1
  }
}

TEST(DemoSky, VariantsShareStarsAndHotPixels) {
  // Away from the features only the background noise (at most 0.016 apart) differs.
  const std::uint64_t w = 800, h = 600;
  const auto calm = pipeline::generate_demo_sky(w, h, "calme");
  const auto cand = pipeline::generate_demo_sky(w, h, "candidat");
  std::uint64_t bright = 0;
  for (std::uint64_t y = static_cast<std::uint64_t>(0.5 * h); y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float a = calm[y * w + x], b = cand[y * w + x];
      if (a < 1.0f && b < 1.0f) {
        EXPECT_NEAR(a, b, 0.0161f) << x << "," << y;
      }
      if (a > 0.3f) {
        ++bright;
        EXPECT_GT(b, 0.28f);
      }
    }
  EXPECT_GT(bright, 20u);
}

TEST(DemoSky, CandidateBlobCentre) {
  const auto calm = pipeline::generate_demo_sky(3200, 2100, "calme");
  const auto cand = pipeline::generate_demo_sky(3200, 2100, "candidat");
  const std::uint64_t c = 861 * 3200 + 2016;
  EXPECT_GT(cand[c] - calm[c], 0.5f);  // 0.55 at the centre, less the noise difference
  EXPECT_LT(cand[c + 30] - calm[c + 30], 0.02f);
}

TEST(DemoSky, SmallFrameStopsWhenTheAttemptsRunOut) {
  // 64 x 64 aims at 300 stars; only a few centres 18 px apart fit in the 44 x 44 square.
  const auto f = pipeline::generate_demo_sky(64, 64, "calme");
  ASSERT_EQ(f.size(), 64u * 64u);
  std::uint64_t peaks = 0;
  for (std::uint64_t y = 1; y < 63; ++y)
    for (std::uint64_t x = 1; x < 63; ++x) {
      const float v = f[y * 64 + x];
      bool top = v > 0.12f;
      for (int dy = -1; dy <= 1 && top; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && f[(y + dy) * 64 + (x + dx)] >= v) top = false;
      peaks += top;
    }
  EXPECT_GE(peaks, 1u);
  EXPECT_LE(peaks, 20u);
}

TEST(DemoSky, TinyFramesStayInBounds) {
  for (std::uint64_t n : {0u, 1u, 2u, 3u, 4u, 5u, 19u}) {
    const auto f = pipeline::generate_demo_sky(n, n, "satellite");
    ASSERT_EQ(f.size(), n * n);
    for (float v : f) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
  }
}

TEST(DrawTrail, RoundEndsAndGaussianSection) {
  std::vector<float> f(50 * 30, 0.0f);
  pipeline::draw_trail(f, 50, 30, 10, 15, 40, 15, 0.5f, 1.0f);
  EXPECT_FLOAT_EQ(f[15 * 50 + 25], 0.5f);                      // on the segment
  EXPECT_FLOAT_EQ(f[16 * 50 + 25], 0.5f * std::exp(-0.5f));   // one sigma across
  EXPECT_FLOAT_EQ(f[15 * 50 + 8], 0.5f * std::exp(-2.0f));    // two sigma beyond the end
  EXPECT_EQ(f[15 * 50 + 5], 0.0f);                             // outside the 4-sigma box
  std::vector<float> g(10 * 10, 0.0f);
  pipeline::draw_trail(g, 10, 10, 100, 100, 120, 130, 1, 1);  // box off the frame: nothing drawn
  EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
