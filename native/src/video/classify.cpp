// Classification of a finished track into an event: timing, motion, flux statistics, a search
// for periodic blinking on the frame clock, the class with the rule that gave it, the thinned
// points and the flux signature. 32-bit floats throughout; float-to-integer conversions saturate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lightcurve/lag_products.hpp"
#include "platform/numbers.hpp"
#include "video/video.hpp"

namespace video {

std::vector<float> autocorr_fold(std::span<const float> v, float V, std::size_t lmin, std::size_t lmax) {
  const std::size_t B = v.size();
  std::vector<float> a;
  if (lmax < lmin) return a;
  a.reserve(lmax - lmin + 1);
  lightcurve::lag_products(v, lmin, lmax, [&](std::size_t l, float sum) {
    a.push_back(sum / (static_cast<float>(B > l ? B - l : 0) * V));  // no pair at all: NaN, passed over
  });
  return a;
}

Blink blink_from_autocorr(std::span<const float> a, std::size_t lmin, float P) {
  Blink b;
  float R = 0;
  for (float x : a)
    if (x > R) R = x;  // a NaN is passed over
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] >= 0.88f * R) {
      b.freq_hz = 1.0f / (P * static_cast<float>(lmin + i));
      break;
    }
  b.periodic = R > 0.4f;
  b.strength = R;
  return b;
}

std::vector<float> frame_clock_bins(std::span<const std::array<float, 4>> pts, float d, float fps) {
  // Resampling on the frame clock: the brightest point of each frame slot, 0 where none came.
  const std::int64_t slots = hc::saturate_cast<std::int64_t>(fps * d);
  const std::size_t B = slots >= 4095 ? 4096 : static_cast<std::size_t>(std::max<std::int64_t>(slots, 0) + 1);
  std::vector<float> bins(B, 0.0f);
  if (pts.empty()) return bins;
  const float t0 = pts[0][0];
  for (const auto& p : pts) {
    const std::int64_t k = std::max<std::int64_t>(hc::saturate_cast<std::int64_t>(std::round((p[0] - t0) / 1000.0f * fps)), 0);
    if (static_cast<std::uint64_t>(k) < B) bins[static_cast<std::size_t>(k)] = std::fmax(bins[static_cast<std::size_t>(k)], p[3]);
  }
  return bins;
}

std::pair<std::size_t, std::size_t> blink_lag_range(float fps, std::size_t B) {
  const float P = 1.0f / fps;
  const std::size_t lmin = std::max<std::size_t>(2, hc::saturate_cast<std::uint32_t>(0.3f / P));
  const std::size_t lmax = std::min<std::size_t>(B / 2, hc::saturate_cast<std::uint32_t>(3.0f / P));
  return {lmin, lmax};
}

std::vector<float> repeated_peaks(std::span<const float> acf, std::size_t lmin, std::size_t lmax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> kept;
  if (lmax < lmin) return kept;
  kept.assign(lmax - lmin + 1, nan);
  const std::size_t A = acf.size();
  for (std::size_t l = std::max<std::size_t>(lmin, 1); l <= lmax && l + 1 < A; ++l) {
    const float a = acf[l];
    if (!(a >= acf[l - 1] && a >= acf[l + 1])) continue;
    float dip = a;
    for (std::size_t j = 1; j < l; ++j) dip = std::fmin(dip, acf[j]);
    if (!(dip < 0.5f * a)) continue;
    // The second period: the best of the lags 2l - 1 .. 2l + 1 the list reaches.
    float again = -1.0f;
    for (std::size_t j = 2 * l - 1; j <= 2 * l + 1 && j < A; ++j) again = std::fmax(again, acf[j]);
    if (!(again >= 0.5f * a)) continue;
    kept[l - lmin] = a;
  }
  return kept;
}

