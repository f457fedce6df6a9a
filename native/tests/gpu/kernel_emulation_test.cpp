// The "deepsky" kernel source executed on the host (support/kernel_emulation.hpp), checked
// against the CPU stage path and the edge cases of each kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gpu/fake_device.hpp"
#include "pipeline/cuda_engine.hpp"
#include "pipeline/pipeline.hpp"
#include "support/kernel_emulation.hpp"

namespace emu {
#include "../../kernels/deepsky.cu"
}

namespace {

using emu::f32;
using emu::i32;
using emu::ptr;
using emu::run_grid;
using platform::Dim3;

// Launches the named kernel of the emulated module with the parameters as the driver gets them.
void emulate(const std::string& k, Dim3 grid, Dim3 block, void** a) {
  // The index order must follow each kernel's parameter list. The array is untyped, so two swapped
  // entries of one type would still compile. The third run_grid argument is true for tile_stats
  // and hist256 only, here and in the direct launches further down.
  if (k == "tile_stats") {
    run_grid(grid, block, true, [&] {
      emu::tile_stats(ptr<const float>(a[0]), i32(a[1]), i32(a[2]), i32(a[3]), i32(a[4]), i32(a[5]),
                      ptr<float>(a[6]), ptr<float>(a[7]));
    });
  } else if (k == "bg_subtract") {
    run_grid(grid, block, false, [&] {
      emu::bg_subtract(ptr<const float>(a[0]), ptr<float>(a[1]), i32(a[2]), i32(a[3]), i32(a[4]), i32(a[5]),
                       i32(a[6]), ptr<const float>(a[7]), f32(a[8]), f32(a[9]));
    });
  } else if (k == "gauss_h" || k == "gauss_v") {
    // Both passes have the same signature, so one function pointer and one argument list serve the
    // two names.
    auto fn = k == "gauss_h" ? emu::gauss_h : emu::gauss_v;
    run_grid(grid, block, false, [&] {
      fn(ptr<const float>(a[0]), ptr<float>(a[1]), i32(a[2]), i32(a[3]), ptr<const float>(a[4]), i32(a[5]));
    });
  } else if (k == "snr_mask") {
    run_grid(grid, block, false, [&] {
      emu::snr_mask(ptr<const float>(a[0]), ptr<const float>(a[1]), i32(a[2]), i32(a[3]), i32(a[4]), i32(a[5]),
                    i32(a[6]), f32(a[7]), f32(a[8]), ptr<float>(a[9]), ptr<unsigned char>(a[10]), ptr<int>(a[11]),
                    f32(a[12]));
    });
  } else if (k == "hist256") {
    run_grid(grid, block, true,
             [&] { emu::hist256(ptr<const float>(a[0]), i32(a[1]), ptr<unsigned>(a[2])); });
  } else if (k == "downsample") {
    run_grid(grid, block, false, [&] {
      emu::downsample(ptr<const float>(a[0]), i32(a[1]), i32(a[2]), ptr<float>(a[3]), i32(a[4]), i32(a[5]));
    });
  } else {
    // FAIL returns from this function only, so the test that caused the launch carries on, already
    // marked as failed.
    FAIL() << "unknown kernel " << k;
  }
}

// Builds a repeatable frame: noise from a fixed seed, five small Gaussian stars and one hot pixel.
// The same size gives the same pixels on each run.
std::vector<float> star_field(std::uint64_t w, std::uint64_t h) {
  std::vector<float> f(w * h);
  std::uint32_t s = 12345;
  for (auto& v : f) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The shift keeps the
    // upper 24 bits, which a float holds exactly, so the quotient lies in [0, 1) and the
    // background between 0.09 and 0.11.
    s = s * 1664525u + 1013904223u;
    v = 0.1f + 0.02f * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  const int stars[][2] = {{12, 9}, {40, 30}, {70, 50}, {95, 12}, {5, 60}};
  for (const auto& st : stars) {
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx) {
        const int x = st[0] + dx, y = st[1] + dy;
        // In the 100 x 70 frame no star is cut, since the stamps reach x = 98 and y = 63 at most.
        // A smaller frame would lose the pixels outside it.
        if (x < 0 || y < 0 || x >= static_cast<int>(w) || y >= static_cast<int>(h)) continue;
        f[y * w + x] += 0.6f * std::exp(-0.5f * static_cast<float>(dx * dx + dy * dy) / 1.5f);
      }
  }
  // Set, not added, so the noise below it is replaced. The index is not checked: the frame has to
  // be wider than 77 and higher than 33.
  f[33 * w + 77] = 1.0f;  // a hot pixel
  return f;
}

