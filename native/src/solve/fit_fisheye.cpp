// Fisheye fit about the image centre: the equidistant law r = f theta first (focal slope and
// rotation refits with re-matching against the catalogue stars the solution places in the
// frame, then outlier selection), then the lens as it is: r = f theta (1 + k theta^2) about its
// own axis, kept only when it clearly beats the plain law, and then what decentred or tilted
// elements add (the asymmetric terms), kept only when they clearly beat the symmetric lens. An
// answer must beat chance on the stars it predicts and stay within an angular residual bound.
// Angles in degrees, theta in radians, focal in pixels per radian.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <Eigen/Dense>

#include "astro/astro.hpp"
#include "solve/robust_fit.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {
using astro::kDeg;
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 column(const Mat3& r, int c) { return {r[0][c], r[1][c], r[2][c]}; }

// The lens law of one solution.
struct Lens {
  Mat3 rot{};
  double f = 0, k = 0;
  std::int8_t parity = 1;
  double cx = 0, cy = 0;  // the optical axis, pixels
  std::array<double, 8> asym{};  // as FisheyeLite's
};

bool asymmetric(const Lens& L) { return std::any_of(L.asym.begin(), L.asym.end(), [](double v) { return v != 0; }); }

Vec3 camera_vector(const SourceIn& s, const Lens& L) {
  const double dx = s.x - L.cx, dy = s.y - L.cy, r = std::sqrt(dx * dx + dy * dy);
  if (asymmetric(L)) {
    const auto w = fisheye_direction(L.f, L.k, L.asym, L.parity * dx, dy);
    const double th = std::hypot(w[0], w[1]);
    if (th < 1e-12) return {0, 0, 1};
    return {std::sin(th) * w[0] / th, std::sin(th) * w[1] / th, std::cos(th)};
  }
  if (r < 1e-9) return {0, 0, 1};
  const double th = fisheye_theta(r, L.f, L.k);
  Vec3 v{std::sin(th) * dx / r, std::sin(th) * dy / r, std::cos(th)};
  if (L.parity == -1) v[0] = -v[0];
  return v;
}

double pair_residual(const MatchPair& p, const std::vector<SourceIn>& src, const Lens& L) {
  return angle_deg(mat_mul(L.rot, camera_vector(src[p.source], L)), star_vec(astro::star_catalogue().stars[p.star]));
}

double rms_pairs(const std::vector<MatchPair>& m, const std::vector<SourceIn>& src, const Lens& L) {
  double sum = 0;
  for (const auto& p : m) {
    const double r = pair_residual(p, src, L);
    sum += r * r;
  }
  return std::sqrt(sum / double(std::max<std::size_t>(m.size(), 1)));
}

// Pixel of a sky direction under the lens; false past the cone.
bool star_pixel(const Lens& L, const Vec3& s, double cone, double& px, double& py) {
  const Vec3 a = column(L.rot, 2);
  const double th = std::acos(std::clamp(dot(a, s), -1.0, 1.0));
  if (!(th <= cone)) return false;
  const double u = dot(column(L.rot, 0), s), v = dot(column(L.rot, 1), s), rr = std::sqrt(u * u + v * v);
  if (asymmetric(L)) {
    const auto o = rr >= 1e-9 ? fisheye_offset(L.f, L.k, L.asym, th, u / rr, v / rr) : std::array<double, 2>{0, 0};
    px = L.cx + L.parity * o[0], py = L.cy + o[1];
    return true;
  }
  const double r = L.f * th * (1 + L.k * th * th);
  px = L.cx, py = L.cy;
  if (rr >= 1e-9) px = L.cx + L.parity * r * u / rr, py = L.cy + r * v / rr;
  return true;
}

struct Predicted {
  double x, y;
  std::uint32_t star;
};

// The catalogue stars within the cone that the lens places in the W x H frame (5 % margin), in
// catalogue order, the brightest `limit` of them: a camera that hands over n sources sees about
// the n brightest stars of its sky, and over an all-sky frame the faint rest would give every
// stray source a partner within any radius.
std::vector<Predicted> predicted_stars(const Lens& L, double cone, double W, double H, std::size_t limit) {
  const auto& cat = astro::star_catalogue();
  std::vector<Predicted> out;
  for (std::uint32_t i = 0; i < cat.stars.size() && out.size() < limit; ++i) {
    double px = 0, py = 0;
    if (!star_pixel(L, star_vec(cat.stars[i]), cone, px, py)) continue;
    if (px > -0.05 * W && px < 1.05 * W && py > -0.05 * H && py < 1.05 * H) out.push_back({px, py, i});
  }
  return out;
}

