// The frame side of the shadow watch: calibration sum over the first 24 frames, the choice of
// at most 60 isolated peaks of the mean image, then one lit/dark flag per star and frame.
#include <algorithm>
#include <cmath>

#include "shadowmath/shadowmath.hpp"

namespace shadowmath {

namespace {

bool nan_last_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

struct Candidate {
  std::size_t x, y;
  double flux;
};

// Estimates background and noise from every seventh pixel, keeps local maxima well above them,
// then picks greedily from the brightest down. The flux measured here on the mean image becomes
// the star's reference for every later lit test.
std::vector<WatchedStar> choose_stars(const std::vector<float>& mean, std::size_t w, std::size_t h) {
  std::vector<float> samples;
  samples.reserve(mean.size() / 7 + 1);
  for (std::size_t i = 0; i < mean.size(); i += 7) samples.push_back(mean[i]);
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end(), nan_last_less);
  const float g = samples[samples.size() / 2];
  const auto hi = static_cast<std::size_t>(0.84 * static_cast<double>(samples.size()));
  const float hq = samples[std::min(hi, samples.size() - 1)];
  // The spread is the 84% quantile less the median, about one standard deviation for Gaussian
  // noise. The floor matters on a flat image: with both at 10, sigma is 0.5 and the level 12.5
  // instead of 10.
  const float sigma = std::max(hq - g, 0.5f);
  const float level = g + 5.0f * sigma;

  std::vector<Candidate> cands;
  // The margin of 4 keeps the whole aperture ring inside the image. Adding to y rather than
  // subtracting from h avoids unsigned wrap-around on tiny images.
  for (std::size_t y = 4; y + 4 < h; ++y) {
    for (std::size_t x = 4; x + 4 < w; ++x) {
      const float v = mean[y * w + x];
      if (!(v >= level)) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          // Only a strictly brighter neighbour disqualifies, so equal adjacent pixels can all
          // pass; the isolation test below then keeps just one of them.
          if (v < mean[(y + dy) * w + (x + dx)]) {
            peak = false;
            break;
          }
        }
      if (!peak) continue;
      const double f = star_aperture_flux(std::span<const float>(mean), w, h, double(x), double(y));
      if (f > 6.0 * static_cast<double>(sigma)) cands.push_back({x, y, f});
    }
  }
  // Brightest first; NaN last keeps the comparison a strict weak order.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (std::isnan(a.flux)) return false;
    if (std::isnan(b.flux)) return true;
    // Equal fluxes stay in row order, as the sort is stable.
    return a.flux > b.flux;
  });

  std::vector<WatchedStar> kept;
  for (const Candidate& c : cands) {
    if (kept.size() >= 60) break;
    bool isolated = true;
    for (const WatchedStar& s : kept) {
      // Only stars already kept can block a candidate, and a distance of exactly 6 px still
      // blocks.
      if (std::hypot(double(c.x) - s.x, double(c.y) - s.y) <= 6.0) {
        isolated = false;
        break;
      }
    }
    if (isolated) kept.push_back({double(c.x), double(c.y), c.flux});
  }
  return kept;
}

}  // namespace

ShadowWatch ShadowWatch::create(std::size_t width, std::size_t height) {
  ShadowWatch w;
  w.sum.assign(width * height, 0.0f);
  w.width = width;
  w.height = height;
  return w;
}

void ShadowWatch::push_frame(std::span<const std::uint8_t> frame, double t_ms) {
  if (frames_seen < calib_frames) {
    const std::size_t n = std::min(frame.size(), sum.size());
    for (std::size_t i = 0; i < n; ++i) sum[i] += static_cast<float>(frame[i]);
    // The pre-increment makes the choice run once, on the last calibration frame; after that the
    // sum is no longer touched.
    if (++frames_seen == calib_frames) {
      std::vector<float> mean(sum.size());
      const float div = static_cast<float>(calib_frames);
      for (std::size_t i = 0; i < sum.size(); ++i) mean[i] = sum[i] / div;
      stars = choose_stars(mean, width, height);
    }
    return;
  }
  if (stars.empty() || frame.size() < width * height) return;
  WatchSample s;
  s.t_ms = t_ms;
  s.lit.reserve(stars.size());
  // Flags follow the order of `stars`, which the report relies on to index them. A reference flux
  // of 1000 needs more than 450 to count as lit.
  for (const WatchedStar& st : stars)
    s.lit.push_back(star_aperture_flux(frame, width, height, st.x, st.y) > 0.45 * st.ref_flux);
  history.push_back(std::move(s));
}

}  // namespace shadowmath
