// The end of a video analysis: open tracks retired, the frame rate estimated, the finished
// tracks classified into events in a fixed order of interest, and the three authenticity
// indicators (sensor noise against luminance, micro-shake, share of near-identical frames)
// derived from the counters the per-frame steps kept. Measures are 32-bit floats; each
// indicator is a cautious hint, never a proof.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "video/video.hpp"

namespace video {

namespace {

// Noise level against luminance: bins with more than 2000 residuals, three bins at least.
std::optional<NoiseIndicator> noise_indicator(const AuthenticitySamples& a) {
  std::vector<float> L, S;
  for (std::size_t i = 0; i < 8; ++i) {
    if (a.noise_count[i] <= 2000) continue;
    L.push_back((static_cast<float>(i) + 0.5f) * 32.0f);
    S.push_back(static_cast<float>(std::sqrt(a.noise_sumsq[i] / static_cast<double>(a.noise_count[i]))));
  }
  if (L.size() < 3) return std::nullopt;
  const float n = static_cast<float>(L.size());
  float sl = 0, ss = 0;
  for (std::size_t k = 0; k < L.size(); ++k) sl += L[k], ss += S[k];
  const float mL = sl / n, mS = ss / n;
  float sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = 0; k < L.size(); ++k) {
    const float dl = L[k] - mL, ds = S[k] - mS;
    sxy += dl * ds;
    sxx += dl * dl;
    syy += ds * ds;
  }
  const float r = (syy > 0 && sxx > 0) ? sxy / (std::sqrt(syy) * std::sqrt(sxx)) : 0.0f;
  // The bins come in luminance order: the first is the darkest.
  const float rise = mS > 0 ? (S.back() - S.front()) / mS : 0.0f;
  // A stream whose noise was flattened (compression, denoising) cannot show photon noise
  // either way; a noise of the same level in the dark and in the light is no photon noise.
  IndicatorStatus status = IndicatorStatus::atypique;
  if (mS < 0.9f) status = IndicatorStatus::non_mesurable;
  else if (r >= 0.5f && rise >= 0.1f) status = IndicatorStatus::coherent;
  return NoiseIndicator{mS, r, rise, status};
}

std::optional<ShakeIndicator> shake_indicator(const AuthenticitySamples& a) {
  if (a.shake.size() < 20) {
    if (a.flat_frames >= 20) return ShakeIndicator{0, IndicatorStatus::non_mesurable, true};
    return std::nullopt;
  }
  const float n = static_cast<float>(a.shake.size());
  float sx = 0, sy = 0;
  for (const auto& s : a.shake) sx += s[0], sy += s[1];
  const float mdx = sx / n, mdy = sy / n;
  const float A = std::fabs(mdx) + std::fabs(mdy);
  float q = 0;
  for (const auto& s : a.shake) q += (s[0] - mdx) * (s[0] - mdx) + (s[1] - mdy) * (s[1] - mdy);
  const float J = std::sqrt(q / n);
  // An ample, perfectly smooth motion is unusual; a camera that does not move at all tells nothing.
  IndicatorStatus status;
  if (A > 0.05f && J < 0.12f) status = IndicatorStatus::atypique;
  else if (A > 0.05f) status = IndicatorStatus::coherent;
  else if (J < 0.1f) status = IndicatorStatus::non_mesurable;
  else status = IndicatorStatus::coherent;
  return ShakeIndicator{J, status};
}

std::optional<CadenceIndicator> cadence_indicator(const AuthenticitySamples& a) {
  if (a.compared_frames < 20) return std::nullopt;
  const float q = static_cast<float>(a.same_frames) / static_cast<float>(a.compared_frames);
  return CadenceIndicator{q, q > 0.25f ? IndicatorStatus::atypique : IndicatorStatus::coherent};
}

}  // namespace

FrameRate frame_rate(std::uint32_t frames, float t_first_ms, float t_last_ms) {
  float d = (t_last_ms - t_first_ms) / 1000.0f;
  if (std::isnan(d) || d < 0.001f) d = 0.001f;
  const float n = frames >= 2 ? static_cast<float>(frames - 1) : 1.0f;
  return FrameRate{d, n / d};
}

