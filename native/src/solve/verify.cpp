// Projection of pixels to camera unit vectors, the Kabsch rotation fit, and the verification of
// a candidate rotation against every usable source. Degrees; camera frame as in solver.hpp.
#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "astro/astro.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {
using astro::kDeg;
// Pixels become camera-frame unit vectors, fit_rotation turns vector pairs into a rotation, and
// verify_matches judges a candidate by pairing sources with catalogue stars. Candidate stars come
// from a list of those in a cone about the rotated optical axis or from a VerifyHash, an
// open-addressed table of grid cubes that build_verify_hash fills and star_within also reads. The
// table holds star indices, so it must be queried with the catalogue it was built from.
// chance_match_probability has the last word on whether the pairs could be luck.
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
}  // namespace

// With f = 1000 px, dx = 1000 and dy = 0 the tangent-plane branch gives (0.707, 0, 0.707), 45
// degrees off axis; the fisheye branch takes r / f = 1 radian as the angle and gives (0.841, 0,
// 0.540).
Vec3 project_one(PixelXY p, PixelXY centre, double f, bool fisheye, std::int8_t parity) {
  const double dx = p.x - centre.x, dy = p.y - centre.y;
  Vec3 v;
  if (!fisheye) {
    const double ux = dx / f, uy = dy / f;
    const double n = std::sqrt(ux * ux + uy * uy + 1.0);
    v = {ux / n, uy / n, 1.0 / n};
  } else {
    const double r = std::sqrt(dx * dx + dy * dy);
    // r is a divisor below: a source on the centre gets the axis itself instead of 0 / 0.
    if (r < 1e-9) {
      v = {0, 0, 1};
    } else {
      const double th = r / f;
      v = {std::sin(th) * dx / r, std::sin(th) * dy / r, std::cos(th)};
    }
  }
  // verify_matches makes the same flip on its own input, so vectors mirrored here would be
  // mirrored back there.
  if (parity == -1) v[0] = -v[0];
  return v;
}

std::vector<Vec3> project_sources(std::span<const PixelXY> positions, std::span<const std::uint64_t> ranks,
                                  PixelXY centre, double f, bool fisheye, std::int8_t parity) {
  std::vector<Vec3> out;
  out.reserve(ranks.size());
  for (auto r : ranks) out.push_back(project_one(positions[r], centre, f, fisheye, parity));
  return out;
}

std::vector<Vec3> project_all(std::span<const PixelXY> positions, PixelXY centre, double f, bool fisheye,
                              std::int8_t parity) {
  std::vector<Vec3> out;
  out.reserve(positions.size());
  for (const auto& p : positions) out.push_back(project_one(p, centre, f, fisheye, parity));
  return out;
}

Vec3 mat_mul(const Mat3& r, const Vec3& v) {
  return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
          r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

// The result minimises the summed squared distance between R * camera[k] and sky[k]. At least two
// pairs in non-parallel directions are needed, or the turn about the remaining axis is arbitrary.
Mat3 fit_rotation(std::span<const Vec3> camera, std::span<const Vec3> sky) {
  const std::size_t n = std::min(camera.size(), sky.size());
  Eigen::Matrix3d h = Eigen::Matrix3d::Zero();  // sum of p q^T
  for (std::size_t k = 0; k < n; ++k)
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) h(a, b) += camera[k][a] * sky[k][b];
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  svd.setThreshold(1.1102230246251565e-15);
  const Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  // A reflection flips the axis of the smallest singular value (Eigen sorts them descending).
  if ((v * u.transpose()).determinant() < 0) d(2, 2) = -1;
  // h has camera on its rows and sky on its columns, so V stands on the left to map camera to sky;
  // the other order gives the inverse.
  const Eigen::Matrix3d r = v * d * u.transpose();
  Mat3 out;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) out[a][b] = r(a, b);
  return out;
}