// Each source in rank order takes the nearest free predicted star strictly within `radius` px;
// equal distances go to the earlier star.
std::vector<MatchPair> rematch(const std::vector<Predicted>& proj, const std::vector<SourceIn>& src, double radius) {
  std::vector<MatchPair> next;
  std::unordered_set<std::uint32_t> taken;
  for (std::uint64_t r = 0; r < src.size(); ++r) {
    double best = radius * radius;  // squared distances
    const Predicted* pick = nullptr;
    for (const auto& q : proj) {
      const double dx = src[r].x - q.x, dy = src[r].y - q.y, d = dx * dx + dy * dy;
      if (d < best && !taken.count(q.star)) best = d, pick = &q;
    }
    if (pick) next.push_back({r, pick->star}), taken.insert(pick->star);
  }
  return next;
}

bool same_pairs(const std::vector<MatchPair>& a, const std::vector<MatchPair>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const MatchPair& x, const MatchPair& y) { return x.source == y.source && x.star == y.star; });
}

// Rotation of the pairs under the lens's law.
Mat3 rotation_of(const std::vector<MatchPair>& M, const std::vector<SourceIn>& src, const Lens& L) {
  const auto& cat = astro::star_catalogue();
  std::vector<Vec3> cam, sky;
  for (const auto& p : M) {
    cam.push_back(camera_vector(src[p.source], L));
    sky.push_back(star_vec(cat.stars[p.star]));
  }
  return fit_rotation(cam, sky);
}

// Pairs within twice the rms residual (at least 1e-5 degrees).
std::vector<MatchPair> select_pairs(const std::vector<MatchPair>& M, const std::vector<SourceIn>& src, const Lens& L) {
  const double rho = rms_pairs(M, src, L);
  std::vector<MatchPair> kept;
  for (const auto& p : M)
    if (pair_residual(p, src, L) < 2 * std::max(rho, 1e-5)) kept.push_back(p);
  return kept;
}

// Fraction of the W x H frame (pixel centres of a 64 x 64 grid) that the cone covers.
double frame_fraction_in_cone(const Lens& L, double cone, double W, double H) {
  constexpr int kGrid = 64;
  const double r_cone = L.f * cone * (1 + L.k * cone * cone);
  int in = 0;
  for (int j = 0; j < kGrid; ++j)
    for (int i = 0; i < kGrid; ++i) {
      const double x = (i + 0.5) / kGrid * W - L.cx, y = (j + 0.5) / kGrid * H - L.cy;
      if (std::hypot(x, y) <= r_cone) ++in;
    }
  return double(in) / double(kGrid * kGrid);
}

// Pixels per degree at the axis.
double px_per_deg(const Lens& L) { return L.f * kDeg; }

// The chance that random sources give as many pairs as `pairs`, each within the selection radius
// (twice the rms residual) of one of the stars the lens predicts: a random source does so with
// the predicted stars' discs over the part of the frame the sky covers.
double chance_of(const Lens& L, std::size_t pairs, double rho_deg, std::size_t sources, double cone, double W,
                 double H, std::size_t limit) {
  const double sky_px2 = W * H * frame_fraction_in_cone(L, cone, W, H);
  if (!(sky_px2 > 0)) return 1;
  const double radius_px = 2 * std::max(rho_deg, 1e-5) * px_per_deg(L);
  const std::size_t predicted = predicted_stars(L, cone, W, H, limit).size();
  const double p = std::min(1.0, double(predicted) * 3.141592653589793 * radius_px * radius_px / sky_px2);
  return chance_match_probability(pairs, sources, p);
}

// ---- the lens as it is ----