void add_drift_sample(FieldDrift& d, float t_ms, std::array<float, 2> place) {
  if (d.from_ms < 0) d.from_ms = t_ms, d.from = place;
  d.at_ms = t_ms, d.at = place;
  if (d.seen++ % d.stride != 0) return;
  if (d.samples.capacity() < kDriftSamples) d.samples.reserve(kDriftSamples);
  if (d.samples.size() == kDriftSamples) {
    for (std::size_t i = 0; 2 * i < kDriftSamples; ++i) d.samples[i] = d.samples[2 * i];
    d.samples.resize(kDriftSamples / 2);
    d.stride *= 2;
    if ((d.seen - 1) % d.stride != 0) return;
  }
  d.samples.push_back({t_ms, place[0], place[1]});
}

TimeScale time_scale(const FieldDrift& d, std::size_t width, float fov_deg) {
  TimeScale s;
  const auto& p = d.samples;
  const std::size_t n = p.size();
  if (n < 16 || width == 0) return s;
  const double span = (p[n - 1][0] - p[0][0]) / 1000.0;
  if (!(span >= 1.0)) return s;
  // The straight motion that fits the places best: x = x0 + vx t, y = y0 + vy t.
  double st = 0, sx = 0, sy = 0;
  for (const auto& q : p) st += q[0], sx += q[1], sy += q[2];
  const double mt = st / n, mx = sx / n, my = sy / n;
  double stt = 0, stx = 0, sty = 0;
  for (const auto& q : p) {
    const double u = (q[0] - mt) / 1000.0;
    stt += u * u, stx += u * (q[1] - mx), sty += u * (q[2] - my);
  }
  if (!(stt > 0)) return s;
  s.judged = true;
  const double vx = stx / stt, vy = sty / stt;  // px per media second
  const double rate = std::hypot(vx, vy), drift = rate * span;
  s.field_deg_per_s = static_cast<float>(rate * fov_deg / static_cast<double>(width));
  double r2 = 0;
  for (const auto& q : p) {
    const double u = (q[0] - mt) / 1000.0;
    r2 += std::pow(q[1] - mx - vx * u, 2) + std::pow(q[2] - my - vy * u, 2);
  }
  const bool fits = std::sqrt(r2 / n) <= 1.0 + 0.1 * drift;
  // Each quarter's own move along the fit's direction, from its first place to the next
  // quarter's first (the last quarter to the last place).
  bool steady = drift > 0;
  for (std::size_t k = 0; k < 4 && steady; ++k) {
    const auto& a = p[k * (n - 1) / 4];
    const auto& b = p[(k + 1) * (n - 1) / 4];
    const double along = ((b[1] - a[1]) * vx + (b[2] - a[2]) * vy) / rate;
    const double expected = rate * (b[0] - a[0]) / 1000.0;
    steady = expected > 0 && along >= expected / 2.5 && along <= expected * 2.5;
  }
  const float factor = s.field_deg_per_s / kSiderealDegPerS;
  if (fits && steady && drift >= kTimelapseMinDriftPx && factor >= kTimelapseMinFactor) {
    // The rate from the first place to the last, once the fit has judged the motion steady: a
    // field that moves by steps is fitted by the phase of its first and last steps.
    const float ends = std::hypot(p[n - 1][1] - p[0][1], p[n - 1][2] - p[0][2]) / static_cast<float>(span);
    s.field_deg_per_s = ends * fov_deg / static_cast<float>(width);
    s.accelerated = true;
    s.factor = s.field_deg_per_s / kSiderealDegPerS;
  }
  return s;
}

namespace {

// How far point i lies from where points a and b put it at its time, on the straight line
// between them at their pace (beyond them when i is outside), pixels. Along the line, what the
// three centroids' own slips give is no stray: a light drawn as a streak during the exposure
// has its centroid where its visible part is, and a faint streak's visible part grows and
// shrinks with the noise along it, each centroid by up to kStreakAlongShare of a frame's motion
// (d: the motion over the time from i to the nearer of a and b) either way, which the place
// where a and b put i (1 - u and u of theirs, u the share of the time from a) adds up; across
// the line a centroid stays.
float off_pace(std::span<const std::array<float, 4>> p, std::size_t i, std::size_t a, std::size_t b, float share) {
  const float span = p[b][0] - p[a][0];
  const float u = span != 0.0f ? (p[i][0] - p[a][0]) / span : 0.5f;
  const float sx = p[b][1] - p[a][1], sy = p[b][2] - p[a][2], s = std::hypot(sx, sy);
  const float ox = p[i][1] - (p[a][1] + u * sx), oy = p[i][2] - (p[a][2] + u * sy);
  if (!(share > 0.0f) || !(s > 0.0f) || span == 0.0f) return std::hypot(ox, oy);
  const float along = (ox * sx + oy * sy) / s, across = (ox * sy - oy * sx) / s;
  const float near_t = std::fmin(std::fabs(p[i][0] - p[a][0]), std::fabs(p[b][0] - p[i][0]));
  const float d = s * near_t / std::fabs(span);
  const float slack = share * d * (1.0f + std::fabs(1.0f - u) + std::fabs(u));
  return std::hypot(across, std::fmax(std::fabs(along) - slack, 0.0f));
}

// The q-quantile of the inner points' distances from their neighbours' line (0 below 3 points).
float scatter_quantile(std::span<const std::array<float, 4>> p, float q, float share) {
  if (p.size() < 3) return 0;
  std::vector<float> off(p.size() - 2);
  for (std::size_t i = 1; i + 1 < p.size(); ++i) off[i - 1] = off_pace(p, i, i - 1, i + 1, share);
  auto at = off.begin() + static_cast<std::ptrdiff_t>(q * static_cast<float>(off.size()));
  std::nth_element(off.begin(), at, off.end());
  return *at;
}

}  // namespace