Blink blink_search(std::span<const std::array<float, 4>> pts, float d, float flux_cv, float fps) {
  const std::size_t n = pts.size();
  if (!(fps >= 2.0f && n >= 12 && d >= 1.0f)) return {};
  std::vector<float> bins = frame_clock_bins(pts, d, fps);
  const std::size_t B = bins.size();
  // Dense and steady: nothing blinks.
  if (static_cast<float>(n) / static_cast<float>(B) > 0.85f && flux_cv < 0.2f) return {};
  float mu = 0;
  for (float v : bins) mu += v;
  mu /= static_cast<float>(B);
  // Lags of 0.3 s to 3 s.
  const float P = 1.0f / fps;
  const auto [lmin, lmax] = blink_lag_range(fps, B);
  if (mu < 0.001f || lmin >= lmax) return {};
  // The slow trend (a fireball's rise and fall, a satellite's flare) is a running median over
  // more than twice the longest lag: what is left is the blinking, centred on 0.
  const std::vector<float> trend = lightcurve::moving_median(std::span<const float>(bins), lmax);
  float rmu = 0;
  for (std::size_t k = 0; k < B; ++k) rmu += (bins[k] -= trend[k]);
  rmu /= static_cast<float>(B);
  float V = 0;
  for (float& v : bins) {
    v -= rmu;
    V += v * v;
  }
  V /= static_cast<float>(B);
  if (V < 1e-6f) return {};
  // A period shows as a peak after a dip that comes back at twice its lag; every other lag is
  // passed over by the verdict.
  const std::size_t top = std::min(2 * lmax + 1, B - 1);
  const std::vector<float> acf = autocorr_fold(bins, V, 0, top);
  const std::vector<float> a = repeated_peaks(acf, lmin, lmax);
  return blink_from_autocorr(a, lmin, P);
}

float track_straightness(std::span<const std::array<float, 4>> p) {
  if (p.empty()) return 1.0f;
  const float nf = static_cast<float>(p.size());
  float mx = 0, my = 0;
  for (const auto& q : p) mx += q[1], my += q[2];
  mx /= nf;
  my /= nf;
  float Sxx = 0, Sxy = 0, Syy = 0;
  for (const auto& q : p) {
    const float ux = q[1] - mx, uy = q[2] - my;
    Sxx += ux * ux;
    Sxy += ux * uy;
    Syy += uy * uy;
  }
  const float T = Sxx + Syy;
  return T > 1e-6f ? (T / 2.0f + std::sqrt(std::fmax(T * T / 4.0f - (Sxx * Syy - Sxy * Sxy), 0.0f))) / T : 1.0f;
}

LightShape light_shape(std::span<const std::array<float, 4>> pts) {
  LightShape s;
  const std::size_t n = pts.size();
  if (n < 8) return s;
  std::vector<float> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = pts[i][3];
  // The running median, then the running mean of it: a median alone keeps a light that
  // alternates from frame to frame as it is.
  const std::size_t h = std::max<std::size_t>(1, n / 10);
  const std::vector<float> med = lightcurve::moving_median(std::span<const float>(f), h);
  std::vector<float> trend(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i > h ? i - h : 0, hi = std::min(i + h, n - 1);
    float sum = 0;
    for (std::size_t j = lo; j <= hi; ++j) sum += med[j];
    trend[i] = sum / static_cast<float>(hi - lo + 1);
  }
  const std::size_t edge = std::max<std::size_t>(3, n / 20);
  auto median_of = [&](std::size_t from) {
    std::vector<float> w(f.begin() + static_cast<std::ptrdiff_t>(from), f.begin() + static_cast<std::ptrdiff_t>(from + edge));
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(edge / 2), w.end());
    return w[edge / 2];
  };
  const float start = std::fmax(median_of(0), 1e-3f), end = std::fmax(median_of(n - edge), 1e-3f);
  const std::size_t p = static_cast<std::size_t>(std::max_element(trend.begin(), trend.end()) - trend.begin());
  const float peak = trend[p];
  s.rise = peak / start;
  s.fall = peak / end;
  // Once: the trend's total variation is no more than one climb from the start and one descent
  // to the end (two humps give about 1.2 times that, the fireball of the real clip 0.66). Broad:
  // the trend stays above half-way from the higher end to the peak over 3 tenths of the points
  // or more (a satellite's flare is a brief spike on a steady light).
  const float base = std::fmax(start, end), half = base + 0.5f * (peak - base);
  float tv = 0;
  std::size_t above = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) tv += std::fabs(trend[i] - trend[i - 1]);
    above += trend[i] >= half ? 1 : 0;
  }
  const float climb = (peak - start) + (peak - end);
  s.one_hump = s.rise >= 2.0f && s.fall >= 2.0f && tv <= climb && 10 * above >= 3 * n;
  s.rises = s.rise >= 2.0f && tv <= climb;
  s.falls = s.fall >= 2.0f && tv <= climb;
  float mean = 0;
  for (float v : f) mean += v;
  mean /= static_cast<float>(n);
  float total = 0, scatter = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += (f[i] - mean) * (f[i] - mean);
    scatter += (f[i] - trend[i]) * (f[i] - trend[i]);
  }
  s.smooth = total > 0.0f && scatter <= 0.5f * total;
  return s;
}

