// The change detection of every frame: running mean and variance per pixel advanced by alpha,
// excess where the rise beats both k sigma (variance floored at 9) and min_delta. On the CPU the
// worker pool runs the rule over contiguous runs; on the GPU the kernel ema_detect, with the
// model kept on the device and only the frame up and the excess map down.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "video/video.hpp"

namespace video {

DetectRule detect_rule(float s) {
  if (!(s > 0.0f)) return {};
  return {std::fmin(s * s, 9.0f), std::fmin(std::fmax(kK * s, kMinDeltaFloor), kMinDelta)};
}

float blob_min_flux(const DetectRule& rule) { return 2.0f * rule.min_delta + 2.0f; }

// One clone for AVX2 machines and one for the x86-64 baseline, chosen at load time: the same
// IEEE single-precision operations in the same order, so both give the same bits.
__attribute__((target_clones("avx2", "default"))) void ema_detect_cpu(std::span<float> mean, std::span<float> var, std::span<std::uint8_t> excess,
                    std::span<const std::uint8_t> frame, bool warmup, DetectRule rule) {
  const std::size_t n = std::min({mean.size(), var.size(), excess.size(), frame.size()});
  float* __restrict m_ = mean.data();
  float* __restrict v_ = var.data();
  std::uint8_t* __restrict e_ = excess.data();
  const std::uint8_t* __restrict f_ = frame.data();
  // The warm-up flag as a mask keeps the loop free of branches, so it runs in vector registers.
  const float live = warmup ? 0.0f : 1.0f;
  const float var_floor = rule.var_floor, min_delta = rule.min_delta;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(f_[i]);
    const float m = m_[i], v = v_[i];
    const float d = x - m;
    const float sigma = std::sqrt(std::max(v, var_floor));
    const bool pass = (d > kK * sigma) & (d > min_delta);
    const float out = pass ? std::min(d, 255.0f) : 0.0f;
    m_[i] = m + kAlpha * d;
    v_[i] = v + kAlpha * (d * d - v);
    e_[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(out * live));
  }
}

void ema_detect_cpu(std::span<float> mean, std::span<float> var, std::span<std::uint8_t> excess,
                    std::span<const std::uint8_t> frame, bool warmup) {
  ema_detect_cpu(mean, var, excess, frame, warmup, DetectRule{});
}

void VideoSession::measure_noise(std::span<const std::uint8_t> frame) {
  const std::size_t sw = (width + 7) / 8, sh = (height + 7) / 8;
  if (frame.size() < width * height) return;
  if (noise_model.size() != 2 * sw * sh) {
    noise_model.assign(2 * sw * sh, 0.0f);
    noise_scratch.assign(sw * sh, 0.0f);
    noise_frames = 0;
  }
  ++noise_frames;
  // A running mean over the first frames, then the change detection's own rate.
  const float a = std::fmax(1.0f / static_cast<float>(noise_frames), kAlpha);
  for (std::size_t gy = 0; gy < sh; ++gy) {
    const std::uint8_t* row = frame.data() + 8 * gy * width;
    float* m = noise_model.data() + 2 * gy * sw;
    for (std::size_t gx = 0; gx < sw; ++gx) {
      const float x = static_cast<float>(row[8 * gx]);
      if (noise_frames == 1) {
        m[2 * gx] = x, m[2 * gx + 1] = 0.0f;
        continue;
      }
      const float d = x - m[2 * gx];
      m[2 * gx] += a * d;
      m[2 * gx + 1] += a * (d * d * (1.0f - a) - m[2 * gx + 1]);
    }
  }
  if (noise_frames < 8) return;
  for (std::size_t i = 0; i < sw * sh; ++i) noise_scratch[i] = noise_model[2 * i + 1];
  auto mid = noise_scratch.begin() + static_cast<std::ptrdiff_t>(noise_scratch.size() / 2);
  std::nth_element(noise_scratch.begin(), mid, noise_scratch.end());
  noise_sigma = std::sqrt(std::fmax(*mid, 0.0f));
}

hc::Expected<void> VideoSession::detect_change(std::span<const std::uint8_t> frame) {
  const bool warmup = frames < kWarmupFrames;
  const std::size_t n = width * height;
  measure_noise(frame);
  rule = detect_rule(noise_sigma);
  if (!gpu) {
    const std::size_t len = std::min({mean.size(), var.size(), excess.size(), frame.size()});
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
      const std::size_t b = r.begin(), c = r.size();
      ema_detect_cpu(std::span(mean).subspan(b, c), std::span(var).subspan(b, c), std::span(excess).subspan(b, c),
                     frame.subspan(b, c), warmup, rule);
    });
    return {};
  }
  platform::CudaDevice& dev = *gpu->device;
  if (frame.size() < n) return hc::fail("htod frame: taille de l'image incohérente");
  if (auto r = dev.copy_to_device(gpu->frame, frame.data(), n); !r) return hc::fail("htod frame: " + r.error());
  int ni = static_cast<int>(n);  // at most 4,200,000 pixels
  float alpha = kAlpha, k = kK, min_delta = rule.min_delta, var_floor = rule.var_floor;
  int warm = warmup ? 1 : 0;
  void* params[] = {&gpu->frame, &gpu->mean, &gpu->var, &gpu->excess, &ni, &alpha, &k, &min_delta, &var_floor, &warm};
  const platform::Dim3 grid{(static_cast<std::uint32_t>(n) + 255u) >> 8, 1, 1};
  if (auto r = dev.launch(gpu->ema_detect.function, grid, {256, 1, 1}, params); !r)
    return hc::fail("ema_detect: " + r.error());
  if (auto r = dev.copy_to_host(excess.data(), gpu->excess, n); !r) return hc::fail("dtoh excess: " + r.error());
  return {};
}

}  // namespace video