float track_scatter(std::span<const std::array<float, 4>> p, bool streaked) {
  return scatter_quantile(p, 0.5f, streaked ? kStreakAlongShare : 0.0f);
}

std::pair<std::size_t, std::size_t> track_core(std::span<const std::array<float, 4>> p, bool streaked) {
  const float share = streaked ? kStreakAlongShare : 0.0f;
  std::size_t a = 0, b = p.size();
  if (b < 4) return {a, b};
  // What an end may stray from the line of its two neighbours: the track's own scatter read
  // where it is cleanest (its lowest tenth, since the specks a track takes after its light is
  // gone may be most of it; five times that keeps a twinkling star's ends), and 2 px, as the
  // extrapolation doubles a centroid's error.
  const float stray = 2.0f + 5.0f * scatter_quantile(p, 0.1f, share);
  while (b - a >= 4 && off_pace(p, a, a + 1, a + 2, share) > stray) ++a;
  while (b - a >= 4 && off_pace(p, b - 1, b - 3, b - 2, share) > stray) --b;
  // An end met alone, three of the track's usual intervals or more before or after the rest, is
  // the guess of a light that was not there yet (or any more): the run of the light is the event.
  std::vector<float> gaps;
  gaps.reserve(b - a);
  for (std::size_t i = a + 1; i < b; ++i) gaps.push_back(p[i][0] - p[i - 1][0]);
  auto mid = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), mid, gaps.end());
  const float lone = 3.0f * *mid;
  if (lone > 0.0f) {
    while (b - a >= 5 && p[a + 1][0] - p[a][0] >= lone) ++a;
    while (b - a >= 5 && p[b - 1][0] - p[b - 2][0] >= lone) --b;
  }
  return {a, b};
}

std::optional<PaceLine> pace_line(std::span<const std::array<float, 4>> p, std::uint64_t mask) {
  const std::size_t n = std::min<std::size_t>(p.size(), 64);
  double st = 0, sx = 0, sy = 0, k = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((mask >> i) & 1u) st += p[i][0], sx += p[i][1], sy += p[i][2], ++k;
  if (k < 2) return std::nullopt;
  const double mt = st / k, mx = sx / k, my = sy / k;
  double stt = 0, stx = 0, sty = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((mask >> i) & 1u) {
      const double u = p[i][0] - mt;
      stt += u * u, stx += u * (p[i][1] - mx), sty += u * (p[i][2] - my);
    }
  if (!(stt > 0)) return std::nullopt;
  return PaceLine{mt, mx, my, stx / stt, sty / stt};
}

std::uint64_t light_line_points(const Track& t) {
  const auto& p = t.points;
  const std::size_t n = p.size();
  if (n > 64 || std::popcount(t.streaks) < 2) return t.streaks;
  // The streaks' straight fit at one pace.
  const std::optional<PaceLine> fit = pace_line(p, t.streaks);
  if (!fit) return t.streaks;
  const double mt = fit->mt, mx = fit->mx, my = fit->my, vx = fit->vx, vy = fit->vy, v = std::hypot(vx, vy);
  double frame = std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < n; ++i)
    if (p[i][0] > p[i - 1][0]) frame = std::fmin(frame, p[i][0] - p[i - 1][0]);
  const double motion = v * frame;
  if (!(motion >= kStreakMinLength) || !std::isfinite(motion)) return t.streaks;
  const double ux = vx / v, uy = vy / v;
  const double reach = (0.5 + kStreakAlongShare) * motion;
  std::uint64_t mask = t.streaks;
  for (std::size_t i = 0; i < n; ++i) {
    if ((t.streaks >> i) & 1u) continue;
    const double u = p[i][0] - mt;
    const double dx = p[i][1] - (mx + vx * u), dy = p[i][2] - (my + vy * u);
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j)
      if ((t.streaks >> j) & 1u) nearest = std::fmin(nearest, v * std::fabs(p[i][0] - p[j][0]));
    const double along = dx * ux + dy * uy, across = dx * uy - dy * ux;
    if (std::fabs(along) <= reach && std::fabs(across) <= 2.0 + 0.1 * nearest) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

