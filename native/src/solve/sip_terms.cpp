// The radial lens model of a tangent-plane solution as FITS SIP terms. The solution maps an
// undistorted radius r_u to the observed one, r_u (1 + k1 q + k2 q^2) with q = (r_u / r0)^2; SIP
// goes the other way, from the observed pixel offset to the undistorted one, so the inverse is
// fitted as r_u = r_obs h(rho^2) with rho = r_obs / r0 and h a polynomial in rho^2, over the
// radii the frame's corners reach. Each power j gives the SIP terms of u (u^2 + v^2)^j and
// v (u^2 + v^2)^j.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <vector>

#include "solve/records.hpp"

namespace solve {

namespace {

double binomial(int n, int k) {
  double c = 1;
  for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
  return c;
}

}  // namespace

std::optional<SipTerms> radial_sip(const WcsLite& w, std::size_t width, std::size_t height) {
  if ((w.k1 == 0 && w.k2 == 0) || !(w.r0 > 0) || !std::isfinite(w.k1) || !std::isfinite(w.k2)) return std::nullopt;
  double reach = 0;
  for (double x : {0.0, static_cast<double>(width)})
    for (double y : {0.0, static_cast<double>(height)})
      reach = std::max(reach, std::hypot(x - w.crpix[0], y - w.crpix[1]) / w.r0);
  reach *= 1.02;
  // Past the fold the lens has no inverse; the frame never reaches it on a solution the solver
  // keeps, so the fit stops just short of it.
  const double fold = wcs_fold_reach(w);
  if (std::isfinite(fold)) reach = std::min(reach, 0.999 * fold);
  if (!(reach > 0)) return std::nullopt;

  constexpr int kSamples = 400;
  std::vector<double> rho(kSamples), h(kSamples);
  double h_max = 1.0;
  for (int i = 0; i < kSamples; ++i) {
    rho[i] = reach * (i + 1) / kSamples;
    h[i] = undistorted_radius(w, rho[i], 60, 1e-12, 1e-15) / rho[i];
    h_max = std::max(h_max, h[i]);
  }
  // A reader places a sky point by iterating from its focal-plane place: with the plate scaled
  // by the largest h, a barrel's focal plane stays within the frame, where the fit holds, and
  // the iteration contracts; the linear terms 1 / h_max - 1 undo the scale.
  SipTerms best;
  double best_err = INFINITY;
  for (int powers = 1; powers <= 7; ++powers) {
    Eigen::MatrixXd a(kSamples, powers + 1);
    Eigen::VectorXd b(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      // Rows weighted by the radius in pixels: the fit minimises the error in pixels.
      const double wgt = rho[i] * w.r0;
      a(i, 0) = wgt;
      double s = 1;
      for (int j = 1; j <= powers; ++j) a(i, j) = wgt * (s *= rho[i] * rho[i]);
      b(i) = wgt * (h[i] / h_max - 1.0);
    }
    const Eigen::VectorXd c = a.colPivHouseholderQr().solve(b);
    // In pixels of the undistorted plane, as the solution's own plate measures them.
    const double err = (a * c - b).cwiseAbs().maxCoeff() * h_max;
    if (!std::isfinite(err) || err >= best_err) continue;
    best_err = err;
    best = SipTerms{};
    best.order = 2 * powers + 1;
    best.max_error_px = err;
    best.cd_scale = h_max;
    for (int j = 0; j <= powers; ++j) {
      const double scale = c(j) / std::pow(w.r0, 2 * j);
      for (int k = 0; k <= j; ++k) {
        const double coef = scale * binomial(j, k);
        best.a.push_back({2 * k + 1, 2 * (j - k), coef});
        best.b.push_back({2 * k, 2 * (j - k) + 1, coef});
      }
    }
    if (err < 0.02) break;
  }
  if (!std::isfinite(best_err)) return std::nullopt;
  return best;
}

}  // namespace solve
