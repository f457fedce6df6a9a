// The confirmation of a faint light along its line: the frame-to-frame change summed along the
// segment a track of streaks predicts in a frame where it met no blob, judged against the
// camera's temporal noise and against the same sums beside the segment. It reads the frames
// the session holds (the warm-up's, or the ring of the last ones), so the answer is the same
// whichever engine ran the change detection.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "video/video.hpp"

namespace video {

namespace {

struct BandSum {
  float sum = 0;
  std::size_t inside = 0, all = 0;
};

// The clipped change of `cur` against the mean of the reference frames summed over the pixels
// within half_len along the axis and half_wid across it of the segment's line moved by `offset`
// across.
BandSum band_sum(std::span<const std::uint8_t> cur, std::span<const std::uint8_t* const> refs, std::size_t width,
                 std::size_t height, const LineSegment& s, float offset, float clip) {
  BandSum out;
  const float cx = s.cx - s.uy * offset, cy = s.cy + s.ux * offset;
  const float rx = std::fabs(s.ux) * s.half_len + std::fabs(s.uy) * s.half_wid;
  const float ry = std::fabs(s.uy) * s.half_len + std::fabs(s.ux) * s.half_wid;
  const long x0 = std::lround(std::floor(cx - rx)), x1 = std::lround(std::ceil(cx + rx));
  const long y0 = std::lround(std::floor(cy - ry)), y1 = std::lround(std::ceil(cy + ry));
  const long w = static_cast<long>(width), h = static_cast<long>(height);
  const float m = static_cast<float>(refs.size());
  for (long y = y0; y <= y1; ++y)
    for (long x = x0; x <= x1; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      if (std::fabs(dx * s.ux + dy * s.uy) > s.half_len || std::fabs(dy * s.ux - dx * s.uy) > s.half_wid) continue;
      ++out.all;
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      ++out.inside;
      const std::size_t i = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
      float r = static_cast<float>(refs[0][i]);
      for (std::size_t j = 1; j < refs.size(); ++j) r += static_cast<float>(refs[j][i]);
      if (refs.size() > 1) r /= m;
      const float d = static_cast<float>(cur[i]) - r;
      out.sum += std::clamp(d, -clip, clip);
    }
  return out;
}

}  // namespace

float line_half_width(float wid) { return std::clamp(2.0f * wid, 1.5f, 6.0f); }

float line_change(std::span<const std::uint8_t> cur, std::span<const std::uint8_t> prev, std::size_t width,
                  std::size_t height, const LineSegment& seg, float sigma, float* sum) {
  if (sum) *sum = 0;
  if (prev.size() < width * height) return 0.0f;
  const std::uint8_t* const ref = prev.data();
  return change_against(cur, std::span(&ref, 1), width, height, seg, sigma, sum);
}

float change_against(std::span<const std::uint8_t> cur, std::span<const std::uint8_t* const> refs, std::size_t width,
                     std::size_t height, const LineSegment& seg, float sigma, float* sum) {
  if (sum) *sum = 0;
  if (!(sigma > 0.0f) || !(seg.half_len >= 0.0f) || !(seg.half_wid > 0.0f)) return 0.0f;
  if (cur.size() < width * height || refs.empty()) return 0.0f;
  for (const std::uint8_t* r : refs)
    if (!r) return 0.0f;
  if (!std::isfinite(seg.cx) || !std::isfinite(seg.cy) || !std::isfinite(seg.half_len)) return 0.0f;
  const float clip = kLineChangeClip * sigma;
  const BandSum on = band_sum(cur, refs, width, height, seg, 0.0f, clip);
  if (on.all == 0 || 2 * on.inside < on.all) return 0.0f;
  // The noise of the sum: a change against the mean of m frames has sqrt(1 + 1 / m) times the
  // camera's deviation per pixel (sqrt(2) against one frame); beside the segment the frame
  // shows what its grain and twinkling add.
  const float share = 1.0f + 1.0f / static_cast<float>(refs.size());
  float noise = sigma * std::sqrt(share * static_cast<float>(on.inside));
  std::array<float, 6> side{};
  std::size_t sides = 0;
  const float gap = 2.0f * seg.half_wid + 2.0f;
  for (int j = 1; j <= 3; ++j)
    for (const float sign : {-1.0f, 1.0f}) {
      const BandSum b = band_sum(cur, refs, width, height, seg, sign * gap * static_cast<float>(j), clip);
      if (b.all == 0 || 2 * b.inside < b.all) continue;
      // Scaled to the segment's own count of pixels.
      side[sides++] = std::fabs(b.sum) * std::sqrt(static_cast<float>(on.inside) / static_cast<float>(b.inside));
    }
  // Their typical size (1.4826 x the median absolute sum): a star or a speck in one of them
  // does not make the sky look rough.
  if (sides >= 3) {
    std::sort(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(sides));
    const float med = sides % 2 ? side[sides / 2] : 0.5f * (side[sides / 2 - 1] + side[sides / 2]);
    noise = std::fmax(noise, 1.4826f * med);
  }
  if (sum) *sum = on.sum;
  return on.sum / noise;
}

bool steady_line(const std::array<float, 4>& a, const std::array<float, 4>& b, const std::array<float, 4>& c, float dt) {
  const float t1 = b[0] - a[0], t2 = c[0] - b[0];
  if (!(t1 > 0.0f) || !(t2 > 0.0f) || !(dt > 0.0f) || t1 > 1.5f * dt || t2 > 1.5f * dt) return false;
  const float s1x = b[1] - a[1], s1y = b[2] - a[2], s2x = c[1] - b[1], s2y = c[2] - b[2];
  if (!(s1x * s2x + s1y * s2y > 0.0f)) return false;
  const float p1 = std::hypot(s1x, s1y) / t1, p2 = std::hypot(s2x, s2y) / t2;
  if (!(std::fmin(p1, p2) >= 0.6f * std::fmax(p1, p2))) return false;
  const float cx = c[1] - a[1], cy = c[2] - a[2], chord = std::hypot(cx, cy);
  const float off = std::fabs(s1x * cy - s1y * cx) / chord;
  return off <= 2.0f + 0.05f * chord;
}

const std::uint8_t* VideoSession::held_frame(std::int64_t k, float* t_ms) const {
  if (k < 0) return nullptr;
  const std::size_t n = width * height;
  if (static_cast<std::size_t>(k) < warmup_frames.size() && static_cast<std::size_t>(k) < warmup_times.size() &&
      warmup_frames[static_cast<std::size_t>(k)].size() >= n) {
    if (t_ms) *t_ms = warmup_times[static_cast<std::size_t>(k)];
    return warmup_frames[static_cast<std::size_t>(k)].data();
  }
  const std::size_t slot = static_cast<std::size_t>(k) % kRecentFrames;
  if (recent_number[slot] != k || recent.size() < kRecentFrames * n) return nullptr;
  if (t_ms) *t_ms = recent_t[slot];
  return recent.data() + slot * n;
}

float VideoSession::change_on_line(float vx, float vy, float wid, std::int64_t k, float x, float y, float* sum) const {
  if (sum) *sum = 0;
  float t = 0, t_prev = 0;
  const std::uint8_t* cur = held_frame(k, &t);
  const std::uint8_t* prev = held_frame(k - 1, &t_prev);
  if (!cur || !prev) return 0.0f;
  const float v = std::hypot(vx, vy);
  if (!(v > 0.0f) || !(t > t_prev)) return 0.0f;
  LineSegment seg{x, y, vx / v, vy / v, 0.5f * v * (t - t_prev), line_half_width(wid)};
  const std::size_t n = width * height;
  return line_change({cur, n}, {prev, n}, width, height, seg, std::sqrt(rule.var_floor), sum);
}

namespace {

// Whether the three points from i on are its light's: streaks along the track's motion, or
// round blobs in the segments the light drew (light_line_points).
bool three_streaks(const Track& tr, std::size_t i) {
  if (tr.points.size() > 64 || i + 3 > tr.points.size()) return false;
  if (((tr.streaks >> i) & 7u) == 7u) return true;
  return std::popcount(tr.streaks) >= 2 && ((light_line_points(tr) >> i) & 7u) == 7u;
}

}  // namespace

void VideoSession::confirm_before(Track& tr) {
  tr.looked_back = true;
  if (tr.points.size() != 3 || !three_streaks(tr, 0)) return;
  const std::int64_t k = static_cast<std::int64_t>(frames);
  // The three points in this frame and the two before it.
  float t0 = 0, t1 = 0;
  if (!held_frame(k - 2, &t0) || !held_frame(k - 1, &t1) || t0 != tr.points[0][0] || t1 != tr.points[1][0]) return;
  const std::array<float, 4> a = tr.points[0], c = tr.points[2];
  if (!steady_line(a, tr.points[1], c, 0.5f * (c[0] - a[0]))) return;
  // The motion over the three points, whose line the look follows, one frame at the track's
  // pace at a time (a frame after a pause is no step of it).
  const float vx = (c[1] - a[1]) / (c[0] - a[0]), vy = (c[2] - a[2]) / (c[0] - a[0]);
  const float longest = 0.75f * (c[0] - a[0]);
  for (std::int64_t f = k - 3; f > k - 3 - kMaxLineFrames; --f) {
    float t = 0, t_prev = 0;
    if (!held_frame(f, &t) || !held_frame(f - 1, &t_prev)) return;
    if (tr.points.front()[0] - t > longest || t - t_prev > longest) return;
    const float x = a[1] + vx * (t - a[0]), y = a[2] + vy * (t - a[0]);
    float sum = 0;
    if (!(change_on_line(vx, vy, tr.wid, f, x, y, &sum) >= kLineChangeSigma)) return;
    tr.points.insert(tr.points.begin(), {t, x, y, sum});
    tr.streaks = (tr.streaks << 1) | 1u;
    ++tr.line_before;
  }
}

bool VideoSession::confirm_after(Track& tr, std::int64_t k, float t_ms) {
  const std::size_t n = tr.points.size();
  if (n < 3 || n >= 64 || tr.misses != 0 || tr.line_after >= kMaxLineFrames || !three_streaks(tr, n - 3)) return false;
  float t_prev = 0;
  if (!held_frame(k, nullptr) || !held_frame(k - 1, &t_prev) || t_prev != tr.points[n - 1][0]) return false;
  const std::array<float, 4>&a = tr.points[n - 3], &c = tr.points[n - 1];
  if (!steady_line(a, tr.points[n - 2], c, t_ms - t_prev)) return false;
  // The frame at the track's pace: one after a pause is no step of it.
  if (t_ms - t_prev > 0.75f * (c[0] - a[0])) return false;
  const float vx = (c[1] - a[1]) / (c[0] - a[0]), vy = (c[2] - a[2]) / (c[0] - a[0]);
  const float x = c[1] + vx * (t_ms - c[0]), y = c[2] + vy * (t_ms - c[0]);
  float sum = 0;
  if (!(change_on_line(vx, vy, tr.wid, k, x, y, &sum) >= kLineChangeSigma)) return false;
  tr.points.push_back({t_ms, x, y, sum});
  tr.streaks |= std::uint64_t{1} << n;
  ++tr.line_after;
  return true;
}

namespace {

// The straight fit at one pace of the points but `skip` (none past the end), 3 at least: its
// place at t_ms, and the point farthest from it and how far.
struct PaceFit {
  SlowLightFit at;
  std::size_t worst = 0;
  double worst_off = 0;
  bool ok = false;
};
PaceFit pace_fit(std::span<const std::array<float, 4>> p, std::size_t skip, float t_ms) {
  PaceFit out;
  static_assert(kSlowFitPoints < 64);
  const std::uint64_t all = (std::uint64_t{1} << p.size()) - 1;  // at most kSlowFitPoints points
  const std::uint64_t mask = skip < p.size() ? all & ~(std::uint64_t{1} << skip) : all;
  if (std::popcount(mask) < 3) return out;
  const std::optional<PaceLine> fit = pace_line(p, mask);
  if (!fit) return out;
  const double mt = fit->mt, mx = fit->mx, my = fit->my, vx = fit->vx, vy = fit->vy;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i == skip) continue;
    const double u = p[i][0] - mt;
    const double off = std::hypot(p[i][1] - (mx + vx * u), p[i][2] - (my + vy * u));
    if (off > out.worst_off) out.worst_off = off, out.worst = i;
  }
  const double u = t_ms - mt;
  out.at = {static_cast<float>(mx + vx * u), static_cast<float>(my + vy * u), static_cast<float>(vx), static_cast<float>(vy)};
  out.ok = std::isfinite(out.worst_off);
  return out;
}

}  // namespace