bool kept_track(const Track& t) {
  return t.points.size() >= kMinTrackPoints ||
         (t.points.size() >= kMinStreakTrackPoints &&
          static_cast<std::size_t>(std::popcount(light_line_points(t))) >= t.points.size());
}

bool faint_track_steady(std::span<const std::array<float, 4>> p) {
  const std::size_t n = p.size();
  if (n < 3) return true;
  std::vector<float> flux(n), pace(n - 1);
  for (std::size_t i = 0; i < n; ++i) flux[i] = p[i][3];
  std::nth_element(flux.begin(), flux.begin() + static_cast<std::ptrdiff_t>(n / 2), flux.end());
  if (flux[n / 2] > kFaintTrackFlux) return true;
  const float cx = p[n - 1][1] - p[0][1], cy = p[n - 1][2] - p[0][2], chord = std::hypot(cx, cy);
  if (!(chord >= kFixedSourcePx)) return true;
  for (std::size_t i = 1; i < n; ++i) {
    const float dt = std::fmax(p[i][0] - p[i - 1][0], 1.0f);
    pace[i - 1] = ((p[i][1] - p[i - 1][1]) * cx + (p[i][2] - p[i - 1][2]) * cy) / chord / dt;
  }
  std::vector<float> sorted(pace);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const float med = sorted[sorted.size() / 2];
  // The step from point a to point b off the median pace by more than 40 % of a step over
  // `over` ms, + 1.5 px.
  auto off = [&](std::size_t a, std::size_t b, float over) {
    const float dt = std::fmax(p[b][0] - p[a][0], 1.0f);
    const float along = ((p[b][1] - p[a][1]) * cx + (p[b][2] - p[a][2]) * cy) / chord;
    return std::fabs(along - med * dt) > 0.4f * std::fabs(med) * over + 1.5f;
  };
  // A lone point off the pace whose neighbours keep it between them (within one step's
  // tolerance) is a speck the track took where its light was not seen: it is passed over, one
  // point in ten at most. Crests of a changing sky lurch on from where they jumped.
  std::size_t last = 0, passed = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (!off(last, i, std::fmax(p[i][0] - p[last][0], 1.0f))) {
      last = i;
      continue;
    }
    if (i + 1 < n && !off(last, i + 1, 0.5f * std::fmax(p[i + 1][0] - p[last][0], 1.0f))) {
      ++passed;
      continue;
    }
    return false;
  }
  return 10 * passed <= n;
}

std::size_t frames_shown(std::span<const std::array<float, 2>> looks, float t0_ms, float t1_ms) {
  double sig = 0;
  std::size_t k = 0;
  for (const auto& l : looks)
    if (l[0] > t0_ms && l[0] < t1_ms) sig += l[1], ++k;
  return k > 0 && sig >= kLineChangeSigma * std::sqrt(static_cast<double>(k)) ? k : 0;
}