bool steady_motion(std::span<const std::array<float, 4>> pts) {
  const std::size_t n = pts.size();
  if (n < 6) return false;
  const float cx = pts[n - 1][1] - pts[0][1], cy = pts[n - 1][2] - pts[0][2];
  const float chord = std::sqrt(cx * cx + cy * cy);
  if (!(chord > 0.0f)) return false;
  const float ux = cx / chord, uy = cy / chord;
  const std::size_t third = n / 3;
  auto speed = [&](std::size_t a, std::size_t b) {  // along the chord, px per ms
    const float dt = pts[b][0] - pts[a][0];
    const float along = (pts[b][1] - pts[a][1]) * ux + (pts[b][2] - pts[a][2]) * uy;
    return dt > 0.0f ? along / dt : 0.0f;
  };
  const float v1 = speed(0, third), v2 = speed(n - 1 - third, n - 1);
  return v1 > 0.0f && v2 > 0.0f && std::fmin(v1, v2) >= 0.6f * std::fmax(v1, v2);
}

std::pair<std::string, EventKind> class_decision(const TrackMeasures& m) {
  if (m.displacement < 12.0f) return {"fixe", EventKind::fixed};
  if (m.periodic) return {"avion", EventKind::aircraft};
  // A meteor is judged in the sky: most run 5 to 50 degrees a second for under 2 s, a slow
  // fireball 1 to 5 for up to about 10 s with a light that rises and falls once. Satellites run
  // 0.2 to 1.5 (3 at most, low and overhead). An accelerated clip bounds the sky rate only.
  if (m.clock_known && m.straightness >= 0.98f) {
    if (m.deg_per_s >= 5.0f && m.duration_s <= 3.0f) return {"meteore", EventKind::fast_meteor};
    if (m.deg_per_s > 1.5f && m.duration_s <= 10.0f) {
      // A fireball the clip or the frame cut shows only the part of its hump it was seen for.
      if (m.light.one_hump || (m.cut_end && m.light.rises) || (m.cut_start && m.light.falls))
        return {"meteore", EventKind::slow_fireball};
      // A bright fireball flares and breaks up: no satellite or aircraft runs so fast on so
      // unsteady a light.
      if (m.deg_per_s >= 5.0f && m.flux_cv >= 0.4f) return {"meteore", EventKind::slow_fireball};
      // A faint meteor shows only the top of its light, as noisy as it is faint; but it
      // appeared and vanished in place within seconds, where a satellite this fast comes in
      // across the frame and stays for longer.
      if (m.seen_whole && m.duration_s <= 3.0f) return {"meteore", EventKind::slow_fireball};
    }
  }
  if (m.straightness > 0.995f) {
    if (m.flux_cv < 0.4f && !m.light_varies) return {"satellite", EventKind::steady_satellite};
    // A light that varies smoothly on a steady motion at a satellite's rate: tumbling, or
    // entering the Earth's shadow.
    if (m.flux_cv < 0.4f || (m.steady_motion && m.light.smooth && m.deg_per_s <= 3.0f))
      return {"satellite", EventKind::varying_satellite};
  }
  if (m.straightness < 0.97f) return {"proche", EventKind::near};
  return {"a_revoir", EventKind::unusual};
}

std::vector<std::array<float, 4>> thin_points(std::span<const std::array<float, 4>> pts) {
  const std::size_t s = std::max<std::size_t>(1, pts.size() / 600);
  std::vector<std::array<float, 4>> kept;
  kept.reserve(pts.empty() ? 0 : (pts.size() - 1) / s + 1);
  for (std::size_t i = 0; i < pts.size(); i += s) kept.push_back(pts[i]);
  return kept;
}

std::pair<bool, bool> track_cuts(std::span<const std::array<float, 4>> p, float t_first_ms, float t_last_ms, float fps,
                                 std::size_t width, std::size_t height) {
  if (p.empty() || !(fps > 0.0f)) return {false, false};
  const float near_t = static_cast<float>(kRetireMisses) * 1000.0f / fps;
  const float near_px = std::fmax(16.0f, 0.02f * static_cast<float>(width));
  auto at_edge = [&](const std::array<float, 4>& q) {
    return q[1] < near_px || q[2] < near_px || q[1] > static_cast<float>(width) - 1.0f - near_px ||
           q[2] > static_cast<float>(height) - 1.0f - near_px;
  };
  return {p.front()[0] - t_first_ms <= near_t || at_edge(p.front()), t_last_ms - p.back()[0] <= near_t || at_edge(p.back())};
}

namespace {
// A track's event, the cuts of its track and whether it was seen whole given.
VideoEvent classify_measured(const Track& track, std::size_t width, float fov_deg, float fps, const TimeScale& scale,
                             bool cut_start, bool cut_end, bool seen_whole);
}  // namespace

