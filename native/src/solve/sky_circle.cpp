// The illuminated sky disc of an all-sky frame, from its pixels: the frame in cells about 1/96
// of its long side, the cells split into sky and dark by their level (Otsu's threshold), and the
// disc that best separates them (fewest cells on the wrong side), searched over centres about
// the frame centre and every radius. Where the sensor crops the disc, its visible arc decides.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "solve/solver.hpp"

namespace solve {

namespace {

constexpr double kPi = 3.141592653589793;

struct Cells {
  std::vector<double> x, y, level;  // cell centres (pixels) and mean levels
  std::vector<char> sky;
};

// Otsu's threshold over a 256-bin histogram of the levels between their extremes.
double otsu(const std::vector<double>& v) {
  const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
  const double lo = *lo_it, hi = *hi_it;
  if (!(hi > lo)) return hi;
  std::array<double, 256> hist{};
  for (double x : v) hist[std::size_t(std::clamp(int((x - lo) / (hi - lo) * 255.0), 0, 255))] += 1;
  const double n = double(v.size());
  double sum = 0;
  for (int i = 0; i < 256; ++i) sum += i * hist[std::size_t(i)];
  double w0 = 0, s0 = 0, best = -1;
  int pick = 0;
  for (int i = 0; i < 256; ++i) {
    w0 += hist[std::size_t(i)], s0 += i * hist[std::size_t(i)];
    const double w1 = n - w0;
    if (w0 == 0 || w1 == 0) continue;
    const double m0 = s0 / w0, m1 = (sum - s0) / w1, between = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (between > best) best = between, pick = i;
  }
  return lo + (pick + 1) / 256.0 * (hi - lo);
}

// The disc of least misclassified cells about (cx, cy): its radius and the count.
std::pair<double, std::size_t> best_radius(const Cells& c, double cx, double cy) {
  std::vector<std::pair<double, char>> d(c.x.size());
  std::size_t sky_total = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = {std::hypot(c.x[i] - cx, c.y[i] - cy), c.sky[i]};
    sky_total += std::size_t(c.sky[i]);
  }
  std::sort(d.begin(), d.end());
  // Errors with the radius just past cell i: dark cells inside plus sky cells outside.
  std::size_t dark_in = 0, sky_in = 0, best = sky_total;
  double r = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    (d[i].second ? sky_in : dark_in) += 1;
    const std::size_t err = dark_in + (sky_total - sky_in);
    if (err < best && (i + 1 == d.size() || d[i + 1].first > d[i].first)) best = err, r = d[i].first;
  }
  return {r, best};
}

}  // namespace

std::optional<SkyCircle> find_sky_circle(std::span<const float> pixels, std::uint64_t width, std::uint64_t height) {
  if (width < 64 || height < 64 || pixels.size() != width * height) return std::nullopt;
  const std::uint64_t side = std::max<std::uint64_t>(1, (std::max(width, height) + 95) / 96);
  const std::uint64_t nx = width / side, ny = height / side;
  Cells c;
  for (std::uint64_t j = 0; j < ny; ++j)
    for (std::uint64_t i = 0; i < nx; ++i) {
      double s = 0;
      std::size_t n = 0;
      for (std::uint64_t y = j * side; y < (j + 1) * side; ++y)
        for (std::uint64_t x = i * side; x < (i + 1) * side; ++x) {
          const float v = pixels[y * width + x];
          if (std::isfinite(v)) s += v, ++n;
        }
      if (n == 0) continue;
      c.x.push_back((double(i) + 0.5) * double(side));
      c.y.push_back((double(j) + 0.5) * double(side));
      c.level.push_back(s / double(n));
    }
  if (c.level.size() < 256) return std::nullopt;
  const double t = otsu(c.level);
  c.sky.resize(c.level.size());
  double in_sum = 0, out_sum = 0;
  std::size_t n_sky = 0;
  for (std::size_t i = 0; i < c.level.size(); ++i) {
    c.sky[i] = c.level[i] > t;
    (c.sky[i] ? in_sum : out_sum) += c.level[i];
    n_sky += std::size_t(c.sky[i]);
  }
  const std::size_t n = c.level.size();
  if (n_sky == 0 || n_sky == n) return std::nullopt;
  // Centres within a fifth of the frame of its centre, coarse then fine.
  const double W = double(width), H = double(height);
  double bx = W / 2, by = H / 2, br = 0;
  std::size_t berr = n + 1;
  auto scan = [&](double x0, double y0, double step, int reach) {
    for (int a = -reach; a <= reach; ++a)
      for (int b = -reach; b <= reach; ++b) {
        const double x = x0 + a * step * W, y = y0 + b * step * H;
        const auto [r, err] = best_radius(c, x, y);
        if (err < berr) berr = err, bx = x, by = y, br = r;
      }
  };
  scan(W / 2, H / 2, 0.025, 8);
  scan(bx, by, 0.005, 4);
  // A disc, not a horizon: few cells on the wrong side, a tenth of the frame or more outside it,
  // a quarter of its circumference or more inside the frame, and clearly darker outside (the
  // sky's level above the dark's by at least its own distance from the threshold).
  std::size_t outside = 0;
  for (std::size_t i = 0; i < n; ++i) outside += std::hypot(c.x[i] - bx, c.y[i] - by) > br;
  int arc = 0;
  for (int k = 0; k < 360; ++k) {
    const double x = bx + br * std::cos(k * kPi / 180), y = by + br * std::sin(k * kPi / 180);
    arc += x >= 0 && x < W && y >= 0 && y < H;
  }
  const double mean_sky = in_sum / double(n_sky), mean_dark = out_sum / double(n - n_sky);
  if (!(double(berr) <= 0.08 * double(n) && double(outside) >= 0.1 * double(n) && arc >= 90 &&
        mean_sky - t >= 0 && t - mean_dark >= 0 && mean_sky - mean_dark > 0 && br > 0.25 * std::min(W, H)))
    return std::nullopt;
  return SkyCircle{bx, by, br};
}

}  // namespace solve