bool consistent_track(std::span<const std::array<float, 4>> p, float fps, std::size_t streaks, std::uint64_t round,
                      std::span<const std::array<float, 2>> looks) {
  const bool streaked = p.size() >= kMinStreakTrackPoints && streaks >= p.size();
  if (p.size() < kMinTrackPoints && !streaked) return false;
  // A light's centroid strays from its neighbours' line by its blur, a pixel or two (a star
  // twinkling through turbulence about 3); specks chained by chance jump anywhere in the gate,
  // 18 px or more across.
  if (!(track_scatter(p, streaks >= 2 && 2 * streaks >= p.size()) <= kMaxTrackScatterPx)) return false;
  // The round blobs of the light lie anywhere in the segments it drew, which its fit judged:
  // the steady pace is read over its streaks.
  if (round == 0) {
    if (!faint_track_steady(p)) return false;
  } else {
    std::vector<std::array<float, 4>> streak_points;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (i >= 64 || !((round >> i) & 1u)) streak_points.push_back(p[i]);
    if (!faint_track_steady(streak_points)) return false;
  }
  // A light is seen in most of the frames it spans; the brightenings of a changing sky (clouds
  // lit and shaded) chained by chance are seen in a few of them.
  const std::size_t n = p.size();
  const float spanned = (p[n - 1][0] - p[0][0]) / 1000.0f * fps + 1.0f;
  const float seen = static_cast<float>(n + frames_shown(looks, p[0][0], p[n - 1][0]));
  if (n >= kSteadyTrackPoints)
    return std::hypot(p[n - 1][1] - p[0][1], p[n - 1][2] - p[0][2]) < kFixedSourcePx ||
           seen >= kSteadyTrackFill * spanned;
  // A short track is a light seen frame after frame that moved: nearly straight, on a path
  // hardly longer than its chord, at a steady pace. Specks of a sparkling sky chained by chance
  // skip frames and wander.
  if (!(seen >= 0.7f * spanned)) return false;
  // A lone point farther off its neighbours' line than a light strays (kMaxTrackScatterPx), the
  // next one back on the line (of the points about the two), one point in ten at most, is a
  // speck the track took where its light was not seen: the path runs from neighbour to
  // neighbour past it.
  float path = 0;
  std::size_t last = 0, passed = 0;
  auto speck = [&](std::size_t i) {
    return off_pace(p, i, i - 1, i + 1, 0.0f) > kMaxTrackScatterPx &&
           (i + 2 >= n || off_pace(p, i + 1, i - 1, i + 2, 0.0f) <= kMaxTrackScatterPx);
  };
  for (std::size_t i = 1; i < n; ++i) {
    if (i + 1 < n && last + 1 == i && 10 * (passed + 1) <= n && speck(i)) {
      ++passed;
      continue;
    }
    path += std::hypot(p[i][1] - p[last][1], p[i][2] - p[last][2]);
    last = i;
  }
  const float straight = track_straightness(p);
  const float chord = std::hypot(p[n - 1][1] - p[0][1], p[n - 1][2] - p[0][2]);
  if (!(straight >= 0.95f && path <= 1.3f * chord)) return false;
  if (n >= kMinTrackPoints) return steady_motion(p);
  // Too few points for thirds: every step advances along the chord at a steady pace, from
  // streak to streak (a round blob of the light lies anywhere in the segment it drew, which
  // the light's fit has judged).
  float lo = std::numeric_limits<float>::infinity(), hi = 0;
  last = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < 64 && ((round >> i) & 1u)) continue;
    if (last < n) {
      const float dt = p[i][0] - p[last][0];
      const float along = ((p[i][1] - p[last][1]) * (p[n - 1][1] - p[0][1]) + (p[i][2] - p[last][2]) * (p[n - 1][2] - p[0][2])) / chord;
      const float v = dt > 0.0f ? along / dt : 0.0f;
      lo = std::fmin(lo, v), hi = std::fmax(hi, v);
    }
    last = i;
  }
  if (hi == 0.0f && std::isinf(lo)) return true;  // fewer than two streaks
  return lo > 0.0f && lo >= 0.6f * hi;
}

