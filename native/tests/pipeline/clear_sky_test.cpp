// A clear sky beside a lit cloud bank: dark, flat and far below the clouds, joined to the
// frame's edge as the black about an all-sky circle is, yet sky: its stars stay in the
// detection mask.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "pipeline/pipeline.hpp"

namespace clear_sky_test {

TEST(ClearSky, BesideALitCloudBankItKeepsItsStars) {
  const std::uint64_t w = 1024, h = 768;
  std::vector<float> f(w * h);
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const bool cloud = x < w / 2;
      f[y * w + x] = (cloud ? 0.40f : 0.04f) + (cloud ? 0.012f : 0.004f) * n(rng);
    }
  std::vector<std::pair<float, float>> stars;
  std::uniform_real_distribution<float> ux(w / 2 + 20, w - 20), uy(20, h - 20);
  for (int s = 0; s < 150; ++s) {
    const float cx = ux(rng), cy = uy(rng);
    stars.push_back({cx, cy});
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) {
        const long X = std::lround(cx) + dx, Y = std::lround(cy) + dy;
        const float r2 = (X - cx) * (X - cx) + (Y - cy) * (Y - cy);
        f[static_cast<std::size_t>(Y) * w + static_cast<std::size_t>(X)] += 0.08f * std::exp(-r2 / 2.42f);
      }
  }
  pipeline::AnalysisParams p;
  p.psf_fwhm = 2.5f;
  const pipeline::StageOutput out = pipeline::run_cpu_stages(f, w, h, p, 0, 0, true, nullptr);
  std::size_t seen = 0;
  for (auto [cx, cy] : stars)
    seen += out.mask[static_cast<std::size_t>(std::lround(cy)) * w + static_cast<std::size_t>(std::lround(cx))] ? 1 : 0;
  EXPECT_GE(seen, 140u);
}

}  // namespace clear_sky_test
