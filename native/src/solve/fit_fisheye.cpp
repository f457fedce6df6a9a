// Equidistant fisheye fit (r = f theta about the image centre): focal slope and rotation refits
// with re-matching of the whole catalogue, then outlier selection. Angles in degrees, theta in
// radians, focal in pixels per radian.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "solve/solver.hpp"

namespace solve {

namespace {
constexpr double kDeg = 0.017453292519943295;
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 column(const Mat3& r, int c) { return {r[0][c], r[1][c], r[2][c]}; }

double rms_pairs(const std::vector<MatchPair>& m, const std::vector<SourceIn>& src, double cx, double cy, double f,
                 std::int8_t parity, const Mat3& rot) {
  double sum = 0;
  for (const auto& p : m) {
    const double r = fisheye_residual_deg(p, src, cx, cy, f, parity, rot);
    sum += r * r;
  }
  return std::sqrt(sum / double(m.size()));
}
}  // namespace

double fisheye_residual_deg(const MatchPair& pair, const std::vector<SourceIn>& src, double cx, double cy, double f,
                            std::int8_t parity, const Mat3& rot) {
  const auto& s = src[pair.source];
  const Vec3 v = project_one({s.x, s.y}, {cx, cy}, f, true, parity);
  return angle_deg(mat_mul(rot, v), star_vec(astro::star_catalogue().stars[pair.star]));
}

std::optional<FisheyeFit> fit_fisheye(const TrialMatch& tm, const std::vector<SourceIn>& src, double cx, double cy,
                                      double f0) {
  const auto& cat = astro::star_catalogue();
  std::vector<MatchPair> M = tm.matches;
  Mat3 R = tm.rot;
  double f = f0;
  const std::int8_t parity = tm.parity;
  const double cone = std::min(1.1 * std::sqrt(cx * cx + cy * cy) / f0, 1.75);
  const double W = 2 * cx, H = 2 * cy;
  for (int it = 0; it < 10; ++it) {
    if (M.size() < 8) return std::nullopt;
    const Vec3 axis = column(R, 2);
    double srt = 0, stt = 0;
    for (const auto& p : M) {
      const double th = std::acos(std::clamp(dot(axis, star_vec(cat.stars[p.star])), -1.0, 1.0));
      const double r = std::hypot(src[p.source].x - cx, src[p.source].y - cy);
      srt += r * th, stt += th * th;
    }
    if (stt < 1e-9) return std::nullopt;
    f = srt / stt;
    std::vector<Vec3> cam, sky;
    for (const auto& p : M) {
      cam.push_back(project_one({src[p.source].x, src[p.source].y}, {cx, cy}, f, true, parity));
      sky.push_back(star_vec(cat.stars[p.star]));
    }
    R = fit_rotation(cam, sky);
    const double rho = rms_pairs(M, src, cx, cy, f, parity, R);
    const double radius = std::max(2.5 * rho * kDeg * f + 4, 5.0);
    const Vec3 a = column(R, 2), c0 = column(R, 0), c1 = column(R, 1);
    struct P {
      double x, y;
      std::uint32_t star;
    };
    std::vector<P> proj;
    for (std::uint32_t i = 0; i < cat.stars.size(); ++i) {
      const Vec3 s = star_vec(cat.stars[i]);
      const double th = std::acos(std::clamp(dot(a, s), -1.0, 1.0));
      if (!(th <= cone)) continue;
      const double u = dot(c0, s), v = dot(c1, s), rr = std::sqrt(u * u + v * v);
      double px = cx, py = cy;
      if (rr >= 1e-9) px = cx + parity * f * th * u / rr, py = cy + f * th * v / rr;
      if (px > -0.05 * W && px < 1.05 * W && py > -0.05 * H && py < 1.05 * H) proj.push_back({px, py, i});
    }
    std::vector<MatchPair> next;
    std::unordered_set<std::uint32_t> taken;
    for (std::uint64_t r = 0; r < src.size(); ++r) {
      // Squared distances: this loop runs over every frame star for every source.
      double best = radius * radius;
      const P* pick = nullptr;
      for (const auto& q : proj) {
        const double dx = src[r].x - q.x, dy = src[r].y - q.y, d = dx * dx + dy * dy;
        if (d < best && !taken.count(q.star)) best = d, pick = &q;
      }
      if (pick) next.push_back({r, pick->star}), taken.insert(pick->star);
    }
    if (next.size() < 8) break;
    const bool settled = it >= 2 && next.size() == M.size() &&
                         std::equal(next.begin(), next.end(), M.begin(), [](const MatchPair& x, const MatchPair& y) {
                           return x.source == y.source && x.star == y.star;
                         });
    M = std::move(next);
    if (settled) break;
  }
  const double rho = rms_pairs(M, src, cx, cy, f, parity, R);
  std::vector<MatchPair> kept;
  for (const auto& p : M)
    if (fisheye_residual_deg(p, src, cx, cy, f, parity, R) < 2 * std::max(rho, 1e-5)) kept.push_back(p);
  if (kept.size() < 10) return std::nullopt;
  const double rho2 = rms_pairs(kept, src, cx, cy, f, parity, R);
  if (!(f >= 200 && f <= 20000) || !std::isfinite(rho2)) return std::nullopt;
  return FisheyeFit{R, f, parity, std::move(kept), rho2};
}

std::vector<MatchedStar> fisheye_matched_list(const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
                                              const astro::StarCatalogue& cat) {
  return matched_star_list(pairs, src, cat);
}

}  // namespace solve