VideoEvent classify_track(const Track& track, const VideoSession& session, float fps, const TimeScale& scale) {
  const auto [cut_start, cut_end] =
      track_cuts(track.points, session.t_first_ms, session.t_last_ms, fps, session.width, session.height);
  return classify_measured(track, session.width, session.fov_deg, fps, scale, cut_start, cut_end, !cut_start && !cut_end);
}

VideoEvent classify_track(const Track& track, std::size_t width, float fov_deg, float fps, const TimeScale& scale) {
  return classify_track(track, width, fov_deg, fps, scale, false, false);
}

VideoEvent classify_track(const Track& track, std::size_t width, float fov_deg, float fps, const TimeScale& scale,
                          bool cut_start, bool cut_end) {
  return classify_measured(track, width, fov_deg, fps, scale, cut_start, cut_end, false);
}

namespace {

VideoEvent classify_measured(const Track& track, std::size_t width, float fov_deg, float fps, const TimeScale& scale,
                             bool cut_start, bool cut_end, bool seen_whole) {
  const auto& p = track.points;
  VideoEvent e;
  e.id = track.id;
  e.n_points = p.size();
  if (p.empty()) return e;  // a finished track always has points
  const std::size_t n = p.size();
  const float nf = static_cast<float>(n);
  // 1. Timing.
  e.start_ms = p.front()[0];
  e.end_ms = p.back()[0];
  float d = (e.end_ms - e.start_ms) / 1000.0f;
  if (std::isnan(d) || d < 0.001f) d = 0.001f;
  e.duration_s = d;
  // 2. Motion.
  const float ex = p.back()[1] - p.front()[1], ey = p.back()[2] - p.front()[2];
  e.displacement_px = std::sqrt(ex * ex + ey * ey);
  float path = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const float sx = p[i][1] - p[i - 1][1], sy = p[i][2] - p[i - 1][2];
    path += std::sqrt(sx * sx + sy * sy);
  }
  e.path_px = path;
  e.speed_px_s = e.displacement_px / d;
  e.deg_per_s_estimate = fov_deg * e.speed_px_s / static_cast<float>(width);
  e.straightness = track_straightness(p);
  // 3. Flux.
  float fsum = 0;
  for (const auto& q : p) fsum += q[3];
  e.flux_mean = fsum / nf;
  if (e.flux_mean > 0.001f) {
    float ss = 0;
    for (const auto& q : p) ss += (q[3] - e.flux_mean) * (q[3] - e.flux_mean);
    e.flux_cv = std::sqrt(ss / nf) / e.flux_mean;
  }
  // 4. Blink and flux signature (all points).
  e.blink = blink_search(p, d, e.flux_cv, fps);
  std::vector<float> times(n), fluxes(n);
  for (std::size_t i = 0; i < n; ++i) times[i] = p[i][0], fluxes[i] = p[i][3];
  e.flux_signature = lightcurve::flux_signature(times, fluxes);
  // One story per event: a period of under 2 s that the blink search does not confirm is no
  // flashing light (a sharp dot sampled on the pixel grid flickers with the frames), and beside
  // a blink the card tells no other period.
  const bool sig_periodic = e.flux_signature.shape == lightcurve::Shape::periodic;
  const bool other_period = std::fabs(e.flux_signature.period_s * e.blink.freq_hz - 1.0) > 0.25;
  if (sig_periodic && (e.blink.periodic ? other_period : e.flux_signature.period_s < 2.0)) {
    e.flux_signature.shape = lightcurve::Shape::irregular;
    e.flux_signature.period_s = 0;
    e.flux_signature.n_periods_seen = 0;
  }
  // 5. Class, in sky time.
  TrackMeasures m;
  m.displacement = e.displacement_px;
  m.speed = e.speed_px_s;
  m.straightness = e.straightness;
  m.flux_cv = e.flux_cv;
  m.periodic = e.blink.periodic;
  m.freq_hz = e.blink.freq_hz;
  const float k = scale.factor > 0.0f ? scale.factor : 1.0f;
  m.duration_s = d * k;
  m.deg_per_s = e.deg_per_s_estimate / k;
  m.clock_known = !scale.accelerated;
  m.light = light_shape(p);
  m.cut_start = cut_start;
  m.cut_end = cut_end;
  m.seen_whole = seen_whole;
  m.steady_motion = steady_motion(p);
  m.light_varies = e.flux_signature.shape == lightcurve::Shape::irregular ||
                   e.flux_signature.shape == lightcurve::Shape::periodic;
  auto [cls, kind] = class_decision(m);
  e.cls = std::move(cls);
  e.kind = kind;
  // 6. Points.
  e.points = thin_points(p);
  return e;
}

}  // namespace

}  // namespace video