TEST(KernelEmulation, GpuStagesAgreeWithTheCpuPath) {
  const std::uint64_t w = 100, h = 70;  // 2 x 2 tiles, the far ones narrower
  const auto frame = star_field(w, h);
  auto dev = std::make_shared<gpu_test::FakeDevice>();
  // This hook ties the fake device to the kernel source, so it is in place before the stages run.
  dev->on_launch = emulate;
  auto engine = gpu_test::fake_engine(dev);
  pipeline::AnalysisParams params;
  auto gpu = pipeline::run_gpu_stages(*engine, frame, w, h, params, w, h);
  ASSERT_TRUE(gpu.ok()) << gpu.error();
  const auto cpu = pipeline::run_cpu_stages(frame, w, h, params, w, h);

  // Asserted before the loop, which takes its bound from the CPU result and indexes the GPU result
  // with it.
  ASSERT_EQ(gpu->tile_mean.size(), cpu.tile_mean.size());
  for (std::size_t i = 0; i < cpu.tile_mean.size(); ++i) {
    // Single-precision tile sums on the device, double on the host.
    EXPECT_NEAR(gpu->tile_mean[i], cpu.tile_mean[i], 1e-5f * std::fabs(cpu.tile_mean[i])) << i;
    EXPECT_NEAR(gpu->tile_sigma[i], cpu.tile_sigma[i], 2e-3f * cpu.tile_sigma[i]) << i;
  }
  EXPECT_EQ(gpu->histogram, cpu.histogram);
  EXPECT_EQ(gpu->preview, cpu.preview);  // same windows, same summation order
  std::size_t mask_diff = 0, mask_on = 0;
  for (std::size_t i = 0; i < cpu.mask.size(); ++i) {
    mask_diff += gpu->mask[i] != cpu.mask[i];
    mask_on += cpu.mask[i];
  }
  // Without a minimum of detections, two empty masks would agree and the next check would prove
  // nothing.
  EXPECT_GT(mask_on, 20u);
  EXPECT_LE(mask_diff, 2u) << "only pixels within rounding of the threshold may differ";
  // The fixed part keeps the tolerance usable near zero, and the relative part grows with the
  // value: at an SNR of 5 it is 0.01 + 0.01 = 0.02.
  for (std::size_t i = 0; i < cpu.snr_preview.size(); ++i)
    ASSERT_NEAR(gpu->snr_preview[i], cpu.snr_preview[i], 1e-2f + 2e-3f * std::fabs(cpu.snr_preview[i])) << i;
  EXPECT_NEAR(gpu->max_snr, cpu.max_snr, 2e-3f * cpu.max_snr);
  EXPECT_EQ(gpu->filter_norm, cpu.filter_norm);
  // Nothing may remain in live at this point, although the engine and the result are still in
  // scope.
  EXPECT_TRUE(dev->live.empty());
}