namespace {
// Floor, not truncation: a cast alone would file -0.3 and 0.3 cells both in cube 0, making that
// cube twice as wide as the rest.
std::int64_t cube_of(double c, double cell) { return static_cast<std::int64_t>(std::floor(c / cell)); }
// Each index takes 21 bits, so it must lie in [-2^20, 2^20). The smallest cell, 1/2^19, keeps
// unit-vector indexes within 2^19 of zero, which leaves room for the neighbour step.
std::uint64_t pack_cube(std::int64_t x, std::int64_t y, std::int64_t z) {
  constexpr std::int64_t off = 1 << 20;
  return (std::uint64_t(x + off) << 42) | (std::uint64_t(y + off) << 21) | std::uint64_t(z + off);
}
}  // namespace

namespace {
// The slot is taken from the low bits, where a packed key holds z; unmixed, cubes differing in x
// alone would collide.
std::uint64_t mix(std::uint64_t k) {  // the splitmix64 finaliser
  k ^= k >> 30;
  k *= 0xbf58476d1ce4e5b9ULL;
  k ^= k >> 27;
  k *= 0x94d049bb133111ebULL;
  return k ^ (k >> 31);
}
}  // namespace

// Linear probing ends at the key or at an empty slot. The builder keeps at least half the slots
// empty, so the loop stops, and a power-of-two size makes the mask valid.
std::span<const std::uint32_t> VerifyHash::cube(std::uint64_t key) const {
  if (keys.empty()) return {};
  const std::size_t mask = keys.size() - 1;
  for (std::size_t s = mix(key) & mask;; s = (s + 1) & mask) {
    if (keys[s] == key) return std::span<const std::uint32_t>(stars).subspan(first[s], last[s] - first[s]);
    if (keys[s] == kNoCube) return {};
  }
}

// Later queries may use a radius up to radius_deg; with a larger one, stars could lie outside the
// eight cubes visited.
VerifyHash build_verify_hash(const astro::StarCatalogue& cat, std::size_t n_verify, double radius_deg) {
  VerifyHash h;
  // Twice the chord of the radius, widened well beyond rounding; never below 1/2^19 so indexes fit.
  h.cell = std::max(4 * std::sin(std::min(radius_deg, 180.0) * kDeg / 2) * (1 + 1e-6) + 1e-12, 1.0 / (1 << 19));
  const std::size_t n = std::min(n_verify, cat.stars.size());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> filed;  // (cube, star)
  filed.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& s = cat.stars[i];
    filed.push_back({pack_cube(cube_of(s.x, h.cell), cube_of(s.y, h.cell), cube_of(s.z, h.cell)), i});
  }
  // Sorting brings the stars of a cube together in ascending index, so one first..last range
  // describes each cube.
  std::sort(filed.begin(), filed.end());
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  h.keys.assign(slots, VerifyHash::kNoCube);
  h.first.assign(slots, 0);
  h.last.assign(slots, 0);
  h.stars.reserve(n);
  for (std::size_t a = 0; a < filed.size();) {
    std::size_t b = a;
    while (b < filed.size() && filed[b].first == filed[a].first) ++b;
    // Each key is filed once, so the probe looks for a free slot and need not compare keys.
    std::size_t s = mix(filed[a].first) & (slots - 1);
    while (h.keys[s] != VerifyHash::kNoCube) s = (s + 1) & (slots - 1);
    h.keys[s] = filed[a].first;
    h.first[s] = static_cast<std::uint32_t>(h.stars.size());
    for (std::size_t k = a; k < b; ++k) h.stars.push_back(filed[k].second);
    h.last[s] = static_cast<std::uint32_t>(h.stars.size());
    a = b;
  }
  return h;
}

