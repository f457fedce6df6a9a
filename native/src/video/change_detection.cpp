// The change detection of every frame: running mean and variance per pixel advanced by alpha,
// excess where the rise beats both k sigma (variance floored at 9) and min_delta. On the CPU the
// worker pool runs the rule over contiguous runs; on the GPU the kernel ema_detect, with the
// model kept on the device and only the frame up and the excess map down.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "video/video.hpp"

namespace video {

// One clone for AVX2 machines and one for the x86-64 baseline, chosen at load time: the same
// IEEE single-precision operations in the same order, so both give the same bits.
__attribute__((target_clones("avx2", "default"))) void ema_detect_cpu(std::span<float> mean, std::span<float> var, std::span<std::uint8_t> excess,
                    std::span<const std::uint8_t> frame, bool warmup) {
  const std::size_t n = std::min({mean.size(), var.size(), excess.size(), frame.size()});
  float* __restrict m_ = mean.data();
  float* __restrict v_ = var.data();
  std::uint8_t* __restrict e_ = excess.data();
  const std::uint8_t* __restrict f_ = frame.data();
  // The warm-up flag as a mask keeps the loop free of branches, so it runs in vector registers.
  const float live = warmup ? 0.0f : 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(f_[i]);
    const float m = m_[i], v = v_[i];
    const float d = x - m;
    const float sigma = std::sqrt(std::max(v, 9.0f));
    const bool pass = (d > kK * sigma) & (d > kMinDelta);
    const float out = pass ? std::min(d, 255.0f) : 0.0f;
    m_[i] = m + kAlpha * d;
    v_[i] = v + kAlpha * (d * d - v);
    e_[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(out * live));
  }
}

hc::Expected<void> VideoSession::detect_change(std::span<const std::uint8_t> frame) {
  const bool warmup = frames < kWarmupFrames;
  const std::size_t n = width * height;
  if (!gpu) {
    const std::size_t len = std::min({mean.size(), var.size(), excess.size(), frame.size()});
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
      const std::size_t b = r.begin(), c = r.size();
      ema_detect_cpu(std::span(mean).subspan(b, c), std::span(var).subspan(b, c), std::span(excess).subspan(b, c),
                     frame.subspan(b, c), warmup);
    });
    return {};
  }
  platform::CudaDevice& dev = *gpu->device;
  if (frame.size() < n) return hc::fail("htod frame: taille de l'image incohérente");
  if (auto r = dev.copy_to_device(gpu->frame, frame.data(), n); !r) return hc::fail("htod frame: " + r.error());
  int ni = static_cast<int>(n);  // at most 4,200,000 pixels
  float alpha = kAlpha, k = kK, min_delta = kMinDelta;
  int warm = warmup ? 1 : 0;
  void* params[] = {&gpu->frame, &gpu->mean, &gpu->var, &gpu->excess, &ni, &alpha, &k, &min_delta, &warm};
  const platform::Dim3 grid{(static_cast<std::uint32_t>(n) + 255u) >> 8, 1, 1};
  if (auto r = dev.launch(gpu->ema_detect.function, grid, {256, 1, 1}, params); !r)
    return hc::fail("ema_detect: " + r.error());
  if (auto r = dev.copy_to_host(excess.data(), gpu->excess, n); !r) return hc::fail("dtoh excess: " + r.error());
  return {};
}

}  // namespace video
