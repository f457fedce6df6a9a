// The flux signature: resampling on a regular clock, detrending by a 1.5 s moving median, the
// variability of what is left, and the period of its autocorrelation. 64-bit arithmetic
// throughout, except the duration and the step, formed in 32 bits and then widened.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lightcurve/lag_products.hpp"
#include "lightcurve/lightcurve.hpp"
#include "lightcurve/lag_products.hpp"
#include "platform/numbers.hpp"

namespace lightcurve {

namespace {

FluxSignature not_analyzed(const char* reason) {
  FluxSignature s;
  s.reason = reason;
  return s;
}

// Ascending with every NaN after every number: a total order, so the middle element is the same
// whatever the selection does with the NaNs.
bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

bool local_max(std::span<const double> acf, std::size_t l) { return acf[l] >= acf[l - 1] && acf[l] >= acf[l + 1]; }

}  // namespace

Peak retained_peak(std::span<const double> acf) {
  const std::size_t L = acf.size();
  // The first dip: the first lag whose value is not above 0 (lag 1 when there is none).
  std::size_t z = 1;
  for (std::size_t l = 0; l < L; ++l)
    if (acf[l] <= 0) {
      z = l;
      break;
    }
  const std::size_t s = std::max<std::size_t>(z, 1);
  Peak p;
  if (L < 2 || s >= L - 1) return p;
  for (std::size_t l = s; l + 1 < L; ++l)
    if (acf[l] > p.value && local_max(acf, l)) p = {l, acf[l]};
  if (p.lag == 0) return p;
  for (std::size_t l = s; l < p.lag; ++l)
    if (local_max(acf, l) && acf[l] >= 0.55 * p.value) return {l, acf[l]};
  return p;
}

bool is_period(const Peak& p, double dt, double D) {
  const double T = static_cast<double>(p.lag) * dt;
  return p.lag != 0 && T >= 2.0 * dt && p.value >= 0.35 && 2.0 * T <= D;
}

FluxSignature flux_signature(std::span<const float> times, std::span<const float> fluxes) {
  const std::size_t n = std::min(times.size(), fluxes.size());
  // 1, 2. Count and duration.
  if (n < 20) return not_analyzed(kTooFewText);
  const float d32 = (times[n - 1] - times[0]) / 1000.0f;
  if (d32 < 4.0f) return not_analyzed(kTooShortText);
  // 3. The upper median of the strictly positive steps, over the whole times list.
  std::vector<float> steps;
  steps.reserve(times.size());
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    const float step = times[i + 1] - times[i];
    if (step > 0) steps.push_back(step);
  }
  if (steps.empty()) return not_analyzed(kDegenerateText);
  auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), mid, steps.end());
  const float dt32 = std::fmax(*mid / 1000.0f, 0.02f);
  // A duration that is not finite, or times that repeat so much that fewer than 6 samples
  // remain, leave nothing to detrend: the clock of the track is unusable.
  if (!std::isfinite(d32)) return not_analyzed(kDegenerateText);
  const double D = d32, dt = dt32;
  const std::size_t m = std::min<std::size_t>(hc::saturate_cast<std::uint32_t>(std::floor(D / dt)) + std::size_t{1}, 4096);
  if (m < 6) return not_analyzed(kDegenerateText);

  // 4. Linear interpolation on the regular clock, the cursor moving forward only.
  std::vector<double> r(m);
  const double t0 = times[0];
  std::size_t k = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double T = static_cast<double>(i) * dt * 1000.0 + t0;
    while (k < n - 1 && static_cast<double>(times[k + 1]) < T) ++k;
    const std::size_t j = std::min(k + 1, n - 1);
    const double tk = times[k], tj = times[j];
    if (tj <= tk) {
      r[i] = fluxes[k];
    } else {
      const double f = std::fmin(std::fmax((T - tk) / (tj - tk), 0.0), 1.0);
      r[i] = static_cast<double>(fluxes[j]) * f + static_cast<double>(fluxes[k]) * (1.0 - f);
    }
  }

  // 5. Detrending by the moving median of W samples.
  const std::size_t W = std::clamp<std::size_t>(hc::saturate_cast<std::uint32_t>(std::floor(1.5 / dt)), 3, m / 2);
  const std::vector<double> med = moving_median(std::span<const double>(r), W / 2, nan_last_less);
  std::vector<double> det(m);
  for (std::size_t i = 0; i < m; ++i) det[i] = r[i] / std::fmax(med[i], 0.000001) - 1.0;

  // 6, 7. Variability.
  double V = 0;
  for (double v : det) V += v * v;
  V /= static_cast<double>(m);
  FluxSignature sig;
  sig.variability_pct = std::sqrt(V) * 100.0;
  if (sig.variability_pct < 6.0) {
    sig.shape = Shape::steady;
    return sig;
  }

  // 8. Autocorrelation over L lags.
  const std::size_t L = std::min<std::size_t>(hc::saturate_cast<std::uint32_t>(std::floor(25.0 / dt)), m / 2);
  const double Vf = std::fmax(V, 1e-12);
  std::vector<double> acf(L);
  if (L > 0)
    lightcurve::lag_products(std::span<const double>(det.data(), m), 0, L - 1,
                           [&](std::size_t l, double sum) { acf[l] = sum / (static_cast<double>(m - l) * Vf); });

  // 9 to 12. The retained peak and the decision.
  const Peak p = retained_peak(acf);
  const double T = static_cast<double>(p.lag) * dt;
  sig.acf_peak = p.value;
  if (is_period(p, dt, D)) {
    sig.shape = Shape::periodic;
    sig.period_s = T;
    sig.n_periods_seen = D / T;
  } else {
    sig.shape = Shape::irregular;
  }
  return sig;
}

}  // namespace lightcurve