bool star_within(const VerifyHash& hash, const astro::StarCatalogue& cat, const Vec3& v, double radius_deg) {
  // A cheap test ahead of angle_deg; the 1e-9 slack keeps rounding from dropping a star the exact
  // test would accept.
  const double cos_pre = std::cos(std::min(radius_deg, 180.0) * kDeg) - 1e-9;
  std::int64_t c[3], step[3];
  for (int a = 0; a < 3; ++a) {
    c[a] = cube_of(v[a], hash.cell);
    // Half a cell covers the radius, so the nearer neighbour is enough. With cell 0.04 and v =
    // 0.05, c is 1 and the offset 0.01 is below 0.02, so step is -1: cubes 0 and 1 span 0 to 0.08,
    // which holds 0.03 to 0.07.
    step[a] = v[a] - double(c[a]) * hash.cell < hash.cell / 2 ? -1 : 1;
  }
  for (std::int64_t dx = 0; dx <= 1; ++dx)
    for (std::int64_t dy = 0; dy <= 1; ++dy)
      for (std::int64_t dz = 0; dz <= 1; ++dz) {
        for (std::uint32_t i : hash.cube(pack_cube(c[0] + dx * step[0], c[1] + dy * step[1], c[2] + dz * step[2]))) {
          const Vec3 sv = star_vec(cat.stars[i]);
          if (dot(v, sv) < cos_pre) continue;
          if (angle_deg(v, sv) < radius_deg) return true;
        }
      }
  return false;
}

// Pairing is greedy in the order of vectors: a star taken by an earlier source is closed to later
// ones. Unpaired sources still count as trials in the chance test.
std::optional<TrialMatch> verify_matches(const Mat3& rot, std::int8_t parity, std::span<const Vec3> vectors,
                                         const astro::StarCatalogue& cat, std::size_t n_verify, double diag_fov_deg,
                                         double radius_deg, const VerifyHash* hash) {
  const Vec3 axis{rot[0][2], rot[1][2], rot[2][2]};
  // Half the diagonal reaches the frame's corners; 0.75 adds a margin, so a 40 degree diagonal
  // gives a 30 degree cone.
  const double cos_cone = std::cos(0.75 * diag_fov_deg * kDeg);
  const std::size_t n = std::min(n_verify, cat.stars.size());
  // With the hash the cone stars are only counted, after the pairs: a candidate with fewer than
  // 8 pairs (nearly every wrong one) is refused without a scan of the verification stars.
  std::vector<std::uint32_t> cone;
  if (!hash) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (dot(axis, star_vec(cat.stars[i])) > cos_cone) cone.push_back(i);
    if (cone.size() < 8) return std::nullopt;
  }
  // Only stars whose dot product clears this bound can be within the radius.
  const double cos_pre = std::cos(std::min(radius_deg, 180.0) * kDeg) - 1e-9;
  std::unordered_set<std::uint32_t> used;
  TrialMatch tm;
  tm.rot = rot;
  tm.parity = parity;
  double sum = 0;
  for (std::size_t r = 0; r < vectors.size(); ++r) {
    Vec3 v = vectors[r];
    if (parity == -1) v[0] = -v[0];
    const Vec3 w = mat_mul(rot, v);
    double best = radius_deg;
    std::int64_t best_star = -1;
    if (hash) {
      // Same choice as the cone scan: smallest angle, ties to the earlier (lower-index) star.
      // The cube of w and, on each axis, the neighbour on the side of w's half of it.
      std::int64_t c[3], step[3];
      for (int a = 0; a < 3; ++a) {
        c[a] = cube_of(w[a], hash->cell);
        step[a] = w[a] - double(c[a]) * hash->cell < hash->cell / 2 ? -1 : 1;
      }
      for (std::int64_t dx = 0; dx <= 1; ++dx)
        for (std::int64_t dy = 0; dy <= 1; ++dy)
          for (std::int64_t dz = 0; dz <= 1; ++dz) {
            for (std::uint32_t s : hash->cube(pack_cube(c[0] + dx * step[0], c[1] + dy * step[1], c[2] + dz * step[2]))) {
              const Vec3 sv = star_vec(cat.stars[s]);
              // The hash covers the whole sky, so the cone test is repeated here to admit the same
              // stars as the list does.
              if (dot(w, sv) < cos_pre || !(dot(axis, sv) > cos_cone) || used.count(s)) continue;
              const double a = angle_deg(w, sv);
              // Without the best_star check a star exactly at the radius would count as a tie,
              // though the cone scan refuses it.
              if (a < best || (a == best && best_star >= 0 && s < best_star)) best = a, best_star = s;
            }
          }
    } else {
      for (std::uint32_t s : cone) {
        const Vec3 sv = star_vec(cat.stars[s]);
        if (dot(w, sv) < cos_pre || used.count(s)) continue;
        const double a = angle_deg(w, sv);
        if (a < best) best = a, best_star = s;
      }
    }
    if (best_star >= 0) {
      tm.matches.push_back(MatchPair{r, static_cast<std::uint32_t>(best_star)});
      used.insert(static_cast<std::uint32_t>(best_star));
      sum += best * best;
    }
  }
  if (tm.matches.size() < 8) return std::nullopt;
  std::size_t n_cone = cone.size();
  if (hash) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (dot(axis, star_vec(cat.stars[i])) > cos_cone) ++n_cone;
    if (n_cone < 8) return std::nullopt;
  }
  // Chance of a random direction in the cone falling within the radius of a cone star.
  const double cap_cone = 1 - cos_cone, cap_r = 1 - std::cos(std::min(radius_deg, 180.0) * kDeg);
  // Cap areas go as 1 - cos. For 100 stars, a 0.1 degree radius and a 30 degree cone, p = 100 *
  // 1.523e-6 / 0.134, about 0.0011. Overlapping caps are counted twice, so p errs high.
  const double p = std::min(1.0, double(n_cone) * cap_r / cap_cone);
  // Written as a negated "less than" so that a NaN probability is refused too.
  if (!(chance_match_probability(tm.matches.size(), vectors.size(), p) < kChanceMatchLimit)) return std::nullopt;
  tm.rms_deg = std::sqrt(sum / double(tm.matches.size()));
  return tm;
}

