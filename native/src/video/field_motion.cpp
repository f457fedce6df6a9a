// The common motion of the star field between two frames: the brightest local peaks of the
// previous frame each vote for the whole-pixel shift that brings them onto the brightest pixel
// near them in the new frame; a shift most peaks agree on is the field's. The change-detection
// model then moves with the field, so a star that hops does not rise as a mover.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "video/video.hpp"

namespace video {

std::optional<std::array<int, 2>> field_shift(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                              std::size_t w, std::size_t h) {
  const int R = kFieldShiftMax;
  if (prev.size() < w * h || cur.size() < w * h || w < 2 * R + 3 || h < 2 * R + 3) return std::nullopt;
  // The background level from a sparse histogram; peaks stand 20 grey levels above it.
  std::array<std::uint32_t, 256> hist{};
  std::uint32_t sampled = 0;
  for (std::size_t y = 0; y < h; y += 4)
    for (std::size_t x = 0; x < w; x += 4) ++hist[prev[y * w + x]], ++sampled;
  std::uint32_t acc = 0;
  int median = 0;
  for (; median < 255; ++median)
    if ((acc += hist[static_cast<std::size_t>(median)]) * 2 >= sampled) break;
  const int T = std::min(median + 20, 255);
  struct Peak {
    std::size_t x, y;
    int v;
  };
  std::vector<Peak> peaks;
  const std::size_t m = static_cast<std::size_t>(R) + 1;
  for (std::size_t y = m; y + m < h && peaks.size() < 4096; ++y) {
    const std::uint8_t* row = prev.data() + y * w;
    for (std::size_t x = m; x + m < w; ++x) {
      const int v = row[x];
      if (v < T) continue;
      // A strict peak over the left and upper neighbours, at least as bright as the others,
      // so a flat top counts once.
      if (v <= row[x - 1] || v < row[x + 1] || v <= row[x - w] || v < row[x + w] || v <= row[x - w - 1] ||
          v <= row[x - w + 1] || v < row[x + w - 1] || v < row[x + w + 1])
        continue;
      peaks.push_back({x, y, v});
    }
  }
  if (peaks.size() < kFieldMinPeaks) return std::nullopt;
  const std::size_t keep = std::min<std::size_t>(peaks.size(), 64);
  std::partial_sort(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(keep), peaks.end(),
                    [](const Peak& a, const Peak& b) {
                      return a.v > b.v || (a.v == b.v && (a.y < b.y || (a.y == b.y && a.x < b.x)));
                    });
  std::map<std::pair<int, int>, std::size_t> votes;
  for (std::size_t k = 0; k < keep; ++k) {
    const Peak& p = peaks[k];
    int best = -1, bx = 0, by = 0;
    // The zero shift first, so a tie keeps the field still.
    for (int r = 0; r <= R; ++r)
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          if (std::max(std::abs(dx), std::abs(dy)) != r) continue;
          const int v = cur[(p.y + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(dy))) * w + p.x +
                            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(dx))];
          if (v > best) best = v, bx = dx, by = dy;
        }
    ++votes[{bx, by}];
  }
  std::pair<int, int> top{0, 0};
  std::size_t most = 0;
  for (const auto& [s, n] : votes)
    if (n > most) most = n, top = s;
  // Most peaks must agree: movers and noise are a minority of a star field.
  if (2 * most <= keep) return std::nullopt;
  return std::array<int, 2>{top.first, top.second};
}

void shift_plane(std::vector<float>& plane, std::size_t w, std::size_t h, int dx, int dy,
                 std::span<const float> fill) {
  std::vector<float> out(plane.size());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::ptrdiff_t sx = static_cast<std::ptrdiff_t>(x) - dx, sy = static_cast<std::ptrdiff_t>(y) - dy;
      const bool inside = sx >= 0 && sy >= 0 && sx < static_cast<std::ptrdiff_t>(w) && sy < static_cast<std::ptrdiff_t>(h);
      out[y * w + x] = inside ? plane[static_cast<std::size_t>(sy) * w + static_cast<std::size_t>(sx)] : fill[y * w + x];
    }
  plane.swap(out);
}

hc::Expected<void> VideoSession::follow_field(std::span<const std::uint8_t> frame) {
  const std::size_t n = width * height;
  std::optional<std::array<int, 2>> s;
  if (prev_frame.size() == n && frame.size() >= n) s = field_shift(prev_frame, frame, width, height);
  prev_frame.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min(n, frame.size())));
  if (!s || ((*s)[0] == 0 && (*s)[1] == 0)) return {};
  ++field_shifts;
  // Pixels the field uncovers start afresh: the frame's value and the starting variance.
  const std::vector<float> fresh_mean(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<float> fresh_var(n, 100.0f);
  if (!gpu) {
    shift_plane(mean, width, height, (*s)[0], (*s)[1], fresh_mean);
    shift_plane(var, width, height, (*s)[0], (*s)[1], fresh_var);
    return {};
  }
  platform::CudaDevice& dev = *gpu->device;
  std::vector<float> m(n), v(n);
  if (auto r = dev.copy_to_host(m.data(), gpu->mean, n * sizeof(float)); !r) return hc::fail("dtoh mean: " + r.error());
  if (auto r = dev.copy_to_host(v.data(), gpu->var, n * sizeof(float)); !r) return hc::fail("dtoh var: " + r.error());
  shift_plane(m, width, height, (*s)[0], (*s)[1], fresh_mean);
  shift_plane(v, width, height, (*s)[0], (*s)[1], fresh_var);
  if (auto r = dev.copy_to_device(gpu->mean, m.data(), n * sizeof(float)); !r) return hc::fail("htod mean: " + r.error());
  if (auto r = dev.copy_to_device(gpu->var, v.data(), n * sizeof(float)); !r) return hc::fail("htod var: " + r.error());
  return {};
}

}  // namespace video