// A frame that exercises the noise model on both paths: a steep gradient (the background is
// continued beyond the outermost tile centres), 8-bit levels (the sigma floor), blank columns
// (not a number: left out of the statistics, never detected) and pixel-correlated noise (the
// measured noise gain).
std::vector<float> model_field(std::uint64_t w, std::uint64_t h) {
  // The white noise has its own buffer because each output pixel also reads neighbours to the
  // right and below, which must not be finished pixels.
  std::vector<float> white(w * h), f(w * h);
  std::uint32_t s = 99;
  for (auto& v : white) {
    s = s * 1664525u + 1013904223u;
    v = 0.03f * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      // 2 x 2 box of white noise: correlated between neighbours.
      const std::uint64_t x1 = std::min(x + 1, w - 1), y1 = std::min(y + 1, h - 1);
      // In the last column or row the neighbour index is held at the edge, so a sample is counted
      // twice there, and four times in the corner. Each sample lies within 0.015 of zero, so the
      // sum lies within 0.06.
      const float n = white[y * w + x] + white[y * w + x1] + white[y1 * w + x] + white[y1 * w + x1];
      const float v = 0.05f + 0.6f * static_cast<float>(x) / static_cast<float>(w) + n;
      // Rounds to one of 256 levels. At x = 165 of 330 without noise, v is 0.35, times 255 is
      // 89.25, which becomes 89 / 255, about 0.349.
      f[y * w + x] = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
    }
  for (int i = 0; i < 3; ++i)
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        // The blobs are centred on (100, 60), (160, 110) and (220, 160). The int sums stay
        // positive, so the conversion to unsigned is harmless, but the frame must be wider than
        // 224 and higher than 164.
        const std::uint64_t x = 100 + 60 * i + dx, y = 60 + 50 * i + dy;
        // Added after the rounding, so the blob pixels are not confined to the 8-bit levels.
        f[y * w + x] = std::fmin(1.0f, f[y * w + x] + 0.4f * std::exp(-0.5f * static_cast<float>(dx * dx + dy * dy) / 2.25f));
      }
  // Blanking comes last and touches f alone. Not-a-number values in the white noise would have
  // spread through the 2 x 2 box into column 19's neighbours.
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < 20; ++x) f[y * w + x] = std::numeric_limits<float>::quiet_NaN();
  return f;
}

TEST(KernelEmulation, NoiseModelAgreesWithTheCpuPath) {
  const std::uint64_t w = 330, h = 200;  // 6 x 4 tiles: continued background on both axes
  const auto frame = model_field(w, h);
  auto dev = std::make_shared<gpu_test::FakeDevice>();
  dev->on_launch = emulate;
  auto engine = gpu_test::fake_engine(dev);
  pipeline::AnalysisParams params;
  auto gpu = pipeline::run_gpu_stages(*engine, frame, w, h, params, w, h);
  ASSERT_TRUE(gpu.ok()) << gpu.error();
  const auto cpu = pipeline::run_cpu_stages(frame, w, h, params, w, h);
  // The gain has to lie above the minimum, or the two paths could agree merely by both returning
  // that bound.
  EXPECT_GT(cpu.noise_gain, pipeline::kNoiseGainMin);
  EXPECT_NEAR(gpu->noise_gain, cpu.noise_gain, 2e-3f * cpu.noise_gain);
  EXPECT_EQ(gpu->data_lo, cpu.data_lo);
  EXPECT_EQ(gpu->data_hi, cpu.data_hi);
  for (std::size_t i = 0; i < cpu.tile_mean.size(); ++i) {
    EXPECT_NEAR(gpu->tile_mean[i], cpu.tile_mean[i], 1e-5f * std::fabs(cpu.tile_mean[i])) << i;
    EXPECT_NEAR(gpu->tile_sigma[i], cpu.tile_sigma[i], 2e-3f * cpu.tile_sigma[i]) << i;
    // A rounding error spread evenly over one step has a standard deviation of step / sqrt(12),
    // here about 0.00113.
    EXPECT_GE(cpu.tile_sigma[i], (1.0f / 255.0f) / std::sqrt(12.0f)) << i;
  }
  std::size_t mask_diff = 0, mask_on = 0;
  for (std::size_t i = 0; i < cpu.mask.size(); ++i) {
    mask_diff += gpu->mask[i] != cpu.mask[i];
    mask_on += cpu.mask[i];
    // The mask is stored row by row, so the remainder is the column: i = 345 is column 15 of row 1
    // and therefore blank. ASSERT stops at the first bad pixel instead of reporting thousands.
    if (i % w < 20) {
      ASSERT_EQ(cpu.mask[i], 0) << "blank pixel " << i;
      ASSERT_EQ(gpu->mask[i], 0) << "blank pixel " << i;
    }
  }
  EXPECT_GT(mask_on, 20u);
  EXPECT_LE(mask_diff, 2u);
  // The background continued to the right edge: no detection along it.
  for (std::uint64_t y = 0; y < h; ++y) EXPECT_EQ(cpu.mask[y * w + w - 1], 0) << y;
  EXPECT_TRUE(dev->live.empty());
}