// The chance of at least this many random hits: 8 pairs among 20 sources become 3 or more
// successes in 15 trials.
double chance_match_probability(std::size_t pairs, std::size_t sources, double p) {
  // The triangle's three pairs and the pyramid's two were chosen to match: they prove nothing.
  constexpr std::size_t kChosen = 5;
  if (pairs <= kChosen) return 1;
  const std::size_t k = pairs - kChosen, n = sources > kChosen ? sources - kChosen : 0;
  if (k > n) return 0;
  // The two ends are answered here because log(0) would follow below.
  if (p <= 0) return 0;
  if (p >= 1) return 1;
  // Upper tail of the binomial law, its terms taken relative to the first in logarithms.
  const double lp = std::log(p), lq = std::log1p(-p);
  double sum = 0;
  // lgamma(x + 1) is log x!, which avoids factorials too large for a double.
  const double l0 = std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1) + double(k) * lp + double(n - k) * lq;
  for (std::size_t j = k; j <= n; ++j) {
    const double lj = std::lgamma(double(n) + 1) - std::lgamma(double(j) + 1) - std::lgamma(double(n - j) + 1) + double(j) * lp + double(n - j) * lq;
    sum += std::exp(lj - l0);
  }
  return std::exp(l0) * sum;
}

// No parity flip is made here, so the camera vectors must already carry any mirror.
std::vector<std::string> trace_residuals(std::span<const Vec3> camera, std::span<const Vec3> sky, const Mat3& rot) {
  std::vector<std::string> out;
  const std::size_t n = std::min(camera.size(), sky.size());
  for (std::size_t k = 0; k < n; ++k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", angle_deg(mat_mul(rot, camera[k]), sky[k]));
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace solve
