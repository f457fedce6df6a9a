// Tangent-plane fit of a trial identification: linear plate fits with re-matching against the
// catalogue stars the solution puts in the frame, outlier rejection, then a radial distortion
// k1 (normalised by the half diagonal) kept only when it clearly improves the residual. A lens
// that model cannot follow is then handed to the whole-lens fit (fit_whole_lens.cpp).
// Standard coordinates in radians; residuals and stored angles in degrees; offsets in pixels.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "astro/astro.hpp"
#include "solve/fit_tan_shared.hpp"
#include "solve/solver.hpp"
#include "solve/whole_lens.hpp"

namespace solve {

namespace {

using astro::kDeg;

double wrap360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

struct Plate {
  double ra0 = 0, dec0 = 0;  // tangent point, degrees
  double cd[2][2]{};
};

// Standard coordinates of a star about the tangent point; none when cos c <= 1e-9.
std::optional<std::array<double, 2>> standard(const Plate& p, const astro::CatalogueStar& s) {
  const double d0 = p.dec0 * kDeg, a0 = p.ra0 * kDeg, d = s.dec_deg * kDeg, a = s.ra_deg * kDeg;
  const double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(a - a0);
  if (!(cosc > 1e-9)) return std::nullopt;
  return std::array<double, 2>{std::cos(d) * std::sin(a - a0) / cosc,
                               (std::sin(d) * std::cos(d0) - std::cos(d) * std::sin(d0) * std::cos(a - a0)) / cosc};
}

RaDec inverse_standard(double ra0, double dec0, double xi, double eta) {
  const double rho = std::sqrt(xi * xi + eta * eta);
  if (rho < 1e-15) return {ra0, dec0};
  const double c = std::atan(rho), d0 = dec0 * kDeg;
  const double dec = std::asin(std::clamp(std::cos(c) * std::sin(d0) + eta * std::sin(c) * std::cos(d0) / rho, -1.0, 1.0));
  const double ra = ra0 * kDeg + std::atan2(xi * std::sin(c), rho * std::cos(d0) * std::cos(c) - eta * std::sin(d0) * std::sin(c));
  return {wrap360(ra / kDeg), dec / kDeg};
}

double det2(const Plate& p) { return p.cd[0][0] * p.cd[1][1] - p.cd[0][1] * p.cd[1][0]; }

double scale_deg(const Plate& p) { return std::max(std::sqrt(std::fabs(det2(p))) / kDeg, 1e-12); }

WcsLite to_wcs(const Plate& p, double cx, double cy, double k1, double h) {
  WcsLite w;
  w.crval = {p.ra0, p.dec0};
  w.crpix = {cx, cy};
  w.cd = {{{p.cd[0][0], p.cd[0][1]}, {p.cd[1][0], p.cd[1][1]}}};
  w.k1 = k1;
  w.r0 = h;
  return w;
}

double residual(const WcsLite& w, const SourceIn& s, const astro::CatalogueStar& st) {
  const RaDec rd = wcs_pixel_to_radec(w, s.x, s.y);
  const double ra = rd.ra * kDeg, dec = rd.dec * kDeg;
  const Vec3 v{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
  return angle_deg(v, star_vec(st));
}

}  // namespace

double rms_of(const WcsLite& w, const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
              const astro::StarCatalogue& cat) {
  double sum = 0;
  for (const auto& m : pairs) {
    const double r = residual(w, src[m.source], cat.stars[m.star]);
    sum += r * r;
  }
  return std::sqrt(sum / double(std::max<std::size_t>(pairs.size(), 1)));
}

namespace {

// Least squares xi = a dx + b dy + c, eta = d dx + e dy + f about the plate's tangent point, then
// re-centring on (c, f). Offsets are given per pair (observed or undistorted). False on a
// singular normal matrix.
bool linear_fit(Plate& p, const std::vector<MatchPair>& pairs, const std::vector<std::array<double, 2>>& offsets,
                const astro::StarCatalogue& cat) {
  double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, n = 0;
  double bx[3] = {0, 0, 0}, be[3] = {0, 0, 0};
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    auto st = standard(p, cat.stars[pairs[k].star]);
    if (!st) continue;
    const double dx = offsets[k][0], dy = offsets[k][1];
    sxx += dx * dx, sxy += dx * dy, sx += dx, syy += dy * dy, sy += dy, n += 1;
    bx[0] += dx * (*st)[0], bx[1] += dy * (*st)[0], bx[2] += (*st)[0];
    be[0] += dx * (*st)[1], be[1] += dy * (*st)[1], be[2] += (*st)[1];
  }
  const double m[3][3] = {{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, n}};
  // Cofactors (the matrix is symmetric, so the adjugate is the cofactor matrix).
  double cof[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      cof[i][j] = m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1];
    }
  const double det = m[0][0] * cof[0][0] + m[0][1] * cof[0][1] + m[0][2] * cof[0][2];
  if (det == 0) return false;
  double sx3[3], se3[3];
  for (int i = 0; i < 3; ++i) {
    sx3[i] = (cof[0][i] * bx[0] + cof[1][i] * bx[1] + cof[2][i] * bx[2]) / det;
    se3[i] = (cof[0][i] * be[0] + cof[1][i] * be[1] + cof[2][i] * be[2]) / det;
  }
  const double c = sx3[2], f = se3[2];
  if (std::sqrt(c * c + f * f) >= 1e-15) {
    const RaDec t = inverse_standard(p.ra0, p.dec0, c, f);
    p.ra0 = t.ra;
    p.dec0 = t.dec;
  }
  p.cd[0][0] = sx3[0], p.cd[0][1] = sx3[1], p.cd[1][0] = se3[0], p.cd[1][1] = se3[1];
  return true;
}

std::vector<std::array<double, 2>> observed_offsets(const std::vector<MatchPair>& pairs,
                                                    const std::vector<SourceIn>& src, double cx, double cy) {
  std::vector<std::array<double, 2>> o;
  o.reserve(pairs.size());
  for (const auto& m : pairs) o.push_back({src[m.source].x - cx, src[m.source].y - cy});
  return o;
}

// Catalogue stars the plate places within the frame (10 % margin), optionally distorted by k1.
std::vector<Candidate> candidates(const Plate& p, const astro::StarCatalogue& cat, double cx, double cy, double h,
                                  double k1) {
  std::vector<Candidate> out;
  const double det = det2(p);
  if (!(std::fabs(det) >= 1e-18)) return out;
  const double W = 2 * cx, H = 2 * cy;
  const double cos_cone = std::cos(1.3 * scale_deg(p) * h * kDeg);
  const double d0 = p.dec0 * kDeg, a0 = p.ra0 * kDeg;
  const Vec3 tp{std::cos(d0) * std::cos(a0), std::cos(d0) * std::sin(a0), std::sin(d0)};
  const double inv[2][2] = {{p.cd[1][1] / det, -p.cd[0][1] / det}, {-p.cd[1][0] / det, p.cd[0][0] / det}};
  for (std::uint32_t i = 0; i < cat.stars.size(); ++i) {
    const auto& s = cat.stars[i];
    if (!(tp[0] * s.x + tp[1] * s.y + tp[2] * s.z >= cos_cone)) continue;
    auto st = standard(p, s);
    if (!st) continue;
    double dx = inv[0][0] * (*st)[0] + inv[0][1] * (*st)[1];
    double dy = inv[1][0] * (*st)[0] + inv[1][1] * (*st)[1];
    if (k1 != 0) {
      // A barrel folds back past the radius where the distorted radius stops growing
      // (1 + 3 k1 u^2 = 0): stars beyond it would land inside the frame mirrored, far from
      // where the lens puts them, so they are not candidates.
      const double q = (dx * dx + dy * dy) / (h * h);
      if (1 + 3 * k1 * q <= 0) continue;
      const double g = 1 + k1 * q;
      dx *= g, dy *= g;
    }
    const double x = dx + cx, y = dy + cy;
    if (x > -0.1 * W && x < 1.1 * W && y > -0.1 * H && y < 1.1 * H) out.push_back({x, y, i});
  }
  return out;
}

}  // namespace

