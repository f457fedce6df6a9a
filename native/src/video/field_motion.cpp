// The common motion of the star field between two frames: the brightest local peaks of the
// previous frame each vote for the whole-pixel shift that brings them onto the brightest pixel
// near them in the new frame; a shift most peaks agree on is the field's. The change-detection
// model then moves with the field, so a star that hops does not rise as a mover.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "video/video.hpp"

namespace video {

namespace {

struct Peak {
  std::size_t x, y;
  int v;
};

constexpr int kStarContrast = 10;

// The 64 brightest strict local peaks 20 grey levels above the frame's background (a median
// from a sparse histogram), brightest first, ties in raster order; `threshold` that level.
std::vector<Peak> brightest_peaks(std::span<const std::uint8_t> f, std::size_t w, std::size_t h, int& threshold) {
  std::array<std::uint32_t, 256> hist{};
  std::uint32_t sampled = 0;
  for (std::size_t y = 0; y < h; y += 4)
    for (std::size_t x = 0; x < w; x += 4) ++hist[f[y * w + x]], ++sampled;
  std::uint32_t acc = 0;
  int median = 0;
  for (; median < 255; ++median)
    if ((acc += hist[static_cast<std::size_t>(median)]) * 2 >= sampled) break;
  threshold = std::min(median + 20, 255);
  std::vector<Peak> peaks;
  const std::size_t m = static_cast<std::size_t>(kFieldShiftMax) + 1;
  for (std::size_t y = m; y + m < h && peaks.size() < 4096; ++y) {
    const std::uint8_t* row = f.data() + y * w;
    for (std::size_t x = m; x + m < w; ++x) {
      const int v = row[x];
      if (v < threshold) continue;
      // A strict peak over the left and upper neighbours, at least as bright as the others,
      // so a flat top counts once.
      if (v <= row[x - 1] || v < row[x + 1] || v <= row[x - w] || v < row[x + w] || v <= row[x - w - 1] ||
          v <= row[x - w + 1] || v < row[x + w - 1] || v < row[x + w + 1])
        continue;
      peaks.push_back({x, y, v});
    }
  }
  const std::size_t keep = std::min<std::size_t>(peaks.size(), 64);
  std::partial_sort(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(keep), peaks.end(),
                    [](const Peak& a, const Peak& b) {
                      return a.v > b.v || (a.v == b.v && (a.y < b.y || (a.y == b.y && a.x < b.x)));
                    });
  peaks.resize(keep);
  return peaks;
}

// The light-weighted centre of the 5 x 5 pixels around (x, y), above `floor` (x, y at least
// 2 px inside the frame).
std::array<float, 2> centroid(std::span<const std::uint8_t> f, std::size_t w, std::size_t x, std::size_t y, int floor) {
  float s = 0, sx = 0, sy = 0;
  for (std::size_t v = y - 2; v <= y + 2; ++v)
    for (std::size_t u = x - 2; u <= x + 2; ++u) {
      const float e = static_cast<float>(std::max(static_cast<int>(f[v * w + u]) - floor, 0));
      s += e, sx += e * static_cast<float>(u), sy += e * static_cast<float>(v);
    }
  return s > 0 ? std::array<float, 2>{sx / s, sy / s} : std::array<float, 2>{static_cast<float>(x), static_cast<float>(y)};
}

// Whether the pixel (x, y) is a point of light: brighter than the mean of the ring of pixels
// 3 px around it by half the peaks' margin (10 grey levels). A bright patch of sky (a lit cloud,
// the glow on a horizon, a slope of the twilight) has peaks of noise that stand out by far less;
// a search on such a slope finds its brightest pixel where the slope rises, frame after frame,
// and the field would seem to drift. (x, y) at least 3 px inside the frame.
bool point_of_light(std::span<const std::uint8_t> f, std::size_t w, std::size_t x, std::size_t y) {
  int ring = 0;
  for (std::size_t k = 0; k < 7; ++k) {
    ring += f[(y - 3) * w + x - 3 + k] + f[(y + 3) * w + x - 3 + k];
    if (k > 0 && k < 6) ring += f[(y - 3 + k) * w + x - 3] + f[(y - 3 + k) * w + x + 3];
  }
  return 24 * static_cast<int>(f[y * w + x]) >= ring + 24 * kStarContrast;
}

float median_of(std::vector<float> v) {
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

std::optional<std::array<int, 2>> field_shift(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                              std::size_t w, std::size_t h) {
  const int R = kFieldShiftMax;
  if (prev.size() < w * h || cur.size() < w * h || w < 2 * R + 3 || h < 2 * R + 3) return std::nullopt;
  int T = 0;
  const std::vector<Peak> peaks = brightest_peaks(prev, w, h, T);
  if (peaks.size() < kFieldMinPeaks) return std::nullopt;
  const std::size_t keep = peaks.size();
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

std::optional<std::array<float, 2>> FieldKey::offset_of(std::span<const std::uint8_t> f, std::size_t w,
                                                        std::size_t h) const {
  const int R = kFieldShiftMax;
  const int margin = R + 3;
  std::vector<float> dx, dy;
  for (const auto& k : stars) {
    // The brightest pixel within 4 px of where the star is expected, then its centre.
    const long px = std::lround(k[0] + last[0]), py = std::lround(k[1] + last[1]);
    if (px < margin || py < margin || px + margin >= static_cast<long>(w) || py + margin >= static_cast<long>(h)) continue;
    int best = -1;
    std::size_t bx = 0, by = 0;
    for (long y = py - R; y <= py + R; ++y)
      for (long x = px - R; x <= px + R; ++x) {
        const int v = f[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
        if (v > best) best = v, bx = static_cast<std::size_t>(x), by = static_cast<std::size_t>(y);
      }
    if (best < threshold) continue;
    // The star is where its light peaks, inside the window, as a point of light: a brightest
    // pixel on the window's edge is a slope, not the star.
    if (std::labs(static_cast<long>(bx) - px) == R || std::labs(static_cast<long>(by) - py) == R) continue;
    if (!point_of_light(f, w, bx, by)) continue;
    const auto c = centroid(f, w, bx, by, background);
    dx.push_back(c[0] - k[0]);
    dy.push_back(c[1] - k[1]);
  }
  // Most key stars must be found again; movers among them are outvoted by the median.
  if (dx.size() < kFieldMinPeaks || 2 * dx.size() <= stars.size()) return std::nullopt;
  return std::array<float, 2>{median_of(dx), median_of(dy)};
}

FieldKey field_key(std::span<const std::uint8_t> f, std::size_t w, std::size_t h, std::array<float, 2> total) {
  FieldKey key;
  key.total = total;
  const int R = kFieldShiftMax;
  if (f.size() < w * h || w < 2 * R + 7 || h < 2 * R + 7) return key;
  const std::vector<Peak> peaks = brightest_peaks(f, w, h, key.threshold);
  key.background = key.threshold - 20;
  std::vector<std::array<float, 2>> stars;
  for (const Peak& p : peaks)
    if (point_of_light(f, w, p.x, p.y)) stars.push_back(centroid(f, w, p.x, p.y, key.background));
  if (stars.size() < kFieldMinPeaks) return key;
  key.stars = std::move(stars);
  return key;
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
  if (frame.size() < n) return {};
  // The field's place against the model, in pixels: the key frame's place plus the stars'
  // offset from the key frame, measured to a fraction of a pixel. The model moves by whole
  // pixels whenever the rounded place changes, so a slow drift never leaves it more than half
  // a pixel behind. The key is taken again every 50 frames, or when its stars are lost.
  std::optional<std::array<float, 2>> off;
  if (!field.stars.empty()) off = field.offset_of(frame, width, height);
  if (!off) {
    field = field_key(frame, width, height, {field.total[0] + field.last[0], field.total[1] + field.last[1]});
    return {};
  }
  field.last = *off;
  const std::array<int, 2> wanted{static_cast<int>(std::lround(field.total[0] + (*off)[0])),
                                  static_cast<int>(std::lround(field.total[1] + (*off)[1]))};
  const int sx = wanted[0] - field_applied[0], sy = wanted[1] - field_applied[1];
  if (++field.age >= 50)
    field = field_key(frame, width, height, {field.total[0] + (*off)[0], field.total[1] + (*off)[1]});
  if (sx == 0 && sy == 0) return {};
  field_applied = wanted;
  ++field_shifts;
  // Pixels the field uncovers start afresh: the frame's value and the starting variance.
  const std::vector<float> fresh_mean(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<float> fresh_var(n, 100.0f);
  if (!gpu) {
    shift_plane(mean, width, height, sx, sy, fresh_mean);
    shift_plane(var, width, height, sx, sy, fresh_var);
    return {};
  }
  platform::CudaDevice& dev = *gpu->device;
  std::vector<float> m(n), v(n);
  if (auto r = dev.copy_to_host(m.data(), gpu->mean, n * sizeof(float)); !r) return hc::fail("dtoh mean: " + r.error());
  if (auto r = dev.copy_to_host(v.data(), gpu->var, n * sizeof(float)); !r) return hc::fail("dtoh var: " + r.error());
  shift_plane(m, width, height, sx, sy, fresh_mean);
  shift_plane(v, width, height, sx, sy, fresh_var);
  if (auto r = dev.copy_to_device(gpu->mean, m.data(), n * sizeof(float)); !r) return hc::fail("htod mean: " + r.error());
  if (auto r = dev.copy_to_device(gpu->var, v.data(), n * sizeof(float)); !r) return hc::fail("htod var: " + r.error());
  return {};
}

}  // namespace video
