// The dark region joined to a frame's edge, whatever its outline: tiles below the split of the
// tile means, when their level stands clear of the sky's noise and nearer the frame's floor than
// the sky, and only where they reach the edge. On a dome whose sky is an ellipse (no circle for
// the rim search) over a black whose noise is correlated, that region takes no part in the noise
// gain, its background is the sky's, and nothing is detected in it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pipeline/pipeline.hpp"

namespace dark_edge_test {

namespace {

constexpr std::uint64_t kTiles = 12;

// A grid whose ring `ring` tiles deep at the edge holds `low` and whose inside holds `sky`, all
// with sigma `noise`.
struct Grid {
  std::vector<float> mean, sigma;
};
Grid ringed(float low, float sky, float noise, std::uint64_t ring = 1) {
  Grid g;
  g.mean.assign(kTiles * kTiles, sky);
  g.sigma.assign(kTiles * kTiles, noise);
  for (std::uint64_t y = 0; y < kTiles; ++y)
    for (std::uint64_t x = 0; x < kTiles; ++x)
      if (x < ring || y < ring || x + ring >= kTiles || y + ring >= kTiles) g.mean[y * kTiles + x] = low;
  return g;
}

std::size_t count(const std::vector<std::uint8_t>& v) {
  std::size_t n = 0;
  for (std::uint8_t b : v) n += b ? 1 : 0;
  return n;
}

}  // namespace

TEST(DarkEdgeTiles, TheStepMustStandClearOfTheSkysNoiseAndNearTheFloor) {
  pipeline::FrameTraits t;
  t.lo = 0.0f;
  t.hi = 1.0f;
  const std::size_t ring = kTiles * kTiles - (kTiles - 2) * (kTiles - 2);
  struct Case {
    float low, sky, noise;
    bool dark;
  };
  // The step against kRimStepNoise sky noise (0.15 at 0.03), then the level against half the
  // sky's height above the floor (0.1), each on both sides.
  const Case cases[] = {
      {0.04f, 0.20f, 0.030f, true},   // step 0.16
      {0.06f, 0.20f, 0.030f, false},  // step 0.14
      {0.095f, 0.20f, 0.005f, true},  // under half the sky's level
      {0.105f, 0.20f, 0.005f, false}, // over it: the darker part of a sky that changes
  };
  for (const Case& c : cases) {
    const Grid g = ringed(c.low, c.sky, c.noise);
    const auto dark = pipeline::dark_edge_tiles(g.mean, g.sigma, kTiles, kTiles, t);
    SCOPED_TRACE(testing::Message() << "low " << c.low << " sky " << c.sky << " noise " << c.noise);
    EXPECT_EQ(count(dark), c.dark ? ring : 0u);
  }
  // The floor is the frame's: the same grid over a pedestal keeps its answer.
  pipeline::FrameTraits raised = t;
  raised.lo = 0.5f;
  const Grid g = ringed(0.595f, 0.70f, 0.005f);
  EXPECT_EQ(count(pipeline::dark_edge_tiles(g.mean, g.sigma, kTiles, kTiles, raised)), ring);
}

TEST(DarkEdgeTiles, OnlyWhatReachesTheEdgeAndTheTilesThatAreNoSkyBesideIt) {
  pipeline::FrameTraits t;
  t.lo = 0.0f;
  t.hi = 1.0f;
  Grid g = ringed(0.02f, 0.20f, 0.01f, 1);
  // A dark patch amid the sky (a cloud, a dark lane) is no mask.
  for (std::uint64_t y = 5; y < 7; ++y)
    for (std::uint64_t x = 5; x < 7; ++x) g.mean[y * kTiles + x] = 0.02f;
  // Tiles flagged no sky: an overlay's strip in a corner of the ring, whose own sky is darker
  // than the sky's (joins), a saturated streak's glow beside the ring (brighter: does not), and
  // one amid the sky.
  std::vector<std::uint8_t> no_sky(kTiles * kTiles, 0);
  g.mean[kTiles + 1] = 0.15f;
  no_sky[kTiles + 1] = 1;
  g.mean[kTiles + 9] = 0.30f;
  no_sky[kTiles + 9] = 1;
  no_sky[4 * kTiles + 8] = 1;
  const auto dark = pipeline::dark_edge_tiles(g.mean, g.sigma, kTiles, kTiles, t, no_sky);
  ASSERT_EQ(dark.size(), kTiles * kTiles);
  EXPECT_EQ(count(dark), 4 * kTiles - 4 + 1);
  EXPECT_TRUE(dark[0]);
  EXPECT_TRUE(dark[kTiles + 1]);
  EXPECT_FALSE(dark[5 * kTiles + 5]);
  EXPECT_FALSE(dark[kTiles + 9]);
  EXPECT_FALSE(dark[4 * kTiles + 8]);
  // A frame of one level has no dark region.
  const Grid flat = ringed(0.20f, 0.20f, 0.01f);
  EXPECT_EQ(count(pipeline::dark_edge_tiles(flat.mean, flat.sigma, kTiles, kTiles, t)), 0u);
}

namespace {

// A sky ellipse (axes `ax`, `ay`) with white noise over a black whose noise is smoothed over
// 3 x 3 pixels (a halved or compressed black), the edge blurred over a few pixels.
std::vector<float> ellipse_dome(std::uint64_t w, std::uint64_t h, float ax, float ay) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> white(w * h), black(w * h, 0.0f), f(w * h);
  for (float& v : white) v = g(rng);
  for (std::uint64_t y = 1; y + 1 < h; ++y)
    for (std::uint64_t x = 1; x + 1 < w; ++x) {
      float s = 0.0f;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) s += white[(y + dy) * w + x + dx];
      black[y * w + x] = s / 3.0f;
    }
  const float cx = 0.5f * static_cast<float>(w), cy = 0.5f * static_cast<float>(h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float u = (static_cast<float>(x) - cx) / ax, v = (static_cast<float>(y) - cy) / ay;
      const float rho = (std::sqrt(u * u + v * v) - 1.0f) * std::fmin(ax, ay);
      const float in = 1.0f / (1.0f + std::exp(rho / 3.0f));
      const float n = white[y * w + x];
      f[y * w + x] = in * (0.20f + 0.01f * n) + (1.0f - in) * (0.04f + 0.004f * black[y * w + x]);
    }
  return f;
}

}  // namespace