bool one_moving_light(std::span<const std::array<float, 4>> a, std::span<const std::array<float, 4>> b, float gap_ms,
                      float share) {
  if (a.empty() || b.empty() || !(gap_ms >= 0.0f)) return false;
  const float gap = gap_ms;
  if (b.front()[0] > a.back()[0] + gap || a.front()[0] > b.back()[0] + gap) return false;
  // Two tracks that took the same blobs (one place at one time, at most of the shorter's times)
  // are two reports of one run of the light, not two pieces of it: the longer one's rule holds.
  std::size_t same = 0, j = 0;
  for (const auto& q : b) {
    while (j < a.size() && a[j][0] < q[0]) ++j;
    same += j < a.size() && a[j][0] == q[0] && std::hypot(a[j][1] - q[1], a[j][2] - q[2]) <= 0.5f;
  }
  if (2 * same > std::min(a.size(), b.size())) return false;
  // The line of both: the main axis of their points' scatter.
  const std::size_t n = a.size() + b.size();
  double mx = 0, my = 0, mt = 0;
  for (const auto* side : {&a, &b})
    for (const auto& q : *side) mx += q[1], my += q[2], mt += q[0];
  mx /= static_cast<double>(n), my /= static_cast<double>(n), mt /= static_cast<double>(n);
  double sxx = 0, syy = 0, sxy = 0;
  for (const auto* side : {&a, &b})
    for (const auto& q : *side) sxx += (q[1] - mx) * (q[1] - mx), syy += (q[2] - my) * (q[2] - my), sxy += (q[1] - mx) * (q[2] - my);
  const double th = 0.5 * std::atan2(2.0 * sxy, sxx - syy), ux = std::cos(th), uy = std::sin(th);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  double stt = 0, sts = 0;
  for (const auto* side : {&a, &b})
    for (const auto& q : *side) {
      const double s = (q[1] - mx) * ux + (q[2] - my) * uy, u = (q[0] - mt) / 1000.0;
      lo = std::fmin(lo, s), hi = std::fmax(hi, s);
      stt += u * u, sts += u * s;
    }
  const double length = hi - lo;
  if (!(length >= 12.0) || !(stt > 0)) return false;
  const double tol = std::fmax(kMaxTrackScatterPx, static_cast<double>(share) * length);
  auto median_off = [&](std::span<const std::array<float, 4>> p) {
    std::vector<double> off;
    off.reserve(p.size());
    for (const auto& q : p) off.push_back(std::fabs(-(q[1] - mx) * uy + (q[2] - my) * ux));
    std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(off.size() / 2), off.end());
    return off[off.size() / 2];
  };
  if (median_off(a) > tol || median_off(b) > tol) return false;
  // One pace along the line: s = v t (about the means), the places within the tolerance.
  const double v = sts / stt;
  double r2 = 0;
  for (const auto* side : {&a, &b})
    for (const auto& q : *side) {
      const double s = (q[1] - mx) * ux + (q[2] - my) * uy, u = (q[0] - mt) / 1000.0;
      r2 += (s - v * u) * (s - v * u);
    }
  return std::sqrt(r2 / static_cast<double>(n)) <= tol;
}

bool pieces_of_one_light(std::span<const std::array<float, 4>> a, std::span<const std::array<float, 4>> b, float fps) {
  if (!(fps > 0.0f) || !one_moving_light(a, b, static_cast<float>(kRetireMisses) * 1000.0f / fps)) return false;
  const std::size_t n = a.size() + b.size();
  // A light that breaks up flares: its pieces' light is far from steady (a coefficient of
  // variation of 0.4 or more). Steady lights in a row on one line at one pace are a train of
  // satellites, each its own event.
  double f1 = 0, f2 = 0;
  for (const auto* side : {&a, &b})
    for (const auto& q : *side) f1 += q[3], f2 += static_cast<double>(q[3]) * q[3];
  const double fm = f1 / static_cast<double>(n);
  return fm > 0 && std::sqrt(std::fmax(f2 / static_cast<double>(n) - fm * fm, 0.0)) >= 0.4 * fm;
}

std::vector<std::array<float, 4>> join_pieces(std::span<const std::array<float, 4>> a, std::span<const std::array<float, 4>> b) {
  std::vector<std::array<float, 4>> all(a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  std::stable_sort(all.begin(), all.end(), [](const auto& p, const auto& q) { return p[0] < q[0]; });
  std::vector<std::array<float, 4>> out;
  out.reserve(all.size());
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    double F = 0, X = 0, Y = 0;
    for (; j < all.size() && all[j][0] == all[i][0]; ++j) {
      const double w = std::fmax(all[j][3], 1e-3f);
      F += all[j][3], X += w * all[j][1], Y += w * all[j][2];
    }
    double W = 0;
    for (std::size_t k = i; k < j; ++k) W += std::fmax(all[k][3], 1e-3f);
    out.push_back({all[i][0], static_cast<float>(X / W), static_cast<float>(Y / W), static_cast<float>(F)});
    i = j;
  }
  return out;
}

bool turning_star(std::span<const std::array<float, 4>> p, const TimeScale& scale, std::size_t width, float fov_deg) {
  if (!scale.accelerated || p.size() < 2 || width == 0) return false;
  const float d = (p.back()[0] - p.front()[0]) / 1000.0f;
  if (!(d > 0.0f)) return false;
  const float rate = std::hypot(p.back()[1] - p.front()[1], p.back()[2] - p.front()[2]) / d * fov_deg / static_cast<float>(width);
  return rate <= kTurningStarFactor * scale.field_deg_per_s;
}

int event_class_rank(std::string_view c) {
  if (c == "a_revoir") return 0;
  if (c == "meteore") return 1;
  if (c == "avion") return 2;
  if (c == "satellite") return 3;
  if (c == "proche") return 4;
  return 5;
}

