// The whole-lens stage of the tangent-plane fit, for a lens the radial term about the image
// centre cannot follow (a meteor camera's strong barrel, its optical axis off the image centre):
// optical centre, tangent point, plate, k1 and k2 fitted together by robust Levenberg-Marquardt
// on pixel residuals, with re-matching under the lens. Pixels and degrees; cd in radians per pixel.
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "astro/astro.hpp"
#include "solve/fit_tan_shared.hpp"
#include "solve/robust_fit.hpp"
#include "solve/solver.hpp"
#include "solve/whole_lens.hpp"

namespace solve {

namespace {

using astro::kDeg;

double wrap360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

// Parameters of the full lens fit: optical centre (pixels), tangent point (degrees), cd
// (radians per pixel), k1, k2.
using LensVec = Eigen::Matrix<double, 10, 1>;

LensVec to_vec(const WcsLite& w) {
  LensVec v;
  v << w.crpix[0], w.crpix[1], w.crval[0], w.crval[1], w.cd[0][0], w.cd[0][1], w.cd[1][0], w.cd[1][1], w.k1, w.k2;
  return v;
}

WcsLite from_vec(const LensVec& v, double r0) {
  WcsLite w;
  w.crpix = {v[0], v[1]};
  w.crval = {wrap360(v[2]), std::clamp(v[3], -90.0, 90.0)};
  w.cd = {{{v[4], v[5]}, {v[6], v[7]}}};
  w.k1 = v[8];
  w.k2 = v[9];
  w.r0 = r0;
  return w;
}

// Pixel residuals (predicted minus observed, x then y per pair) of the pairs under a lens; false
// when a star has no place on the frame under it.
bool pixel_residuals(const WcsLite& w, const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
                     const astro::StarCatalogue& cat, Eigen::VectorXd& r) {
  r.resize(Eigen::Index(2 * pairs.size()));
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& st = cat.stars[pairs[k].star];
    const auto p = wcs_radec_to_pixel(w, st.ra_deg, st.dec_deg);
    if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return false;
    r[Eigen::Index(2 * k)] = p->x - src[pairs[k].source].x;
    r[Eigen::Index(2 * k + 1)] = p->y - src[pairs[k].source].y;
  }
  return true;
}

// Levenberg-Marquardt on the pixel residuals from `start`, with the robust scale `c` pixels: at
// most 60 steps.
std::optional<WcsLite> fit_lens(const WcsLite& start, const std::vector<MatchPair>& pairs,
                                const std::vector<SourceIn>& src, const astro::StarCatalogue& cat, double c) {
  const double r0 = start.r0;
  const double cd_step = 1e-6 * std::max(std::fabs(start.cd[0][0]) + std::fabs(start.cd[0][1]), 1e-9);
  const double steps[10] = {1e-3, 1e-3, 1e-6, 1e-6, cd_step, cd_step, cd_step, cd_step, 1e-6, 1e-6};
  const auto v = robust_levenberg_marquardt<10>(
      to_vec(start), steps, 60, c,
      [&](const LensVec& x, Eigen::VectorXd& r) { return pixel_residuals(from_vec(x, r0), pairs, src, cat, r); },
      [](LensVec&) {});
  if (!v) return std::nullopt;
  return from_vec(*v, r0);
}

// Catalogue stars a lens places on the frame (10 % margin); the mapping gives no place to those
// past the radius where it folds.
std::vector<Candidate> lens_candidates(const WcsLite& w, const astro::StarCatalogue& cat, double W, double H) {
  std::vector<Candidate> out;
  const double det = w.cd[0][0] * w.cd[1][1] - w.cd[0][1] * w.cd[1][0];
  const double scale = std::sqrt(std::fabs(det));
  const double cos_cone = std::cos(std::min(1.3 * scale * std::hypot(W, H) / kDeg, 89.0) * kDeg);
  const double d0 = w.crval[1] * kDeg, a0 = w.crval[0] * kDeg;
  const Vec3 tp{std::cos(d0) * std::cos(a0), std::cos(d0) * std::sin(a0), std::sin(d0)};
  for (std::uint32_t i = 0; i < cat.stars.size(); ++i) {
    const auto& s = cat.stars[i];
    if (!(tp[0] * s.x + tp[1] * s.y + tp[2] * s.z >= cos_cone)) continue;
    const auto p = wcs_radec_to_pixel(w, s.ra_deg, s.dec_deg);
    if (!p) continue;
    if (p->x > -0.1 * W && p->x < 1.1 * W && p->y > -0.1 * H && p->y < 1.1 * H) out.push_back({p->x, p->y, i});
  }
  return out;
}

// Pixel distance of each pair under a lens (infinite for a star it has no place for).
std::vector<double> pair_errors(const WcsLite& w, const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
                                const astro::StarCatalogue& cat) {
  std::vector<double> e;
  e.reserve(pairs.size());
  for (const auto& m : pairs) {
    const auto& st = cat.stars[m.star];
    const auto p = wcs_radec_to_pixel(w, st.ra_deg, st.dec_deg);
    e.push_back(p ? std::hypot(p->x - src[m.source].x, p->y - src[m.source].y) : INFINITY);
  }
  return e;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return INFINITY;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The pairs within three times the median pixel error (at least a pixel) of a lens.
std::vector<MatchPair> trimmed(const WcsLite& w, const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
                               const astro::StarCatalogue& cat) {
  const auto e = pair_errors(w, pairs, src, cat);
  const double limit = std::max(3 * median_of(e), 1.0);
  std::vector<MatchPair> out;
  for (std::size_t k = 0; k < pairs.size(); ++k)
    if (e[k] <= limit) out.push_back(pairs[k]);
  return out;
}

}  // namespace

// Fits the whole lens from an accepted or refused radial fit, and keeps it only when it is clearly
// better on about as many stars and maps the whole frame. Tried on barrels, which wide lenses
// have (their optical axis off the image centre, or past the fold bound), and where the radial
// fit measured nothing. The radial fit's pairs hold wrong ones at the edges where it could not
// follow the lens, so the whole fit starts from its pairs within half the half diagonal and grows
// outwards as the radial fit does (0.7, 0.85, then the whole frame); each pass first drops the
// pairs far above the median error, then re-matches under the lens within a radius that tightens
// as it fits.
std::optional<TanFit> refine_lens(const TanFit& base, const std::vector<SourceIn>& src, const astro::StarCatalogue& cat,
                                  double cx, double cy) {
  constexpr std::size_t kMinPairs = 20;  // ten parameters
  constexpr double kStart = 0.5;  // of the half diagonal
  if (base.matches.size() < kMinPairs) return std::nullopt;
  const double W = 2 * cx, H = 2 * cy;
  const double h = std::hypot(cx, cy);
  // The radial fit's pairs are right near the centre; the whole fit starts there.
  std::vector<MatchPair> work;
  for (const auto& m : base.matches)
    if (std::hypot(src[m.source].x - cx, src[m.source].y - cy) <= kStart * h) work.push_back(m);
  if (work.size() < kMinPairs) work = base.matches;
  // The robust cost's scale: one and a half times the median error under the solution a fit
  // starts from, at least half a pixel.
  auto fit = [&](const WcsLite& from, const std::vector<MatchPair>& pairs) {
    return fit_lens(from, pairs, src, cat, std::max(1.5 * median_of(pair_errors(from, pairs, src, cat)), 0.5));
  };
  auto w = fit(base.wcs, work);
  if (!w) return std::nullopt;
  // Drops the pairs far above the median error and refits the rest; false when too few are left
  // or the refit fails.
  auto trim = [&]() {
    auto kept = trimmed(*w, work, src, cat);
    if (kept.size() < kMinPairs) return false;
    if (kept.size() == work.size()) return true;
    auto nw = fit(*w, kept);
    if (!nw) return false;
    w = nw, work = std::move(kept);
    return true;
  };
  const double widen[6] = {6, 4, 3, 2, 1, 0.5};  // pixels added to the radius, pass by pass
  const double reach[6] = {0.7, 0.85, INFINITY, INFINITY, INFINITY, INFINITY};  // and how far out the pass re-matches
  for (int it = 0; it < 6; ++it) {
    if (!trim()) return std::nullopt;
    const double radius = std::max(3 * median_of(pair_errors(*w, work, src, cat)), 1.0) + widen[it];
    auto next = rematch(lens_candidates(*w, cat, W, H), src, radius, cx, cy, reach[it] * h);
    if (next.size() < kMinPairs) break;
    const auto same = [](const MatchPair& x, const MatchPair& y) { return x.source == y.source && x.star == y.star; };
    if (std::equal(next.begin(), next.end(), work.begin(), work.end(), same)) {
      if (!std::isfinite(reach[it])) break;  // the whole frame re-matched as it stands: settled
      continue;
    }
    auto nw = fit(*w, next);
    if (!nw) break;
    work = std::move(next), w = nw;
  }
  if (!trim()) return std::nullopt;
  // The whole frame must map: its farthest corner short of the fold, the optical centre within a
  // quarter of the half diagonal of the image centre.
  double corner = 0;
  for (double x : {0.0, W})
    for (double y : {0.0, H}) corner = std::max(corner, std::hypot(x - w->crpix[0], y - w->crpix[1]));
  if (!(corner < wcs_fold_reach(*w) * w->r0) || !(std::hypot(w->crpix[0] - cx, w->crpix[1] - cy) <= 0.25 * h))
    return std::nullopt;
  const double rms = rms_of(*w, work, src, cat);
  // The radial fit's pairs may hold wrong ones the whole fit drops: a tenth fewer is allowed.
  if (!(std::isfinite(rms) && rms < 0.7 * base.residual_deg && 10 * work.size() >= 9 * base.matches.size()))
    return std::nullopt;
  return TanFit{*w, std::move(work), rms};
}

}  // namespace solve
