// The bilinear warp of one frame onto the reference grid, added to the running sum, maximum
// and count of every reference pixel whose source point lies inside the frame.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "stackmath/stackmath.hpp"

namespace stackmath {

namespace {

struct WarpJob {
  const std::uint8_t* img;
  std::size_t width;
  float xmax, ymax;
  Similarity t;
  float* sum0;
  std::uint8_t* max0;
  std::uint32_t* count0;
};

// Rows row_begin .. row_end - 1. One clone for AVX2 machines and one for the x86-64 baseline, chosen at load
// time: the same IEEE single-precision operations in the same order, so both give the same bits.
__attribute__((target_clones("avx2", "default"))) void warp_rows(const WarpJob& j, std::size_t row_begin, std::size_t row_end) {
  const std::uint8_t* img = j.img;
  const float xmax = j.xmax, ymax = j.ymax;
  float* const sum0 = j.sum0;
  std::uint8_t* const max0 = j.max0;
  std::uint32_t* const count0 = j.count0;
  // Locals throughout: the byte stores below could otherwise alias every value read through j.
  const float a = j.t.a, b = j.t.b, tx = j.t.tx, ty = j.t.ty;
  const std::size_t stride = j.width;
  constexpr std::size_t kChunk = 256;
  // Per chunk of a row: source points (vectorised), the four taps fetched (scalar), then the
  // blend and the accumulation (vectorised). A skipped pixel adds +0 and 0 and meets the
  // maximum with 0, which leaves its sum, count and maximum as they were.
  alignas(64) float sxv[kChunk], syv[kChunk];
  alignas(64) std::uint8_t t00[kChunk], t10[kChunk], t01[kChunk], t11[kChunk];
  alignas(64) float fxv[kChunk], fyv[kChunk];
  alignas(64) std::uint32_t ok[kChunk];
  for (std::size_t y = row_begin; y != row_end; ++y) {
    const float fy_ = static_cast<float>(static_cast<std::int32_t>(y));
    const float by = b * fy_, ay = a * fy_;
    for (std::size_t c0 = 0; c0 < stride; c0 += kChunk) {
      const std::size_t n = std::min(kChunk, stride - c0);
      const auto base = static_cast<std::int32_t>(c0);
      for (std::size_t i = 0; i < n; ++i) {
        const float fx_ = static_cast<float>(base + static_cast<std::int32_t>(i));
        sxv[i] = a * fx_ - by + tx;
        syv[i] = b * fx_ + ay + ty;
      }
      alignas(64) std::int32_t idx[kChunk];
      for (std::size_t i = 0; i < n; ++i) {
        const bool in = (sxv[i] >= 0.0f) & (sxv[i] < xmax) & (syv[i] >= 0.0f) & (syv[i] < ymax);
        // Points outside read pixel 0 and are then ignored. Inside, sx and sy are not
        // negative, so truncation is the floor.
        const float sx = in ? sxv[i] : 0.0f, sy = in ? syv[i] : 0.0f;
        const std::int32_t x0 = static_cast<std::int32_t>(sx), y0 = static_cast<std::int32_t>(sy);
        ok[i] = in;
        fxv[i] = sx - static_cast<float>(x0);
        fyv[i] = sy - static_cast<float>(y0);
        idx[i] = y0 * static_cast<std::int32_t>(stride) + x0;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = img + idx[i];
        t00[i] = p[0];
        t10[i] = p[1];
        t01[i] = p[stride];
        t11[i] = p[stride + 1];
      }
      float* __restrict srow = sum0 + y * stride + c0;
      std::uint8_t* __restrict mrow = max0 + y * stride + c0;
      std::uint32_t* __restrict crow = count0 + y * stride + c0;
      for (std::size_t i = 0; i < n; ++i) {
        const float fx = fxv[i], fy = fyv[i];
        const float i00 = t00[i], i10 = t10[i], i01 = t01[i], i11 = t11[i];
        const float v = i00 * (1.0f - fx) * (1.0f - fy) + i10 * fx * (1.0f - fy) + i01 * (1.0f - fx) * fy + i11 * fx * fy;
        srow[i] += ok[i] ? v : 0.0f;
        crow[i] += ok[i];
        const auto m = static_cast<std::uint8_t>(static_cast<std::int32_t>(std::clamp(v, 0.0f, 255.0f)));
        mrow[i] = std::max(mrow[i], ok[i] ? m : std::uint8_t{0});
      }
    }
  }
}

}  // namespace

void warp_accumulate(std::span<const std::uint8_t> frame, std::size_t width, std::size_t height, Similarity t,
                     std::span<float> sum, std::span<std::uint8_t> max, std::span<std::uint32_t> count) {
  const std::size_t n = width * height;
  if (width < 2 || height < 2 || frame.size() < n || sum.size() < n || max.size() < n || count.size() < n) return;
  if (n > 0x7fffffffu) return;  // pixel offsets are 32-bit (a session holds at most 4.2 Mpx)
  const float xmax = static_cast<float>(width - 1), ymax = static_cast<float>(height - 1);
  const WarpJob job{frame.data(), width, xmax, ymax, t, sum.data(), max.data(), count.data()};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, height, 16),
                    [&](const tbb::blocked_range<std::size_t>& r) { warp_rows(job, r.begin(), r.end()); });
}

}  // namespace stackmath
