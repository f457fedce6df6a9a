// Synthetic star-field generator: projects catalogue stars through a known camera.
#include "support/synth_field.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "astro/catalogue.hpp"

namespace hc_test {

namespace {
constexpr double kDeg = 0.017453292519943295;
using V = std::array<double, 3>;
V cross(const V& a, const V& b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
}  // namespace

SynthField make_synth_field(const SynthOptions& o) {
  const auto& cat = astro::star_catalogue();
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uni(0, 1);
  const double W = o.width, H = o.height, cx = W / 2, cy = H / 2;
  const double a0 = o.ra_deg * kDeg, d0 = o.dec_deg * kDeg;
  const V axis{std::cos(d0) * std::cos(a0), std::cos(d0) * std::sin(a0), std::sin(d0)};
  const V east{-std::sin(a0), std::cos(a0), 0};
  const V north{-std::sin(d0) * std::cos(a0), -std::sin(d0) * std::sin(a0), std::cos(d0)};
  const double rho = o.roll_deg * kDeg;
  V up;
  for (int i = 0; i < 3; ++i) up[i] = std::cos(rho) * north[i] - std::sin(rho) * east[i];
  const V cy_axis{-up[0], -up[1], -up[2]};
  const V cx_axis = cross(cy_axis, axis);
  const double p = o.parity;
  SynthField out;
  out.f_px = o.fisheye ? (W / 2) / (o.fov_deg / 2 * kDeg) : (W / 2) / std::tan(o.fov_deg / 2 * kDeg);
  const double f = out.f_px, r0 = std::sqrt(cx * cx + cy * cy);
  // True solutions.
  for (int i = 0; i < 3; ++i) {
    out.fisheye.rot[i] = {cx_axis[i], cy_axis[i], axis[i]};
  }
  out.fisheye.f_px = f;
  out.fisheye.cx = cx;
  out.fisheye.cy = cy;
  out.fisheye.parity = static_cast<std::int8_t>(o.parity);
  out.wcs.crval = {o.ra_deg, o.dec_deg};
  out.wcs.crpix = {cx, cy};
  out.wcs.cd = {{{p * dot(cx_axis, east) / f, dot(cy_axis, east) / f}, {p * dot(cx_axis, north) / f, dot(cy_axis, north) / f}}};
  out.wcs.k1 = o.k1;
  out.wcs.r0 = r0;
  const auto& cd = out.wcs.cd;
  const double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
  out.rotation_deg = std::atan2(-cd[0][1] / det, -cd[0][0] / det) / kDeg;

  struct Raw {
    double x, y, flux;
    std::int64_t star;
    const char* cls;
  };
  std::vector<Raw> raw;
  for (std::uint32_t i = 0; i < cat.stars.size() && raw.size() < o.max_stars && !o.random_points; ++i) {
    const auto& s = cat.stars[i];
    if (s.mag > o.mag_limit) continue;
    const V sv{s.x, s.y, s.z};
    V c{dot(cx_axis, sv), dot(cy_axis, sv), dot(axis, sv)};
    c[0] *= p;
    double x, y;
    if (!o.fisheye) {
      if (c[2] <= 0.05) continue;
      double dx = f * c[0] / c[2], dy = f * c[1] / c[2];
      // Far outside the frame the distortion polynomial folds back; such stars are never seen.
      if (std::fabs(dx) > 0.75 * W || std::fabs(dy) > 0.75 * H) continue;
      const double g = 1 + o.k1 * (dx * dx + dy * dy) / (r0 * r0);
      x = cx + dx * g, y = cy + dy * g;
    } else {
      const double th = std::acos(std::clamp(c[2], -1.0, 1.0));
      const double rr = std::hypot(c[0], c[1]);
      if (th > o.fov_deg / 2 * kDeg * std::sqrt(1 + (H / W) * (H / W)) + 0.01) continue;
      x = rr < 1e-12 ? cx : cx + f * th * c[0] / rr;
      y = rr < 1e-12 ? cy : cy + f * th * c[1] / rr;
    }
    if (x < 0 || x >= W || y < 0 || y >= H) continue;
    if (uni(rng) < o.drop_fraction) continue;
    const double flux = 1000.0 * std::pow(10.0, -0.4 * (double(s.mag) - 1.0)) * std::exp(o.flux_scatter * gauss(rng));
    raw.push_back({x + o.pos_noise_px * gauss(rng), y + o.pos_noise_px * gauss(rng), flux, std::int64_t(i), "ponctuelle"});
  }
  const std::size_t n_points = o.random_points ? std::max<std::size_t>(o.max_stars, 8) : 0;
  for (std::size_t k = 0; k < o.spurious + n_points; ++k) {
    // Spurious detections sit near the detection limit (within a magnitude of the faintest
    // stars); random-point fields spread over the whole range of star brightness.
    const double m = o.random_points ? 1.0 + 5.5 * uni(rng) : o.mag_limit - 1.0 + 2.0 * uni(rng);
    const double flux = 1000.0 * std::pow(10.0, -0.4 * (m - 1.0));
    raw.push_back({uni(rng) * W, uni(rng) * H, flux, -1, "ponctuelle"});
  }
  for (std::size_t k = 0; k < o.hot_pixels; ++k) raw.push_back({std::floor(uni(rng) * W), std::floor(uni(rng) * H), 5e4, -1, "pixel_chaud"});
  std::shuffle(raw.begin(), raw.end(), rng);
  for (std::size_t k = 0; k < raw.size(); ++k) {
    solve::SourceIn s;
    s.x = raw[k].x;
    s.y = raw[k].y;
    s.flux = raw[k].flux;
    s.id = static_cast<std::uint32_t>(k + 1);
    s.class_key = raw[k].cls;
    out.sources.push_back(s);
    out.truth.push_back(raw[k].star);
  }
  return out;
}

std::vector<std::uint8_t> render_luma(const SynthField& f, std::uint32_t width, std::uint32_t height, double sigma_px,
                                      std::uint64_t seed) {
  std::vector<double> img(std::size_t(width) * height, 12.0);
  double fmax = 1;
  for (const auto& s : f.sources)
    if (s.class_key && *s.class_key == "ponctuelle") fmax = std::max(fmax, s.flux);
  for (const auto& s : f.sources) {
    if (!s.class_key || *s.class_key != "ponctuelle") continue;
    // Peak from 25 (faint) to 240 (brightest) on a logarithmic flux scale.
    const double peak = 25 + 215 * std::clamp(1 + std::log10(s.flux / fmax) / 3.0, 0.0, 1.0);
    const int r = int(std::ceil(4 * sigma_px));
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        const int x = int(std::floor(s.x)) + dx, y = int(std::floor(s.y)) + dy;
        if (x < 0 || y < 0 || x >= int(width) || y >= int(height)) continue;
        const double ex = x + 0.5 - s.x - 0.5, ey = y + 0.5 - s.y - 0.5;
        img[std::size_t(y) * width + x] += peak * std::exp(-(ex * ex + ey * ey) / (2 * sigma_px * sigma_px));
      }
  }
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0, 2.0);
  std::vector<std::uint8_t> out(img.size());
  for (std::size_t i = 0; i < img.size(); ++i) out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(img[i] + noise(rng)), 0L, 255L));
  return out;
}

}  // namespace hc_test
