// Alignment stars: the brightest pixel of each cell, kept when it stands 25 grey levels above
// the cell's integer mean and lies outside the two-pixel border, measured by the 3 x 3 block of
// its weights above that mean.
#include <algorithm>
#include <cmath>

#include "stackmath/stackmath.hpp"

namespace stackmath {

std::vector<AlignStar> find_alignment_stars(std::span<const std::uint8_t> frame, std::size_t width,
                                            std::size_t height, std::size_t cell, std::size_t cap) {
  std::vector<AlignStar> stars;
  if (cell == 0 || width == 0 || height == 0 || frame.size() < width * height) return stars;
  const std::size_t cols = (width + cell - 1) / cell;
  struct Acc {
    std::uint64_t sum;
    std::uint8_t best;
    std::size_t bx, by;
  };
  std::vector<Acc> acc(cols);
  for (std::size_t y0 = 0; y0 < height; y0 += cell) {
    const std::size_t y1 = std::min(y0 + cell, height);
    for (std::size_t c = 0; c < cols; ++c) acc[c] = {0, frame[y0 * width + c * cell], c * cell, y0};
    // Row by row across the cells: inside each cell the pixels come row by row, each row from
    // the left, so the first brightest pixel in that order is kept.
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = frame.data() + y * width;
      for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t x0 = c * cell, x1 = std::min(x0 + cell, width);
        Acc& a = acc[c];
        std::uint32_t s = 0;
        std::uint8_t top = 0;
        for (std::size_t x = x0; x < x1; ++x) {  // vectorised: sum and maximum of the segment
          s += row[x];
          top = std::max(top, row[x]);
        }
        a.sum += s;
        // Pixel by pixel the brightest moves only on a strictly brighter value, so it ends on
        // the first occurrence of the segment's maximum when that beats the cell's so far.
        if (top > a.best) {
          std::size_t x = x0;
          while (row[x] != top) ++x;
          a.best = top;
          a.bx = x;
          a.by = y;
        }
      }
    }
    for (std::size_t c = 0; c < cols; ++c) {
      const Acc& a = acc[c];
      const std::size_t x0 = c * cell, x1 = std::min(x0 + cell, width);
      const std::uint64_t npx = (x1 - x0) * (y1 - y0);
      const float mean = static_cast<float>(a.sum / npx);
      if (!(static_cast<float>(a.best) >= mean + 25.0f)) continue;
      if (a.bx < 2 || a.by < 2 || a.bx + 2 >= width || a.by + 2 >= height) continue;
      float f = 0, sx = 0, sy = 0;
      for (std::size_t y = a.by - 1; y <= a.by + 1; ++y)
        for (std::size_t x = a.bx - 1; x <= a.bx + 1; ++x) {
          const float w = std::max(static_cast<float>(frame[y * width + x]) - mean, 0.0f);
          f += w;
          sx += w * static_cast<float>(x);
          sy += w * static_cast<float>(y);
        }
      if (f > 1.0f) stars.push_back({sx / f, sy / f, f});
    }
  }
  // Brightest first; NaN last keeps the comparison a strict weak order.
  std::stable_sort(stars.begin(), stars.end(), [](const AlignStar& a, const AlignStar& b) {
    if (std::isnan(a.flux)) return false;
    if (std::isnan(b.flux)) return true;
    return a.flux > b.flux;
  });
  if (stars.size() > cap) stars.resize(cap);
  return stars;
}

}  // namespace stackmath
