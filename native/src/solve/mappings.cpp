// Pixel-to-sky and sky-to-pixel mappings of the tangent-plane and fisheye solutions.
// Angles in degrees at the interface; cd in radians per pixel.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "solve/records.hpp"

namespace solve {

namespace {
using astro::kDeg;
double reduce360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

// The first radius u (in units of r0) where d/du [u (1 + k1 u^2 + k2 u^4)] = 1 + 3 k1 u^2 +
// 5 k2 u^4 reaches 0, infinite when it stays positive.
double fold_u(double k1, double k2) {
  if (k2 == 0) return k1 < 0 ? std::sqrt(-1.0 / (3.0 * k1)) : INFINITY;
  const double disc = 9.0 * k1 * k1 - 20.0 * k2;
  if (k2 > 0 && (k1 >= 0 || disc < 0)) return INFINITY;
  // Smallest positive root q of 5 k2 q^2 + 3 k1 q + 1 (for k2 < 0 one root is positive).
  const double s = std::sqrt(std::max(disc, 0.0));
  const double q1 = (-3.0 * k1 - s) / (10.0 * k2), q2 = (-3.0 * k1 + s) / (10.0 * k2);
  double q = INFINITY;
  for (double c : {q1, q2})
    if (c > 0 && c < q) q = c;
  return std::sqrt(q);
}
}  // namespace

double wcs_fold_u(const WcsLite& w) { return w.k1 != 0 || w.k2 != 0 ? fold_u(w.k1, w.k2) : INFINITY; }

double wcs_fold_reach(const WcsLite& w) {
  const double u = wcs_fold_u(w);
  if (!std::isfinite(u)) return INFINITY;
  const double q = u * u;
  return u * (1 + w.k1 * q + w.k2 * q * q);
}

double undistorted_radius(const WcsLite& w, double rho, int steps, double flat, double tol) {
  double u = rho;
  for (int i = 0; i < steps; ++i) {
    const double q = u * u;
    const double deriv = 1.0 + 3.0 * w.k1 * q + 5.0 * w.k2 * q * q;
    if (std::fabs(deriv) < flat) break;
    const double step = (u * (1.0 + w.k1 * q + w.k2 * q * q) - rho) / deriv;
    u -= step;
    if (std::fabs(step) < tol) break;
  }
  return u;
}

RaDec wcs_pixel_to_radec(const WcsLite& w, double x, double y) {
  double dx = x - w.crpix[0], dy = y - w.crpix[1];
  // Remove the radial distortion: solve k1 u^3 + u - rho = 0 (radii in units of r0) by at
  // most four Newton steps from the observed radius. A NaN k1 counts as present. With k2 the
  // equation gains k2 u^5 and the steps go on until they converge: a lens strong enough to need
  // k2 moves the corners too far for four.
  if (w.k2 != 0) {
    const double rho = std::sqrt(dx * dx + dy * dy) / w.r0;
    if (rho > 1e-12) {
      const double u = undistorted_radius(w, rho, 40, 1e-9, 1e-14);
      dx *= u / rho;
      dy *= u / rho;
    }
  } else if (w.k1 != 0) {
    const double rho = std::sqrt(dx * dx + dy * dy) / w.r0;
    if (rho > 1e-12) {
      double u = rho;
      for (int i = 0; i < 4; ++i) {
        const double deriv = 3.0 * w.k1 * u * u + 1.0;
        if (std::fabs(deriv) < 1e-9) break;
        u -= (w.k1 * u * u * u + u - rho) / deriv;
      }
      dx *= u / rho;
      dy *= u / rho;
    }
  }
  const double xi = w.cd[0][0] * dx + w.cd[0][1] * dy;
  const double eta = w.cd[1][0] * dx + w.cd[1][1] * dy;
  const double r = std::sqrt(xi * xi + eta * eta);
  if (r < 1e-15) return RaDec{w.crval[0], w.crval[1]};
  const double d0 = w.crval[1] * kDeg;
  const double c = std::atan(r);
  const double sin_dec = std::clamp(eta * std::sin(c) * std::cos(d0) / r + std::sin(d0) * std::cos(c), -1.0, 1.0);
  const double ra = w.crval[0] + std::atan2(xi * std::sin(c), r * std::cos(d0) * std::cos(c) - eta * std::sin(d0) * std::sin(c)) / kDeg;
  return RaDec{reduce360(ra), std::asin(sin_dec) / kDeg};
}

double fisheye_theta(double r_px, double f_px, double k) {
  double t = r_px / f_px;
  if (k == 0) return t;
  for (int i = 0; i < 40; ++i) {
    const double deriv = 1.0 + 3.0 * k * t * t;
    if (std::fabs(deriv) < 1e-9) break;
    const double step = (t * (1.0 + k * t * t) - r_px / f_px) / deriv;
    t -= step;
    if (std::fabs(step) < 1e-15) break;
  }
  return t;
}

std::array<double, 2> fisheye_offset(double f_px, double k, const std::array<double, 8>& a, double theta, double c,
                                     double s) {
  const double t3 = theta * theta * theta;
  const double out = f_px * (theta * (1 + k * theta * theta) + theta * (a[0] * c + a[1] * s) + t3 * (a[2] * c + a[3] * s));
  const double across = f_px * (theta * (a[4] * c + a[5] * s) + t3 * (a[6] * c + a[7] * s));
  return {out * c - across * s, out * s + across * c};
}

std::array<double, 2> fisheye_direction(double f_px, double k, const std::array<double, 8>& a, double ox, double oy) {
  auto symmetric = [&](double x, double y) -> std::array<double, 2> {
    const double r = std::hypot(x, y);
    if (r < 1e-12) return {0, 0};
    const double th = fisheye_theta(r, f_px, k);
    return {th * x / r, th * y / r};
  };
  std::array<double, 2> w = symmetric(ox, oy);
  if (std::all_of(a.begin(), a.end(), [](double v) { return v == 0; })) return w;
  for (int i = 0; i < 60; ++i) {
    const double th = std::hypot(w[0], w[1]);
    const double c = th > 1e-15 ? w[0] / th : 1, s = th > 1e-15 ? w[1] / th : 0;
    const auto got = fisheye_offset(f_px, k, a, th, c, s);
    const auto sym = fisheye_offset(f_px, k, {}, th, c, s);
    // The offset the symmetric law must give: the target less the asymmetric part here.
    const auto next = symmetric(ox - (got[0] - sym[0]), oy - (got[1] - sym[1]));
    const double step = std::hypot(next[0] - w[0], next[1] - w[1]);
    w = next;
    if (step < 1e-14) break;
  }
  return w;
}

RaDec fisheye_pixel_to_radec(const FisheyeLite& f, double x, double y) {
  const double dx = (x - f.cx) * static_cast<double>(f.parity);
  const double dy = y - f.cy;
  const double r = std::sqrt(dx * dx + dy * dy);
  double c[3] = {0.0, 0.0, 1.0};
  if (std::any_of(f.asym.begin(), f.asym.end(), [](double v) { return v != 0; })) {
    const auto w = fisheye_direction(f.f_px, f.k, f.asym, dx, dy);
    const double theta = std::hypot(w[0], w[1]);
    if (!(theta < 1e-12)) {
      c[0] = std::sin(theta) * w[0] / theta;
      c[1] = std::sin(theta) * w[1] / theta;
      c[2] = std::cos(theta);
    }
  } else if (!(r < 1e-9)) {
    const double theta = fisheye_theta(r, f.f_px, f.k);
    c[0] = std::sin(theta) * dx / r;
    c[1] = std::sin(theta) * dy / r;
    c[2] = std::cos(theta);
  }
  double s[3];
  for (int i = 0; i < 3; ++i) s[i] = f.rot[i][0] * c[0] + f.rot[i][1] * c[1] + f.rot[i][2] * c[2];
  return RaDec{reduce360(std::atan2(s[1], s[0]) / kDeg), std::asin(std::clamp(s[2], -1.0, 1.0)) / kDeg};
}

std::optional<PixelXY> wcs_radec_to_pixel(const WcsLite& w, double ra_deg, double dec_deg) {
  const double d0 = w.crval[1] * kDeg, dec = dec_deg * kDeg;
  const double delta = (ra_deg - w.crval[0]) * kDeg;
  const double cos_g = std::sin(d0) * std::sin(dec) + std::cos(d0) * std::cos(dec) * std::cos(delta);
  if (cos_g <= 1e-9) return std::nullopt;  // about 90 degrees or more from the tangent point
  const double c11 = w.cd[0][0], c12 = w.cd[0][1], c21 = w.cd[1][0], c22 = w.cd[1][1];
  const double det = c11 * c22 - c21 * c12;
  if (std::fabs(det) < 1e-18) return std::nullopt;
  const double xi = std::cos(dec) * std::sin(delta) / cos_g;
  const double eta = (std::sin(dec) * std::cos(d0) - std::cos(dec) * std::sin(d0) * std::cos(delta)) / cos_g;
  double dx = (c22 * xi - c12 * eta) / det;
  double dy = (c11 * eta - c21 * xi) / det;
  if (w.k1 != 0 || w.k2 != 0) {  // forward distortion, no iteration
    const double q = (dx * dx + dy * dy) / (w.r0 * w.r0);
    // Past the radius where a barrel folds back, a point would land mirrored towards the centre,
    // far from where the lens puts it: it has no place on the frame.
    const double fold = wcs_fold_u(w);
    if (q >= fold * fold) return std::nullopt;
    const double f = 1.0 + w.k1 * q + w.k2 * q * q;
    dx *= f;
    dy *= f;
  }
  return PixelXY{w.crpix[0] + dx, w.crpix[1] + dy};
}

}  // namespace solve
