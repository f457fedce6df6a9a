// The bilinear warp of one frame onto the reference grid, added to the running sum, maximum
// and count of every reference pixel whose source point lies inside the frame.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "stackmath/stackmath.hpp"

namespace stackmath {

void warp_accumulate(std::span<const std::uint8_t> frame, std::size_t width, std::size_t height, Similarity t,
                     std::span<float> sum, std::span<std::uint8_t> max, std::span<std::uint32_t> count) {
  const std::size_t n = width * height;
  if (width < 2 || height < 2 || frame.size() < n || sum.size() < n || max.size() < n || count.size() < n) return;
  const float xmax = static_cast<float>(width - 1), ymax = static_cast<float>(height - 1);
  const std::uint8_t* img = frame.data();
  auto rows = [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t y = r.begin(); y != r.end(); ++y) {
      const float fy_ = static_cast<float>(y);
      const float by = t.b * fy_, ay = t.a * fy_;
      float* srow = sum.data() + y * width;
      std::uint8_t* mrow = max.data() + y * width;
      std::uint32_t* crow = count.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) {
        const float fx_ = static_cast<float>(x);
        const float sx = t.a * fx_ - by + t.tx;
        const float sy = t.b * fx_ + ay + t.ty;
        if (!(sx >= 0.0f && sx < xmax && sy >= 0.0f && sy < ymax)) continue;
        const float flx = std::floor(sx), fly = std::floor(sy);
        const std::size_t x0 = static_cast<std::size_t>(flx), y0 = static_cast<std::size_t>(fly);
        const float fx = sx - flx, fy = sy - fly;
        const std::uint8_t* p = img + y0 * width + x0;
        const float v = static_cast<float>(p[0]) * (1.0f - fx) * (1.0f - fy) + static_cast<float>(p[1]) * fx * (1.0f - fy) +
                        static_cast<float>(p[width]) * (1.0f - fx) * fy + static_cast<float>(p[width + 1]) * fx * fy;
        srow[x] += v;
        crow[x] += 1;
        const auto m = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        if (m > mrow[x]) mrow[x] = m;
      }
    }
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, height, 16), rows);
}

}  // namespace stackmath