std::optional<SlowLightFit> slow_light_fit(std::span<const std::array<float, 4>> points, float t_ms) {
  const std::size_t n = std::min(points.size(), kSlowFitPoints);
  if (n < 3) return std::nullopt;
  const std::span<const std::array<float, 4>> p = points.subspan(points.size() - n);
  const PaceFit all = pace_fit(p, n, t_ms);
  if (!all.ok) return std::nullopt;
  if (all.worst_off <= kSlowFitStrayPx) return all.at;
  // From 5 points on, one of them may be a speck the track took where its light was not seen:
  // the fit of the others, which must then all hold to it.
  if (n >= 5) {
    const PaceFit rest = pace_fit(p, all.worst, t_ms);
    if (rest.ok && rest.worst_off <= kSlowFitStrayPx) return rest.at;
  }
  // Or the light's last few points alone, when its track began with specks.
  if (n <= kSlowFitLastPoints) return std::nullopt;
  const PaceFit last = pace_fit(p.subspan(n - kSlowFitLastPoints), kSlowFitLastPoints, t_ms);
  if (!last.ok || last.worst_off > kSlowFitStrayPx) return std::nullopt;
  return last.at;
}

void VideoSession::look_at_slow_light(Track& tr, std::int64_t k, float t_ms) {
  if (tr.points.size() < 3 || tr.misses > kMaxLineFrames) return;
  float t_prev = 0;
  const std::uint8_t* cur = held_frame(k, nullptr);
  if (!cur || !held_frame(k - 1, &t_prev) || !(t_ms > t_prev)) return;
  const std::optional<SlowLightFit> fit = slow_light_fit(tr.points, t_ms);
  if (!fit) return;
  const float v = std::hypot(fit->vx, fit->vy), motion = v * (t_ms - t_prev);
  if (!(v > 0.0f) || !(motion < kStreakMinLength)) return;
  // Its footprint: one frame's motion along, its blur's band across and beyond both ends.
  const float half_wid = line_half_width(tr.spread);
  const LineSegment seg{fit->x, fit->y, fit->vx / v, fit->vy / v, 0.5f * motion + half_wid, half_wid};
  // The held frames in which the light stood clear of that footprint (a footprint's length
  // back along its line or more), the nearest in time first.
  std::array<const std::uint8_t*, kSlowReferences> refs{};
  std::size_t m = 0;
  for (std::int64_t j = k - 1; j > k - static_cast<std::int64_t>(kRecentFrames) && m < kSlowReferences; --j) {
    float t = 0;
    const std::uint8_t* f = held_frame(j, &t);
    if (!f) break;
    if (v * (t_ms - t) >= 2.0f * seg.half_len) refs[m++] = f;
  }
  if (m == 0) return;
  const std::size_t n = width * height;
  float sum = 0;
  const float sig = change_against({cur, n}, std::span(refs.data(), m), width, height, seg, std::sqrt(rule.var_floor), &sum);
  tr.slow_looks.push_back({t_ms, sig});
}

}  // namespace video