TEST(KernelEmulation, ContinuedBackgroundEqualsTheHostModel) {
  // 4 x 3 grid: a steady ramp along x, a bump along y; whole tiles and narrower last tiles.
  const float grid[12] = {1.0f, 2.0f, 3.0f, 4.0f, 1.0f, 2.5f, 3.0f, 4.0f, 1.0f, 2.0f, 3.0f, 4.5f};
  // Both sizes need 4 x 3 tiles of 64 pixels, so one grid fits both. At 200 x 140 the last column
  // is 8 pixels wide and the last row 12 high.
  for (auto [w, h] : {std::pair{256, 192}, std::pair{200, 140}})
    for (float y : {0.0f, 10.0f, 31.0f, 32.0f, 100.0f, 130.0f, 139.0f, 160.0f, 170.0f, 191.0f})
      for (float x : {0.0f, 5.0f, 31.0f, 32.0f, 100.0f, 170.0f, 199.0f, 224.0f, 230.0f, 255.0f}) {
        // The sample lists serve both sizes. For 200 x 140 the last points kept are x = 199 and y
        // = 139, the frame's final column and row.
        if (x >= w || y >= h) continue;
        // Exact equality is wanted, not closeness. The kernel takes the frame size before the
        // position, the host function after the limits.
        EXPECT_EQ(emu::background_at(grid, 4, 3, 64, w, h, x, y, 0.5f, 4.2f),
                  pipeline::interpolate_background(grid, 4, 3, 64, x, y, 0.5f, 4.2f, w, h))
            << x << "," << y << " in " << w << "x" << h;
      }
}

TEST(KernelEmulation, SinglePixelTileHasItsValueAndTheSigmaFloor) {
  float frame[1] = {0.37f}, mean = -1.0f, sigma = -1.0f;
  // A block of 256 threads works on one pixel, so the surplus threads must add nothing. The spread
  // is zero, which leaves the floor as sigma.
  run_grid({1, 1, 1}, {256, 1, 1}, true, [&] { emu::tile_stats(frame, 1, 1, 64, 1, 1, &mean, &sigma); });
  EXPECT_EQ(mean, 0.37f);
  EXPECT_EQ(sigma, 0.000001f);
}

TEST(KernelEmulation, BilinearBackgroundOnRow32) {
  const float grid[4] = {1.0f, 3.0f, 5.0f, 7.0f};  // 2 x 2 tiles
  // With 64-pixel tiles the centres lie at 32 and 96. x = 64 is halfway between them and gives (1
  // + 3) / 2 = 2, while x = 0 lies before the first centre and keeps its value.
  EXPECT_EQ(emu::bilerp_grid(grid, 2, 2, 64, 32.0f, 32.0f), 1.0f);
  EXPECT_EQ(emu::bilerp_grid(grid, 2, 2, 64, 64.0f, 32.0f), 2.0f);
  EXPECT_EQ(emu::bilerp_grid(grid, 2, 2, 64, 0.0f, 32.0f), 1.0f);
  EXPECT_EQ(emu::bilerp_grid(grid, 2, 2, 64, 127.0f, 127.0f), 7.0f);  // beyond the last centres
}

TEST(KernelEmulation, GaussianPassesRepeatTheEdgeSoAConstantStaysUniform) {
  const int w = 9, h = 5;
  const auto gk = pipeline::gaussian_weights(3.0f);
  std::vector<float> in(w * h, 0.25f), mid(w * h), out(w * h);
  const int r = static_cast<int>(gk.radius);
  run_grid({1, 1, 1}, {256, 1, 1}, false, [&] { emu::gauss_h(in.data(), mid.data(), w, h, gk.weights.data(), r); });
  run_grid({1, 1, 1}, {256, 1, 1}, false, [&] { emu::gauss_v(mid.data(), out.data(), w, h, gk.weights.data(), r); });
  // Each pixel sums the same products in the same order, so the results match exactly. The
  // weights' own sum is rounded, hence the tolerance against 0.25.
  for (float v : out) EXPECT_EQ(v, out[0]);
  EXPECT_NEAR(out[0], 0.25f, 1e-6f);
}