// Rotation by the vector w (radians, axis times angle), Rodrigues' formula.
Mat3 small_rotation(const Vec3& w) {
  const double t = std::sqrt(dot(w, w));
  Mat3 r{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  if (t < 1e-300) return r;
  const Vec3 a{w[0] / t, w[1] / t, w[2] / t};
  const double c = std::cos(t), s = std::sin(t), v = 1 - c;
  r = {{{c + a[0] * a[0] * v, a[0] * a[1] * v - a[2] * s, a[0] * a[2] * v + a[1] * s},
        {a[1] * a[0] * v + a[2] * s, c + a[1] * a[1] * v, a[1] * a[2] * v - a[0] * s},
        {a[2] * a[0] * v - a[1] * s, a[2] * a[1] * v + a[0] * s, c + a[2] * a[2] * v}}};
  return r;
}

Mat3 mat_mul3(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}

// Parameters: a rotation in the camera frame (3, radians), f, k, the optical axis (2, pixels),
// then (N = 15) the asymmetric terms.
template <int N>
using LensVec = Eigen::Matrix<double, N, 1>;

template <int N>
Lens lens_at(const Lens& base, const LensVec<N>& v) {
  Lens L = base;
  L.rot = mat_mul3(base.rot, small_rotation({v[0], v[1], v[2]}));
  L.f = v[3], L.k = v[4], L.cx = v[5], L.cy = v[6];
  for (int j = 7; j < N; ++j) L.asym[std::size_t(j - 7)] = v[j];
  return L;
}

// Pixel residuals (predicted minus observed, x then y per pair); false when a star falls past
// where the law stops growing or off the half sphere.
bool pixel_residuals(const Lens& L, const std::vector<MatchPair>& M, const std::vector<SourceIn>& src, double cone,
                     Eigen::VectorXd& r) {
  const auto& cat = astro::star_catalogue();
  r.resize(Eigen::Index(2 * M.size()));
  for (std::size_t i = 0; i < M.size(); ++i) {
    double px = 0, py = 0;
    if (!star_pixel(L, star_vec(cat.stars[M[i].star]), std::max(cone, 1.75), px, py)) return false;
    r[Eigen::Index(2 * i)] = px - src[M[i].source].x;
    r[Eigen::Index(2 * i + 1)] = py - src[M[i].source].y;
  }
  return true;
}

// Levenberg-Marquardt on the pixel residuals from `start`, with the robust scale `c` pixels: at
// most 40 steps, the radial term held within its range.
template <int N>
std::optional<Lens> fit_lens(const Lens& start, const std::vector<MatchPair>& M, const std::vector<SourceIn>& src,
                             double cone, double c) {
  const Lens base = start;
  LensVec<N> v0;
  v0.template head<7>() << 0, 0, 0, start.f, start.k, start.cx, start.cy;
  double steps[N] = {1e-7, 1e-7, 1e-7, 1e-6 * start.f, 1e-6, 1e-3, 1e-3};
  for (int j = 7; j < N; ++j) v0[j] = start.asym[std::size_t(j - 7)], steps[j] = 1e-6;
  const auto v = robust_levenberg_marquardt<N>(
      v0, steps, 40, c,
      [&](const LensVec<N>& x, Eigen::VectorXd& r) { return pixel_residuals(lens_at<N>(base, x), M, src, cone, r); },
      [](LensVec<N>& x) { x[4] = std::clamp(x[4], kFisheyeMinK, kFisheyeMaxK); });
  if (!v) return std::nullopt;
  return lens_at<N>(base, *v);
}

double median_pixel_error(const Lens& L, const std::vector<MatchPair>& M, const std::vector<SourceIn>& src, double cone) {
  Eigen::VectorXd r;
  if (M.empty() || !pixel_residuals(L, M, src, cone, r)) return INFINITY;
  std::vector<double> e;
  for (Eigen::Index i = 0; i + 1 < r.size(); i += 2) e.push_back(std::hypot(r[i], r[i + 1]));
  std::nth_element(e.begin(), e.begin() + std::ptrdiff_t(e.size() / 2), e.end());
  return e[e.size() / 2];
}

// The angle (degrees) between the sky directions two lenses give the frame's centre (cx, cy).
double frame_centre_shift(const Lens& a, const Lens& b, double cx, double cy) {
  SourceIn c;
  c.x = cx, c.y = cy;
  return angle_deg(mat_mul(a.rot, camera_vector(c, a)), mat_mul(b.rot, camera_vector(c, b)));
}

}  // namespace

bool fisheye_pick_refinement(double rho_a, std::size_t n_a, double rho_b, std::size_t n_b, double shift_a,
                             double shift_b) {
  // The rms of n residuals scatters by about 1 / sqrt(2 n) of itself: within twice that of each
  // other, the two fit the sky alike, and the one that moves the symmetric lens's centre least is
  // kept, as the sky does not ask for more.
  const double n = double(std::min(n_a, n_b));
  const double tol = 1 + 2 / std::sqrt(2 * std::max(n, 1.0));
  if (rho_a <= tol * rho_b && rho_b <= tol * rho_a) return shift_a <= shift_b;
  return rho_a < rho_b;
}