TEST(DarkEdgeTiles, AnEllipticalSkyKeepsTheSkysGainAndBackgroundAndNothingIsFoundOutsideIt) {
  const std::uint64_t w = 640, h = 640;
  const std::vector<float> f = ellipse_dome(w, h, 200.0f, 300.0f);
  pipeline::AnalysisParams p;
  p.psf_fwhm = 2.0f;
  const pipeline::StageOutput out = pipeline::run_cpu_stages(f, w, h, p, 0, 0, true, nullptr);
  EXPECT_FALSE(out.rim.found);  // not a circle
  // The sky's noise is white: no gain, where the black's would be read as one.
  EXPECT_EQ(out.noise_gain, 1.0f);
  // The background at the corners is taken from the sky tiles by the ellipse (some of them hold
  // black too): nearer the sky than the black (0.04).
  for (std::uint64_t i : {std::uint64_t{0}, out.tiles_x - 1, out.tiles_x * out.tiles_y - 1}) {
    EXPECT_GT(out.tile_mean[i], 0.12f) << "tile " << i;
    EXPECT_LT(out.tile_mean[i], 0.21f) << "tile " << i;
  }
  std::size_t outside = 0;
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float u = (static_cast<float>(x) - 320.0f) / 200.0f, v = (static_cast<float>(y) - 320.0f) / 300.0f;
      if (std::sqrt(u * u + v * v) > 1.1f) outside += out.mask[y * w + x];
    }
  EXPECT_EQ(outside, 0u);
}

}  // namespace dark_edge_test