AuthenticityReport authenticity_report(const AuthenticitySamples& auth) {
  AuthenticityReport r;
  r.noise = noise_indicator(auth);
  r.shake = shake_indicator(auth);
  r.cadence = cadence_indicator(auth);
  for (const IndicatorStatus* s : {r.noise ? &r.noise->status : nullptr, r.shake ? &r.shake->status : nullptr,
                                   r.cadence ? &r.cadence->status : nullptr}) {
    if (!s) continue;
    r.measurable += *s != IndicatorStatus::non_mesurable;  // listed, not counted
    r.atypical += *s == IndicatorStatus::atypique;
  }
  return r;
}

VideoReport VideoSession::finalize() {
  if (!warmup_frames.empty()) {
    // A clip shorter than the warm-up: its kept frames are examined against their median now,
    // into this report only, so that a second call or a later frame finds the session as it was.
    const std::vector<Track> kept_active = active, kept_finished = finished;
    const std::uint32_t kept_id = next_track_id;
    follow_warmup(warmup_blobs(), warmup_frames.size());
    VideoReport r = report();
    active = kept_active;
    finished = kept_finished;
    next_track_id = kept_id;
    return r;
  }
  return report();
}

VideoReport VideoSession::report() {
  // 1. Open tracks retired in list order; fewer than 6 points are dropped.
  for (auto& t : active)
    if (kept_track(t)) finished.push_back(std::move(t));
  active.clear();
  std::vector<const Track*> tracks;
  tracks.reserve(finished.size());
  for (const auto& t : finished) tracks.push_back(&t);
  return report_of(tracks);
}

VideoReport VideoSession::peek() {
  if (!warmup_frames.empty()) return finalize();  // leaves the session as it was
  // The tracks finalize would classify, in its order, read where they are.
  std::vector<const Track*> tracks;
  tracks.reserve(finished.size() + active.size());
  for (const auto& t : finished) tracks.push_back(&t);
  for (const auto& t : active)
    if (kept_track(t)) tracks.push_back(&t);
  return report_of(tracks);
}