double fisheye_residual_deg(const MatchPair& pair, const std::vector<SourceIn>& src, double cx, double cy, double f,
                            std::int8_t parity, const Mat3& rot) {
  return pair_residual(pair, src, Lens{rot, f, 0, parity, cx, cy});
}

std::optional<FisheyeFit> fit_fisheye(const TrialMatch& tm, const std::vector<SourceIn>& src, double cx, double cy,
                                      double f0, FisheyeLens lens) {
  const auto& cat = astro::star_catalogue();
  const double W = 2 * cx, H = 2 * cy;
  std::vector<MatchPair> M = tm.matches;
  Lens L{tm.rot, f0, 0, tm.parity, cx, cy};
  const double cone = std::min(1.1 * std::sqrt(cx * cx + cy * cy) / f0, 1.75);
  const std::size_t limit = kFisheyePredictedPerSource * src.size();
  // The equidistant law about the image centre.
  for (int it = 0; it < 10; ++it) {
    if (M.size() < 8) return std::nullopt;
    const Vec3 axis = column(L.rot, 2);
    double srt = 0, stt = 0;
    for (const auto& p : M) {
      const double th = std::acos(std::clamp(dot(axis, star_vec(cat.stars[p.star])), -1.0, 1.0));
      const double r = std::hypot(src[p.source].x - cx, src[p.source].y - cy);
      srt += r * th, stt += th * th;
    }
    if (stt < 1e-9) return std::nullopt;
    L.f = srt / stt;
    L.rot = rotation_of(M, src, L);
    const double rho = rms_pairs(M, src, L);
    const double radius = std::max(2.5 * rho * px_per_deg(L) + 4, 5.0);
    auto next = rematch(predicted_stars(L, cone, W, H, limit), src, radius);
    if (next.size() < 8) break;
    const bool settled = it >= 2 && same_pairs(next, M);
    M = std::move(next);
    if (settled) break;
  }
  std::vector<MatchPair> kept = select_pairs(M, src, L);
  if (kept.size() < 10) return std::nullopt;
  double rho = rms_pairs(kept, src, L);
  if (!(L.f >= 200 && L.f <= 20000) || !std::isfinite(rho)) return std::nullopt;

  // The lens as it is, in two steps, each fitted with the rotation and the focal length on the
  // pairs of the law it refines and re-matched under it.
  if (lens != FisheyeLens::plain && kept.size() >= kFisheyeLensMinPairs) {
    const double h = std::hypot(cx, cy);
    // The fit from `from` on `pairs`, then re-matched under it within a radius that tightens as
    // it fits; `fit_on` is the fit of one parameter set.
    auto refine = [&](const Lens& from, std::vector<MatchPair> KM, auto fit_on)
        -> std::optional<std::pair<Lens, std::vector<MatchPair>>> {
      auto fit = [&](const Lens& f0, const std::vector<MatchPair>& pairs) {
        return fit_on(f0, pairs, std::max(1.5 * median_pixel_error(f0, pairs, src, cone), 0.5));
      };
      auto K = fit(from, KM);
      const double widen[4] = {4, 2, 1, 0.5};
      for (int it = 0; it < 4 && K; ++it) {
        const double radius = std::max(3 * median_pixel_error(*K, KM, src, cone), 1.0) + widen[it];
        auto next = rematch(predicted_stars(*K, cone, W, H, limit), src, radius);
        if (next.size() < kFisheyeLensMinPairs) break;
        if (same_pairs(next, KM)) break;
        auto nk = fit(*K, next);
        if (!nk) break;
        K = nk, KM = std::move(next);
      }
      if (!K) return std::nullopt;
      return std::make_pair(*K, std::move(KM));
    };
    // Kept when it clearly beats the law it refines (by `gain` in rms) on about as many stars (the
    // refined law's edge pairs may be wrong ones the lens drops: a fifth fewer is allowed), with
    // its axis within a quarter of the half diagonal of the image centre and its focal in range.
    struct Judged {
      Lens lens;
      std::vector<MatchPair> kept;
      double rho;
    };
    // A refinement that clearly beats the law it refines (by `gain` in rms) on about as many
    // stars (the refined law's edge pairs may be wrong ones the lens drops: a fifth fewer is
    // allowed), with its axis within a quarter of the half diagonal of the image centre, its
    // asymmetric terms within their bound and its focal in range; none otherwise.
    auto judge = [&](const std::optional<std::pair<Lens, std::vector<MatchPair>>>& K,
                     double gain) -> std::optional<Judged> {
      if (!K) return std::nullopt;
      const Lens& KL = K->first;
      auto kkept = select_pairs(K->second, src, KL);
      const double krho = rms_pairs(kkept, src, KL);
      // Fewer pairs are enough when they are less likely by chance: the plain law's wide radius
      // takes stray sources that the lens's tight one leaves out.
      const bool as_many = 5 * kkept.size() >= 4 * kept.size() ||
                           chance_of(KL, kkept.size(), krho, src.size(), cone, W, H, limit) <=
                               chance_of(L, kept.size(), rho, src.size(), cone, W, H, limit);
      const bool bounded = std::all_of(KL.asym.begin(), KL.asym.end(),
                                       [](double a) { return std::fabs(a) <= kFisheyeMaxAsym; });
      if (!(std::isfinite(krho) && krho < gain * rho && as_many && bounded && KL.f >= 200 && KL.f <= 20000 &&
            std::hypot(KL.cx - cx, KL.cy - cy) <= 0.25 * h))
        return std::nullopt;
      return Judged{KL, std::move(kkept), krho};
    };
    auto keep = [&](std::optional<Judged> J) {
      if (!J) return false;
      L = J->lens, kept = std::move(J->kept), rho = J->rho;
      return true;
    };
    // The symmetric lens: its law's cubic term and its optical axis fitted with the rotation and
    // the focal length on the plain law's pairs.
    const bool measured = keep(judge(refine(L, kept,
                                            [&](const Lens& f0, const std::vector<MatchPair>& pairs, double c) {
                                              return fit_lens<7>(f0, pairs, src, cone, c);
                                            }),
                                     0.7));
    // Then what its decentred or tilted elements add, fitted with everything else on the
    // symmetric lens's pairs. On a symmetric lens the eight terms lower the rms of n >= 40 pairs
    // by their share of the 2n residuals only, to no less than 0.94 times: 0.8 is a lens that
    // departs from symmetry.
    if (lens == FisheyeLens::whole && measured && kept.size() >= kFisheyeAsymMinPairs) {
      auto whole_fit = [&](const Lens& f0, const std::vector<MatchPair>& pairs, double c) {
        return fit_lens<15>(f0, pairs, src, cone, c);
      };
      // The axis and the asymmetric terms trade against each other and the pointing: with few
      // stars near the centre the sky holds two such solutions, their axes on either side of the
      // symmetric lens's, equally good at the rim and a tenth to a quarter of a degree apart at the
      // frame's centre. Which one a fit from the symmetric lens falls into depends on the framing,
      // so both are fitted: from the symmetric lens, and from its axis mirrored about the
      // symmetric one.
      auto first = judge(refine(L, kept, whole_fit), kFisheyeAsymGain);
      std::optional<Judged> other;
      if (first) {
        Lens start = L;
        start.cx = 2 * L.cx - first->lens.cx, start.cy = 2 * L.cy - first->lens.cy;
        other = judge(refine(start, kept, whole_fit), kFisheyeAsymGain);
      }
      if (first && other) {
        // Judged on the pairs both keep: a solution that drops its worst-fitting stars lowers its
        // own rms without fitting the sky better.
        std::vector<MatchPair> both;
        for (const auto& p : first->kept)
          if (std::any_of(other->kept.begin(), other->kept.end(),
                          [&](const MatchPair& q) { return q.source == p.source && q.star == p.star; }))
            both.push_back(p);
        const bool pick_first = fisheye_pick_refinement(
            rms_pairs(both, src, first->lens), both.size(), rms_pairs(both, src, other->lens), both.size(),
            frame_centre_shift(L, first->lens, cx, cy), frame_centre_shift(L, other->lens, cx, cy));
        keep(pick_first ? std::move(first) : std::move(other));
      } else {
        keep(first ? std::move(first) : std::move(other));
      }
    }
  }
  // Acceptance in angle, and against chance on the stars the answer predicts.
  if (!(rho <= (lens != FisheyeLens::plain ? kFisheyeMaxResidualDeg : kFisheyeTrialMaxResidualDeg))) return std::nullopt;
  if (!(chance_of(L, kept.size(), rho, src.size(), cone, W, H, limit) < kChanceMatchLimit)) return std::nullopt;
  return FisheyeFit{L.rot, L.f, L.parity, std::move(kept), rho, L.k, L.cx, L.cy, L.asym};
}

std::vector<MatchedStar> fisheye_matched_list(const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
                                              const astro::StarCatalogue& cat) {
  return matched_star_list(pairs, src, cat);
}

}  // namespace solve