std::vector<MatchPair> rematch(const std::vector<Candidate>& all, const std::vector<SourceIn>& src, double radius,
                               double cx, double cy, double reach) {
  // The brightest frame stars only, three per usable source: a camera that hands over n sources
  // sees about the n brightest stars of its frame, and in a wide frame the faint rest would give
  // every stray source a wrong partner within a wide radius.
  const std::vector<Candidate> cands(all.begin(), all.begin() + std::ptrdiff_t(std::min(all.size(), 3 * src.size())));
  std::vector<MatchPair> out;
  std::unordered_set<std::uint32_t> taken;
  for (std::uint64_t r = 0; r < src.size(); ++r) {
    if (std::hypot(src[r].x - cx, src[r].y - cy) > reach) continue;
    double best = radius * radius;  // squared distances
    const Candidate* pick = nullptr;
    for (const auto& c : cands) {
      const double dx = src[r].x - c.x, dy = src[r].y - c.y, d = dx * dx + dy * dy;
      if (d < best && !taken.count(c.star)) best = d, pick = &c;
    }
    if (pick) {
      out.push_back({r, pick->star});
      taken.insert(pick->star);
    }
  }
  return out;
}

std::optional<TanFit> fit_wcs_tan(const TrialMatch& tm, const std::vector<SourceIn>& src, double cx, double cy,
                                  LensModel lens) {
  const auto& cat = astro::star_catalogue();
  const double h = std::sqrt(cx * cx + cy * cy);
  Plate p;
  {
    const Vec3 a{tm.rot[0][2], tm.rot[1][2], tm.rot[2][2]};
    p.dec0 = std::asin(std::clamp(a[2], -1.0, 1.0)) / kDeg;
    p.ra0 = wrap360(std::atan2(a[1], a[0]) / kDeg);
  }
  std::vector<MatchPair> work = tm.matches;
  const double mult[3] = {6, 3, 2.5};
  for (int it = 0; it < 4; ++it) {
    if (work.size() < 6) return std::nullopt;
    if (!linear_fit(p, work, observed_offsets(work, src, cx, cy), cat)) return std::nullopt;
    if (it == 3) break;
    const double rms = rms_of(to_wcs(p, cx, cy, 0, h), work, src, cat);
    const double radius = std::max(rms / scale_deg(p), 1.0) * mult[it] + 3;
    auto next = rematch(candidates(p, cat, cx, cy, h, 0), src, radius);
    if (next.size() >= 6) work = std::move(next);
  }
  // Outlier rejection under the solution of the last linear iteration.
  const WcsLite w3 = to_wcs(p, cx, cy, 0, h);
  const double rms0 = rms_of(w3, work, src, cat);
  std::vector<MatchPair> surv;
  const double thr0 = 2 * std::max(rms0, 0.00001);
  for (const auto& m : work)
    if (residual(w3, src[m.source], cat.stars[m.star]) < thr0) surv.push_back(m);
  if (surv.size() < 12) return std::nullopt;
  double rms_lin = rms0;
  if (surv.size() != work.size()) {
    Plate q = p;
    if (linear_fit(q, surv, observed_offsets(surv, src, cx, cy), cat)) p = q;
    rms_lin = rms_of(to_wcs(p, cx, cy, 0, h), surv, src, cat);
  }
  const Plate lin = p;
  const std::vector<MatchPair> lin_pairs = surv;

  // Distortion iterations, growing outwards from the centre. A strong barrel (a meteor camera's
  // 70-degree lens moves its corners by 100 px) makes the linear solution pair the outermost
  // sources with wrong stars, and those pairs, with the largest lever arm, would decide k1. So
  // k1 is first measured on the pairs within half the half diagonal, where the distortion moves
  // a star an eighth as far as at the corners and the linear pairs are right; each re-matching
  // then reaches further out under the distorted solution: 0.7, 0.85, then the whole frame.
  Plate dp = lin;
  double k1 = 0;
  Plate dist_plate = lin;
  double dist_k1 = 0;
  bool distortion_ran = false;
  std::vector<MatchPair> dwork;
  for (const auto& m : lin_pairs)
    if (std::hypot(src[m.source].x - cx, src[m.source].y - cy) <= 0.5 * h) dwork.push_back(m);
  if (dwork.size() < 12) dwork = lin_pairs;
  const double reach[4] = {0.7, 0.85, INFINITY, INFINITY};
  for (int it = 0; it < 4; ++it) {
    const double det = det2(dp);
    double S0 = 0, S1 = 0, S2 = 0, A = 0, B = 0;
    if (std::fabs(det) >= 1e-18) {
      const double inv[2][2] = {{dp.cd[1][1] / det, -dp.cd[0][1] / det}, {-dp.cd[1][0] / det, dp.cd[0][0] / det}};
      for (const auto& m : dwork) {
        auto st = standard(dp, cat.stars[m.star]);
        if (!st) continue;
        const double ux = inv[0][0] * (*st)[0] + inv[0][1] * (*st)[1];
        const double uy = inv[1][0] * (*st)[0] + inv[1][1] * (*st)[1];
        const double R2 = ux * ux + uy * uy, q = R2 / (h * h);
        const double delta = (src[m.source].x - cx - ux) * ux + (src[m.source].y - cy - uy) * uy;
        S0 += R2, S1 += R2 * q, S2 += R2 * q * q, A += q * delta, B += delta;
      }
    }
    const double D = S0 * S2 - S1 * S1;
    if (std::fabs(D) < 1e-9) break;
    double est = (S0 * A - S1 * B) / D;
    if (!std::isfinite(est)) break;
    k1 = std::clamp(est, kMinK1, kMaxK1);
    std::vector<std::array<double, 2>> und;
    und.reserve(dwork.size());
    for (const auto& m : dwork) {
      double ox = src[m.source].x - cx, oy = src[m.source].y - cy;
      const double rho = std::sqrt(ox * ox + oy * oy) / h;
      if (rho > 1e-12) {
        double u = rho;
        for (int s = 0; s < 4; ++s) {
          const double der = 1 + 3 * k1 * u * u;
          if (std::fabs(der) < 1e-9) break;
          u = u - (k1 * u * u * u + u - rho) / der;
        }
        ox *= u / rho, oy *= u / rho;
      }
      und.push_back({ox, oy});
    }
    if (!linear_fit(dp, dwork, und, cat)) break;
    dist_plate = dp;
    dist_k1 = k1;
    distortion_ran = true;
    const double rms = rms_of(to_wcs(dp, cx, cy, k1, h), dwork, src, cat);
    const double radius = std::max(rms / scale_deg(dp), 1.0) * 2.5 + 3;
    auto next = rematch(candidates(dp, cat, cx, cy, h, k1), src, radius, cx, cy, reach[it] * h);
    if (next.size() >= 12) dwork = std::move(next);
  }
  // Final choice.
  const WcsLite wd = to_wcs(dist_plate, cx, cy, dist_k1, h);
  const double rms_k = std::max(rms_of(wd, dwork, src, cat), 0.00001);
  std::vector<MatchPair> dsurv;
  for (const auto& m : dwork)
    if (residual(wd, src[m.source], cat.stars[m.star]) < 2 * rms_k) dsurv.push_back(m);
  if (dsurv.size() < 12) dsurv = dwork;
  const double rms_d = rms_of(wd, dsurv, src, cat);
  if (std::fabs(dist_k1) >= 0.005 && rms_d < 0.7 * rms_lin && std::isfinite(rms_d)) {
    TanFit radial{wd, std::move(dsurv), rms_d};
    // A barrel: the lens's axis may sit off the image centre, or the barrel pass the fold bound.
    if (lens == LensModel::whole && dist_k1 < 0)
      if (auto whole = refine_lens(radial, src, cat, cx, cy)) return whole;
    return radial;
  }
  // Refused. The distorted model holds the linear one, so a sound fit does no worse than it: a
  // fit that never ran, came out worse, or stopped at a bound of k1 measured nothing, which is
  // not a lens found free of distortion.
  const bool at_bound = dist_k1 == kMinK1 || dist_k1 == kMaxK1;
  const bool unmeasured = !distortion_ran || at_bound || !std::isfinite(rms_d) || rms_d >= rms_lin;
  TanFit linear{to_wcs(lin, cx, cy, 0, h), lin_pairs, rms_lin, unmeasured};
  if (lens == LensModel::whole && unmeasured)
    if (auto whole = refine_lens(linear, src, cat, cx, cy)) return whole;
  return linear;
}

std::vector<MatchedStar> matched_star_list(const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
                                           const astro::StarCatalogue& cat) {
  std::vector<MatchedStar> out;
  out.reserve(pairs.size());
  for (const auto& m : pairs) {
    const auto& s = src[m.source];
    const auto& st = cat.stars[m.star];
    MatchedStar o{s.id, s.x, s.y, st.ra_deg, st.dec_deg, double(st.mag), std::nullopt};
    if (const std::string* n = astro::star_name(cat, m.star)) o.name = *n;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace solve
