// The end-of-video verdict of the shadow watch: extinctions (runs of at least two dark entries
// per star), the broad-veil and disparate-duration filters, and a least-squares front
// x = mx + vx * tau, y = my + vy * tau through the extinctions' star positions and mid times.
#include <algorithm>
#include <cmath>

#include "shadowmath/shadowmath.hpp"

namespace shadowmath {

namespace {

// One dark run of one star. `star` indexes the watch's `stars`, which is how the fit finds a
// position; a star that goes dark twice yields two entries, so E counts runs, not stars.
struct Extinction {
  std::size_t star;
  double t_mid_ms;
  double duration_s;
};

bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Walks each star's whole history in turn, so the result is grouped by star and in time order only
// within one star. That is why the report scans all mid times for the first and last.
std::vector<Extinction> extinctions(const ShadowWatch& w) {
  std::vector<Extinction> out;
  const auto& hist = w.history;
  for (std::size_t s = 0; s < w.stars.size(); ++s) {
    std::size_t i = 0;
    while (i < hist.size()) {
      // A sample whose flag list is too short for this star counts as dark.
      if (s < hist[i].lit.size() && hist[i].lit[s]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j + 1 < hist.size() && !(s < hist[j + 1].lit.size() && hist[j + 1].lit[s])) ++j;
      // A lone dark entry is dropped. Dark entries at 1000, 1040 and 1080 ms give a mid time of
      // 1040 ms and a duration of 0.08 s; a run still open at the last entry counts too.
      if (j > i) {
        const double t0 = hist[i].t_ms, t1 = hist[j].t_ms;
        out.push_back({s, (t0 + t1) * 0.5, (t1 - t0) / 1000.0});
      }
      i = j + 1;
    }
  }
  return out;
}

}  // namespace

ShadowReport shadow_report(const ShadowWatch& w) {
  const std::size_t S = w.stars.size(), H = w.history.size();
  ShadowReport r;
  if (S < 6) return r;  // too_few_stars
  if (H < 10) {
    r.outcome = ShadowOutcome::too_short;
    return r;
  }
  r.n_stars_watched = S;

  const auto ext = extinctions(w);
  const std::size_t E = ext.size();
  r.n_extinctions = E;
  if (E < 3) {
    r.outcome = ShadowOutcome::no_sequence;
    return r;
  }

  std::size_t K = 0;
  for (const WatchSample& e : w.history) {
    std::size_t dark = 0;
    for (std::size_t s = 0; s < S; ++s) dark += !(s < e.lit.size() && e.lit[s]);
    K = std::max(K, dark);
  }
  r.max_simultaneous_dark = K;
  // The floor of 4 rules up to 11 stars: with 10 stars, 5 dark ones trip the filter; with 40 it
  // takes 15.
  if (static_cast<double>(K) > std::max(0.35 * static_cast<double>(S), 4.0)) {
    r.outcome = ShadowOutcome::broad_veil;
    return r;
  }

  std::vector<double> durations;
  durations.reserve(E);
  for (const auto& e : ext) durations.push_back(e.duration_s);
  std::sort(durations.begin(), durations.end(), nan_last_less);
  if (durations.back() > 5.0 * std::max(durations.front(), 0.05)) {
    r.outcome = ShadowOutcome::disparate;
    return r;
  }

  const double En = static_cast<double>(E);
  double tm = 0, mx = 0, my = 0;
  for (const auto& e : ext) {
    tm += e.t_mid_ms;
    mx += w.stars[e.star].x;
    my += w.stars[e.star].y;
  }
  tm /= En;
  mx /= En;
  my /= En;
  // Times and positions are centred on their means, so each slope is a plain quotient and the
  // means serve as intercepts. Mid times at -1, 0 and 1 s with x offsets of -20, 0 and 20 px give
  // 40 / 2 = 20 px/s.
  double Stt = 0, Sx = 0, Sy = 0;
  for (const auto& e : ext) {
    const double tau = (e.t_mid_ms - tm) / 1000.0;
    Stt += tau * tau;
    Sx += (w.stars[e.star].x - mx) * tau;
    Sy += (w.stars[e.star].y - my) * tau;
  }
  if (Stt < 1e-9) {
    r.outcome = ShadowOutcome::simultaneous;
    return r;
  }

  const double vx = Sx / Stt, vy = Sy / Stt;
  const double speed = std::sqrt(vx * vx + vy * vy);
  double sq = 0;
  for (const auto& e : ext) {
    const double tau = (e.t_mid_ms - tm) / 1000.0;
    const double ex = w.stars[e.star].x - (mx + vx * tau), ey = w.stars[e.star].y - (my + vy * tau);
    sq += ex * ex + ey * ey;
  }
  const double resid = std::sqrt(sq / En);
  const double D = durations[E / 2];
  r.speed_px_s = speed;
  r.front_resid_px = resid;
  // Stands unless both tests below pass; speed and residual are kept either way.
  r.outcome = ShadowOutcome::no_front;
  if (speed >= 1.0) {
    // A median of 0.2 s at 50 px/s gives a width of 10 px and allows a residual of 20 px; the
    // tolerance never falls under 8 px.
    const double width = std::max(D * speed, 2.0);
    if (resid <= std::max(2.0 * width, 8.0)) {
      double t_start = ext.front().t_mid_ms, t_end = t_start;
      for (const auto& e : ext) {
        t_start = std::min(t_start, e.t_mid_ms);
        t_end = std::max(t_end, e.t_mid_ms);
      }
      r.outcome = ShadowOutcome::candidate;
      r.t_start_ms = t_start;
      r.t_end_ms = t_end;
      r.direction_deg = std::atan2(vy, vx) * 57.29577951308232;
      r.width_px_estimate = width;
      r.occultation_s_median = D;
    }
  }
  return r;
}

}  // namespace shadowmath
