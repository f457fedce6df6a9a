// CPU stage path: hand-computed products on small frames, a plain per-pixel formulation of
// the stages checked bit for bit against the fast path, and 1 worker against many.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "pipeline/pipeline.hpp"

namespace cpu_stages_test {

namespace {

using pipeline::AnalysisParams;
using pipeline::StageOutput;

StageOutput run(const std::vector<float>& f, std::uint64_t w, std::uint64_t h, AnalysisParams p = {}) {
  const auto pv = pipeline::preview_size(w, h);
  return pipeline::run_cpu_stages(f, w, h, p, pv.width, pv.height);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(CpuStages, BlackFrame) {
  const std::vector<float> f(100 * 70, 0.0f);
  const auto o = run(f, 100, 70);
  EXPECT_EQ(o.tiles_x, 2u);  // second tile column 36 px wide
  EXPECT_EQ(o.tiles_y, 2u);
  for (float m : o.tile_mean) EXPECT_EQ(m, 0.0f);
  for (float s : o.tile_sigma) EXPECT_EQ(s, 0.000001f);
  EXPECT_TRUE(std::all_of(o.mask.begin(), o.mask.end(), [](std::uint8_t m) { return m == 0; }));
  EXPECT_EQ(o.max_snr, 0.0f);
  EXPECT_EQ(o.histogram[0], 7000u);
  EXPECT_EQ(o.kind, "cpu");
  ASSERT_EQ(o.stages.size(), 6u);
  EXPECT_EQ(o.stages[5].name, "Previews CPU");
}

TEST(CpuStages, FlatSkyWithOneStar) {
  // Sky 0.125 everywhere, one pixel at 1.125: the clipped tile statistics reject the star, the
  // residual is exactly 1 at the star, the filtered map the outer product of the weights.
  const std::uint64_t w = 64, h = 64;
  std::vector<float> f(w * h, 0.125f);
  f[32 * w + 20] = 1.125f;
  const auto o = run(f, w, h);
  ASSERT_EQ(o.tile_mean.size(), 1u);
  EXPECT_EQ(o.tile_mean[0], 0.125f);
  EXPECT_EQ(o.tile_sigma[0], 0.000001f);
  const auto k = pipeline::gaussian_weights(3.0f);
  float norm = 0;
  for (float x : k.weights) norm += x * x;
  EXPECT_EQ(o.filter_norm, norm);
  const float peak = k.weights[4] * k.weights[4];
  EXPECT_EQ(o.max_snr, peak / (0.000001f * norm + 0.000000001f));
  // Every pixel of the 9 x 9 footprint is far above 5 sigma, nothing outside it.
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const bool inside = x >= 16 && x <= 24 && y >= 28 && y <= 36;
      EXPECT_EQ(o.mask[y * w + x], inside ? 1 : 0) << x << "," << y;
    }
  EXPECT_EQ(o.histogram[32], 4095u);
  EXPECT_EQ(o.histogram[255], 1u);
  EXPECT_EQ(o.preview_w, 64u);
  EXPECT_TRUE(same_bits(o.preview, f));  // a frame of its own preview size
  EXPECT_EQ(o.snr_preview[32 * w + 20], o.max_snr);
}

TEST(CpuStages, SnrEqualToThresholdStaysOut) {
  // Black frame except a residual chosen so that the peak SNR is the threshold itself.
  std::vector<float> f(32 * 32, 0.0f);
  f[16 * 32 + 16] = 1.0f;
  AnalysisParams p;
  const auto o1 = run(f, 32, 32, p);
  p.k_sigma = o1.max_snr;
  const auto o2 = run(f, 32, 32, p);
  EXPECT_EQ(o2.mask[16 * 32 + 16], 0);
}

TEST(CpuStages, HistogramBins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> f = {-1.0f, nan, 0.0f, 1.0f / 256, 0.5f, 255.0f / 256, 1.0f, 7.0f};
  const auto o = run(f, 8, 1);
  EXPECT_EQ(o.histogram[0], 3u);
  EXPECT_EQ(o.histogram[1], 1u);
  EXPECT_EQ(o.histogram[128], 1u);
  EXPECT_EQ(o.histogram[255], 3u);
}

TEST(CpuStages, PreviewOf3200x2100IsTheMeanOf2x2Blocks) {
  const std::uint64_t w = 3200, h = 2100;
  std::vector<float> f(w * h);
  for (std::uint64_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i % 7) * 0.125f;
  const auto o = run(f, w, h);
  ASSERT_EQ(o.preview_w, 1600u);
  ASSERT_EQ(o.preview_h, 1050u);
  for (std::uint64_t j : {0u, 500u, 1049u})
    for (std::uint64_t i : {0u, 777u, 1599u}) {
      const float* r0 = &f[(2 * j) * w + 2 * i];
      const float* r1 = &f[(2 * j + 1) * w + 2 * i];
      EXPECT_EQ(o.preview[j * 1600 + i], (((r0[0] + r0[1]) + r1[0]) + r1[1]) / 4.0f);
    }
}

// The stages written per pixel straight from their definitions.
struct Plain {
  std::vector<std::uint8_t> mask;
  float max_snr = 0;
  std::vector<float> snr_preview;
};

Plain plain_stages(const std::vector<float>& f, std::uint64_t w, std::uint64_t h, const StageOutput& o,
                   const AnalysisParams& p) {
  const auto k = pipeline::gaussian_weights(p.psf_fwhm);
  const std::int64_t r = static_cast<std::int64_t>(k.radius);
  std::vector<float> res(w * h), hp(w * h), fl(w * h), snr(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      res[y * w + x] = f[y * w + x] - pipeline::interpolate_background(o.tile_mean, o.tiles_x, o.tiles_y, p.tile,
                                                                      static_cast<float>(x), static_cast<float>(y),
                                                                      o.data_lo, o.data_hi, w, h);
  const std::int64_t W = static_cast<std::int64_t>(w), H = static_cast<std::int64_t>(h);
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t x = 0; x < W; ++x) {
      float acc = 0;
      for (std::int64_t j = -r; j <= r; ++j) acc += k.weights[j + r] * res[y * W + std::clamp<std::int64_t>(x + j, 0, W - 1)];
      hp[y * W + x] = acc;
    }
  for (std::int64_t y = 0; y < H; ++y)
    for (std::int64_t x = 0; x < W; ++x) {
      float acc = 0;
      for (std::int64_t j = -r; j <= r; ++j) acc += k.weights[j + r] * hp[std::clamp<std::int64_t>(y + j, 0, H - 1) * W + x];
      fl[y * W + x] = acc;
    }
  Plain out;
  out.mask.resize(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float s = pipeline::interpolate_tile_grid(o.tile_sigma, o.tiles_x, o.tiles_y, p.tile,
                                                      static_cast<float>(x), static_cast<float>(y));
      const float v = fl[y * w + x] / (s * (o.filter_norm * o.noise_gain) + 0.000000001f);
      snr[y * w + x] = v;
      out.mask[y * w + x] = v > p.k_sigma;
      if (v > out.max_snr) out.max_snr = v;
    }
  const std::uint64_t pw = o.preview_w, ph = o.preview_h;
  out.snr_preview.resize(pw * ph);
  for (std::uint64_t j = 0; j < ph; ++j)
    for (std::uint64_t i = 0; i < pw; ++i) {
      auto bounds = [](std::uint64_t c, std::uint64_t n, std::uint64_t m) {
        const std::uint64_t a = c * n / m;
        std::uint64_t e = static_cast<std::uint64_t>(std::ceil(static_cast<float>((c + 1) * n) / static_cast<float>(m)));
        e = std::max(std::min(e, n), a + 1);
        return std::pair{a, e};
      };
      const auto [x0, xe] = bounds(i, w, pw);
      const auto [y0, ye] = bounds(j, h, ph);
      float acc = 0;
      for (std::uint64_t y = y0; y < ye; ++y)
        for (std::uint64_t x = x0; x < xe; ++x) acc += snr[y * w + x];
      out.snr_preview[j * pw + i] = acc / static_cast<float>((xe - x0) * (ye - y0));
    }
  return out;
}

TEST(CpuStages, FastPathEqualsThePlainDefinitionBitForBit) {
  // Uneven size: partial tiles, a preview that does not divide the frame (2000 -> 1600).
  const std::uint64_t w = 2000, h = 333;
  std::vector<float> f = pipeline::generate_demo_sky(w, h, "satellite");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.02f, 0.02f);
  for (float& v : f) v += u(rng);
  AnalysisParams p;
  p.psf_fwhm = 2.5f;
  p.k_sigma = 4.0f;
  const auto o = run(f, w, h, p);
  const Plain ref = plain_stages(f, w, h, o, p);
  EXPECT_EQ(o.mask, ref.mask);
  EXPECT_EQ(o.max_snr, ref.max_snr);
  EXPECT_TRUE(same_bits(o.snr_preview, ref.snr_preview));
}

TEST(CpuStages, OneWorkerEqualsManyBitForBit) {
  const std::uint64_t w = 1700, h = 900;
  const std::vector<float> f = pipeline::generate_demo_sky(w, h, "candidat");
  StageOutput one, many;
  {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
    one = run(f, w, h);
  }
  {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 32);
    many = run(f, w, h);
  }
  EXPECT_TRUE(same_bits(one.tile_mean, many.tile_mean));
  EXPECT_TRUE(same_bits(one.tile_sigma, many.tile_sigma));
  EXPECT_EQ(one.mask, many.mask);
  EXPECT_EQ(one.histogram, many.histogram);
  EXPECT_TRUE(same_bits(one.preview, many.preview));
  EXPECT_TRUE(same_bits(one.snr_preview, many.snr_preview));
  EXPECT_EQ(one.max_snr, many.max_snr);
  EXPECT_EQ(one.filter_norm, many.filter_norm);
}