VideoReport VideoSession::report_of(std::span<const Track* const> tracks) const {
  // 2, 3, 4: events in the order of interest, a stable sort on the class rank.
  VideoReport r;
  r.rate = frame_rate(frames, t_first_ms, t_last_ms);
  r.time_scale = time_scale(drift, width, fov_deg);
  r.events.reserve(tracks.size());
  struct Core {
    const Track* t;
    std::size_t a, b;
  };
  std::vector<Core> cores;
  cores.reserve(tracks.size());
  for (const Track* t : tracks) {
    // The ends a track may have taken by chance (its first step is a guess, and its gate stays
    // open for a while after its light is gone) are left out of the event.
    const std::uint64_t light = light_line_points(*t);
    const std::size_t n_streaks = t->points.size() > 64 ? 0 : static_cast<std::size_t>(std::popcount(light));
    auto [a, b] = track_core(t->points, n_streaks >= 2 && 2 * n_streaks >= t->points.size());
    auto consistent = [&](std::size_t from, std::size_t to) {
      const std::span<const std::array<float, 4>> core(t->points.data() + from, to - from);
      const std::uint64_t bits = to >= 64 ? 0 : (std::uint64_t{1} << (to - from)) - 1;
      return consistent_track(core, r.rate.fps, static_cast<std::size_t>(std::popcount((light >> from) & bits)),
                              ((light & ~t->streaks) >> from) & bits, t->slow_looks);
    };
    if (!consistent(a, b)) {
      // A light whose track a chain of specks began, or took on after it, is the run of its own
      // points: the longest run of points on its line.
      std::size_t ra = 0, rb = 0;
      for (std::size_t i = 0; i < t->points.size() && i < 64;) {
        std::size_t j = i;
        while (j < t->points.size() && j < 64 && ((light >> j) & 1u)) ++j;
        if (j - i > rb - ra) ra = i, rb = j;
        i = j + 1;
      }
      if (n_streaks < 2 || rb - ra < kMinStreakTrackPoints || (ra == a && rb == b) || !consistent(ra, rb)) continue;
      a = ra, b = rb;
    }
    const std::span<const std::array<float, 4>> core(t->points.data() + a, b - a);
    if (turning_star(core, r.time_scale, width, fov_deg)) continue;
    cores.push_back({t, a, b});
  }
  // One light, one event: a track whose points lie, at most of their times, within 10 px of a
  // longer event's points (a second track that shared a light's blobs) is part of that event.
  auto shadowed = [&](const Core& c) {
    for (const Core& o : cores) {
      if (o.b - o.a <= c.b - c.a) continue;
      std::size_t same = 0, j = o.a;
      for (std::size_t i = c.a; i < c.b; ++i) {
        const auto& q = c.t->points[i];
        while (j < o.b && o.t->points[j][0] < q[0]) ++j;
        same += j < o.b && o.t->points[j][0] == q[0] &&
                std::hypot(o.t->points[j][1] - q[1], o.t->points[j][2] - q[2]) <= 2.0f * kMaxTrackScatterPx;
      }
      if (2 * same > c.b - c.a) return true;
    }
    return false;
  };
  // The pieces of one light (a fireball that breaks up) are one event: from the longest piece
  // on, each light takes in every piece that meets it in time on its line at its pace, until
  // none is left. The event carries the longest piece's id and takes its place in the order.
  std::vector<std::size_t> lights;  // the cores that are events, in their order
  for (std::size_t i = 0; i < cores.size(); ++i)
    if (!shadowed(cores[i])) lights.push_back(i);
  std::vector<std::size_t> by_length(lights);
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](std::size_t x, std::size_t y) { return cores[x].b - cores[x].a > cores[y].b - cores[y].a; });
  std::vector<std::size_t> owner(cores.size(), cores.size());
  std::vector<std::vector<std::array<float, 4>>> joined(cores.size());
  std::vector<char> took(cores.size(), 0);  // the light took in another piece
  for (std::size_t i : by_length) {
    if (owner[i] != cores.size()) continue;
    owner[i] = i;
    joined[i].assign(cores[i].t->points.begin() + static_cast<std::ptrdiff_t>(cores[i].a),
                     cores[i].t->points.begin() + static_cast<std::ptrdiff_t>(cores[i].b));
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t j : by_length) {
        if (owner[j] != cores.size()) continue;
        const std::span<const std::array<float, 4>> piece(cores[j].t->points.data() + cores[j].a, cores[j].b - cores[j].a);
        if (!pieces_of_one_light(joined[i], piece, r.rate.fps)) continue;
        owner[j] = i;
        joined[i] = join_pieces(joined[i], piece);
        took[i] = 1;
        grew = true;
      }
    }
  }
  // A light that another track continues on its line at its pace, before it or after it, was
  // not seen whole: it is cut there.
  auto continued = [&](std::size_t i) {
    std::pair<bool, bool> by{false, false};
    const std::span<const std::array<float, 4>> own(joined[i]);
    for (std::size_t j : lights) {
      if (owner[j] == i) continue;
      const std::span<const std::array<float, 4>> other(cores[j].t->points.data() + cores[j].a, cores[j].b - cores[j].a);
      if (!one_moving_light(own, other, kContinuedLightMs, kContinuedLightShare)) continue;
      if (other.front()[0] < own.front()[0] && other.back()[0] < own.back()[0]) by.first = true;
      if (other.back()[0] > own.back()[0] && other.front()[0] > own.front()[0]) by.second = true;
    }
    return by;
  };
  for (std::size_t i : lights) {
    if (owner[i] != i) continue;
    const Track* t = cores[i].t;
    const auto [before, after] = continued(i);
    Track kept;
    const bool whole = !took[i] && cores[i].a == 0 && cores[i].b == t->points.size();
    if (!whole) {
      kept = *t;
      kept.points = std::move(joined[i]);
    }
    const Track& light = whole ? *t : kept;
    if (before || after) {
      const auto [cut_start, cut_end] = track_cuts(light.points, t_first_ms, t_last_ms, r.rate.fps, width, height);
      r.events.push_back(classify_track(light, width, fov_deg, r.rate.fps, r.time_scale, cut_start || before, cut_end || after));
    } else {
      r.events.push_back(classify_track(light, *this, r.rate.fps, r.time_scale));
    }
  }
  std::stable_sort(r.events.begin(), r.events.end(), [](const VideoEvent& a, const VideoEvent& b) {
    return event_class_rank(a.cls) < event_class_rank(b.cls);
  });
  // 5. Counts by class key.
  for (const auto& e : r.events) ++r.counts[e.cls];
  // 9. Stack summary.
  if (stack) r.stack = StackSummary{stack->n_used >= 10, stack->n_used, stack->n_skipped};
  r.authenticity = authenticity_report(auth);
  r.shadow = shadowmath::shadow_report(shadow);
  r.engine = engine;
  r.width = width;
  r.height = height;
  r.fov_deg = fov_deg;
  r.frames = frames;
  return r;
}

}  // namespace video
