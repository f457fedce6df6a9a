// The damped least-squares step shared by the lens fits (tangent plane with its radial terms,
// fisheye): Levenberg-Marquardt on pixel residuals, each pair weighted by a robust cost.
// Private to the solver's fits; residual vectors hold (dx, dy) per pair, in pixels.
#pragma once

#include <cmath>
#include <optional>

#include <Eigen/Dense>

namespace solve {

// Robust cost of pixel residuals: sum of log(1 + e^2 / c^2) over the pairs, e each pair's
// distance. A wrong pair, many pixels off, weighs little more than a right one.
inline double robust_cost(const Eigen::VectorXd& r, double c) {
  double s = 0;
  for (Eigen::Index k = 0; k + 1 < r.size(); k += 2) s += std::log1p((r[k] * r[k] + r[k + 1] * r[k + 1]) / (c * c));
  return s;
}

// Levenberg-Marquardt from `v`, each pair weighted by the robust cost of scale `c` pixels at the
// current solution (re-weighted every step). Deterministic: at most `max_steps` steps, forward
// differences with the fixed `steps` (backward where a forward step cannot be mapped).
// `residuals(v, r)` fills r and says whether every pair could be mapped; `bound(v)` holds a trial
// inside the model's range. No answer when the start cannot be mapped or a step is not finite.
template <int N, class Residuals, class Bound>
std::optional<Eigen::Matrix<double, N, 1>> robust_levenberg_marquardt(Eigen::Matrix<double, N, 1> v,
                                                                       const double (&steps)[N], int max_steps,
                                                                       double c, Residuals residuals, Bound bound) {
  using Vec = Eigen::Matrix<double, N, 1>;
  Eigen::VectorXd r, rp;
  if (!residuals(v, r)) return std::nullopt;
  double cost = robust_cost(r, c), lambda = 1e-3;
  Eigen::MatrixXd J(r.size(), N);
  Eigen::VectorXd wt(r.size());
  for (int it = 0; it < max_steps; ++it) {
    for (Eigen::Index k = 0; k + 1 < r.size(); k += 2)
      wt[k] = wt[k + 1] = 1 / std::sqrt(1 + (r[k] * r[k] + r[k + 1] * r[k + 1]) / (c * c));
    for (int j = 0; j < N; ++j) {
      // Forward differences, or backward ones where the forward step leaves the model's range
      // (a pair's star at the edge of the cone the lens maps, which a step towards it crosses).
      Vec a = v;
      a[j] += steps[j];
      double sign = 1;
      if (!residuals(a, rp)) {
        a[j] = v[j] - steps[j], sign = -1;
        if (!residuals(a, rp)) return std::nullopt;
      }
      J.col(j) = sign * wt.cwiseProduct(rp - r) / steps[j];
    }
    const Eigen::Matrix<double, N, N> JtJ = J.transpose() * J;
    const Vec g = J.transpose() * wt.cwiseProduct(r);
    bool improved = false;
    for (int tries = 0; tries < 12 && !improved; ++tries) {
      Eigen::Matrix<double, N, N> A = JtJ;
      for (int j = 0; j < N; ++j) A(j, j) += lambda * std::max(JtJ(j, j), 1e-30);
      const Vec dv = A.ldlt().solve(-g);
      if (!dv.allFinite()) return std::nullopt;
      Vec nv = v + dv;
      bound(nv);
      Eigen::VectorXd nr;
      double nc = 0;
      if (residuals(nv, nr) && (nc = robust_cost(nr, c)) < cost) {
        const double gain = cost - nc;
        v = nv, r = nr, cost = nc, improved = true;
        lambda = std::max(lambda / 3, 1e-12);
        if (gain < 1e-7 * std::max(cost, 1e-30)) it = max_steps;  // converged
      } else {
        lambda *= 4;
      }
    }
    if (!improved) break;
  }
  return v;
}

}  // namespace solve