// A saturated line drawn over a noisy sky across one 64 px tile, as a drawn box's side crosses
// it, 1 to 20 px thick: the same box's line as given and doubled. Its pixels are too few for the
// frame to count as clipped at its top (one pixel in 2000). Once the line fills more than about a
// tenth of the tile, the tile's clip, which starts from the mean and sigma of all its pixels, no
// longer rejects it; a tile holding more than one pixel in 50 at the frame's ceiling (a line of
// 2 px here, not 1) is measured without them. The tile keeps the sky's level and noise.
TEST(CpuStages, ASaturatedLineKeepsTheSkysNoiseInItsTileWhateverItsThickness) {
  constexpr std::uint64_t w = 2048, h = 1536, tx = 16, ty = 6;
  constexpr float kSky = 0.05f, kNoise = 0.01f;
  for (std::uint64_t t : {1u, 2u, 4u, 5u, 10u, 20u}) {
    std::mt19937 rng(68);
    std::normal_distribution<float> g(0.0f, kNoise);
    std::vector<float> f(w * h);
    for (float& v : f) v = std::fmin(kSky + g(rng), 0.5f);
    for (std::uint64_t y = ty * 64 + (64 - t) / 2; y < ty * 64 + (64 - t) / 2 + t; ++y)
      for (std::uint64_t x = tx * 64; x < tx * 64 + 64; ++x) f[y * w + x] = 1.0f;
    SCOPED_TRACE("line " + std::to_string(t) + " px");
    const StageOutput o = run(f, w, h);
    ASSERT_EQ(o.tiles_x, w / 64);
    EXPECT_NEAR(o.tile_sigma[ty * o.tiles_x + tx], kNoise, 0.2f * kNoise);
    EXPECT_NEAR(o.tile_mean[ty * o.tiles_x + tx], kSky, 0.2f * kNoise);
  }
}

}  // namespace

}  // namespace cpu_stages_test