TEST(KernelEmulation, SnrAtTheThresholdIsNotMaskedAndTwoDoesNotTouchTheMaximum) {
  // sigma 1, norm 1: snr = filtered / (1 + 1e-9) rounds to filtered itself in single.
  const float sigma[1] = {1.0f};
  const float filtered[3] = {5.0f, 2.0f, 2.5f};
  float snr[3];
  unsigned char mask[3];
  // The cell is an int that carries the bits of a float. Zero bits are also 0.0f, so it starts at
  // zero.
  int cell = 0;
  run_grid({1, 1, 1}, {256, 1, 1}, false, [&] {
    emu::snr_mask(filtered, sigma, 1, 1, 64, 3, 1, 1.0f, 5.0f, snr, mask, &cell, 0.0f);
  });
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(snr[0], 5.0f);
  EXPECT_EQ(std::bit_cast<float>(cell), 5.0f);
  float only_two[1] = {2.0f};
  // The previous launch left the bits of 5.0 here. Without the reset the check for an untouched
  // cell would fail.
  cell = 0;
  run_grid({1, 1, 1}, {256, 1, 1}, false,
           [&] { emu::snr_mask(only_two, sigma, 1, 1, 64, 1, 1, 1.0f, 5.0f, snr, mask, &cell, 0.0f); });
  EXPECT_EQ(cell, 0);
}

TEST(KernelEmulation, HistogramBins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 1.0 and above in bin 255, 0.5 in bin 128, negatives, NaN and values below 1/256 in bin 0.
  const float frame[] = {1.0f, 2.5f, 1e30f, 0.5f, -0.1f, nan, 0.0039f};
  unsigned hist[256] = {};
  run_grid({1, 1, 1}, {256, 1, 1}, true, [&] { emu::hist256(frame, 7, hist); });
  std::vector<unsigned> expected(256, 0u);
  expected[255] = 3;
  expected[128] = 1;
  expected[0] = 3;
  // Comparing all 256 bins also catches a stray count in a bin that should be empty.
  EXPECT_EQ(std::vector<unsigned>(hist, hist + 256), expected);
}

TEST(KernelEmulation, HistogramGridStrideCoversTheWholeFrame) {
  std::vector<float> frame(5000, 0.75f);
  unsigned hist[256] = {};
  // Two blocks of 256 make 512 threads, so each has to step by 512 pixels. A step of 256 would
  // count pixels from 256 on twice. The value 0.75 belongs in bin 0.75 x 256 = 192.
  run_grid({2, 1, 1}, {256, 1, 1}, true, [&] { emu::hist256(frame.data(), 5000, hist); });
  EXPECT_EQ(hist[192], 5000u);
}

TEST(KernelEmulation, DownsampleWindowsShareCutPixels) {
  // The ratio is 1.25 on both axes. Output 0 spans columns 0 to 1.25 and output 1 spans 1.25 to
  // 2.5, so column 1 counts in full in both means.
  const int w = 2000, h = 1000, pw = 1600, ph = 800;
  std::vector<float> in(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) in[y * w + x] = static_cast<float>(1 + x + 10 * y);
  float out[2] = {};
  // The output buffer has the full preview size that the kernel is told, although the launch has
  // two threads and only the first two pixels are read.
  std::vector<float> full(static_cast<std::size_t>(pw) * ph);
  run_grid({1, 1, 1}, {2, 1, 1}, false, [&] { emu::downsample(in.data(), w, h, full.data(), pw, ph); });
  out[0] = full[0];
  out[1] = full[1];
  EXPECT_EQ(out[0], (1.0f + 2.0f + 11.0f + 12.0f) / 4.0f);  // columns 0, 1 of rows 0, 1
  EXPECT_EQ(out[1], (2.0f + 3.0f + 12.0f + 13.0f) / 4.0f);  // columns 1, 2 of the same rows
}

}  // namespace
