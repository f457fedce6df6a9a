// The whole-lens fit's acceptance rules on a lens made in the test: a barrel about an optical
// axis off the image centre, its stars a catalogue of their own placed on a jittered grid over a
// 1280 x 960 frame, every source exactly where the lens puts its star.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "solve/solver.hpp"
#include "solve/whole_lens.hpp"

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kW = 1280, kH = 960, kCx = kW / 2, kCy = kH / 2;
const double kHalfDiagonal = std::hypot(kCx, kCy);  // 800 px

// 0.04 degree per pixel, rolled 20 degrees, the optical axis `off` half diagonals from the image
// centre along (0.8, 0.6).
solve::WcsLite lens(double off, double k1, double k2) {
  solve::WcsLite w;
  w.crval = {100, 30};
  w.crpix = {kCx + 0.8 * off * kHalfDiagonal, kCy + 0.6 * off * kHalfDiagonal};
  const double s = 0.04 * kDeg, c = std::cos(20 * kDeg), n = std::sin(20 * kDeg);
  w.cd = {{{-s * c, s * n}, {s * n, s * c}}};
  w.k1 = k1;
  w.k2 = k2;
  w.r0 = kHalfDiagonal;
  return w;
}

// The farthest frame corner from the lens's axis, pixels.
double corner_reach(const solve::WcsLite& w) {
  double d = 0;
  for (double x : {0.0, kW})
    for (double y : {0.0, kH}) d = std::max(d, std::hypot(x - w.crpix[0], y - w.crpix[1]));
  return d;
}

// The barrel k1 (k2 = 0) whose fold falls on the farthest corner.
double k1_folding_at_the_corner(double off) {
  double lo = -0.5, hi = -0.01;  // folds inside the frame, and far beyond it
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    const auto w = lens(off, mid, 0);
    (solve::wcs_fold_reach(w) * w.r0 < corner_reach(w) ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

struct Scene {
  astro::StarCatalogue cat;
  std::vector<solve::SourceIn> src;
  solve::TanFit base;
  std::size_t good = 0;  // sources on their stars
};

// A star per grid point short of the fold, its source where `truth` puts it, paired with it in
// the radial fit `base` starts from (the axis 4 px off, no k2). `strays` sources more, the
// faintest, each 50 px from one of the outermost stars, which the radial fit paired with that
// star: no star lies near them.
Scene scene(const solve::WcsLite& truth, std::size_t strays, double base_residual_deg) {
  Scene s;
  const double reach = std::min(solve::wcs_fold_reach(truth) * truth.r0 * 0.97, 1e9);
  for (int gy = 0; gy < 10; ++gy)
    for (int gx = 0; gx < 13; ++gx) {
      const double x = 40 + 100 * gx + (gx * 7 + gy * 13) % 21 - 10, y = 30 + 100 * gy + (gx * 11 + gy * 5) % 17 - 8;
      if (std::hypot(x - truth.crpix[0], y - truth.crpix[1]) > reach) continue;
      const solve::RaDec rd = solve::wcs_pixel_to_radec(truth, x, y);
      const auto p = solve::wcs_radec_to_pixel(truth, rd.ra, rd.dec);
      if (!p) continue;
      const double ra = rd.ra * kDeg, dec = rd.dec * kDeg;
      const auto i = static_cast<std::uint32_t>(s.cat.stars.size());
      s.cat.stars.push_back({rd.ra, rd.dec, std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec),
                             2.0f + 0.01f * float(i)});
      s.src.push_back({p->x, p->y, 1000.0 - i, i + 1, std::nullopt});
      s.base.matches.push_back({i, i});
    }
  s.good = s.src.size();
  std::vector<std::uint32_t> outer(s.good);
  for (std::uint32_t i = 0; i < s.good; ++i) outer[i] = i;
  std::sort(outer.begin(), outer.end(), [&](auto a, auto b) {
    return std::hypot(s.src[a].x - kCx, s.src[a].y - kCy) > std::hypot(s.src[b].x - kCx, s.src[b].y - kCy);
  });
  for (std::size_t k = 0; k < strays; ++k) {
    const auto& anchor = s.src[outer[k]];
    const double toward = anchor.x > kCx ? -1 : 1;  // inwards, where the stars are
    s.src.push_back({anchor.x + 40 * toward, anchor.y + 30 * toward, 10.0 - double(k) / 100, 0, std::nullopt});
    s.base.matches.push_back({s.src.size() - 1, outer[k]});
  }
  s.base.wcs = truth;
  s.base.wcs.crpix = {truth.crpix[0] + 4, truth.crpix[1] - 3};
  s.base.wcs.k2 = 0;
  s.base.residual_deg = base_residual_deg;
  return s;
}

// Kept only when the optical centre lies within a quarter of the half diagonal of the image
// centre (200 px here), the farthest corner short of the fold, the residual below 0.7 of the
// radial fit's and the pairs at least nine tenths of the radial fit's (here 130 stars: 14 wrong
// pairs more are allowed, 15 are not).
TEST(RefineLens, KeptOnlyWhenTheWholeFrameMapsOnAboutAsManyStars) {
  const double at_fold = k1_folding_at_the_corner(0.1);
  struct Row {
    const char* what;
    double off, k1, k2;
    std::size_t strays;
    double base_residual_deg;
    bool kept;
  } rows[] = {
      {"axis 0.24 of the half diagonal off", 0.24, -0.1, 0.01, 0, 0.05, true},
      {"axis 0.26 off", 0.26, -0.1, 0.01, 0, 0.05, false},
      {"axis 0.1 off", 0.1, -0.1, 0.01, 0, 0.05, true},
      {"axis 0.3 off", 0.3, -0.1, 0.01, 0, 0.05, false},
      {"fold just past the corner", 0.1, 0.95 * at_fold, 0, 0, 0.05, true},
      {"fold just inside the corner", 0.1, 1.05 * at_fold, 0, 0, 0.05, false},
      {"14 pairs dropped", 0.1, -0.1, 0.01, 14, 0.05, true},
      {"15 pairs dropped", 0.1, -0.1, 0.01, 15, 0.05, false},
      {"a radial fit without residual", 0.1, -0.1, 0.01, 0, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const solve::WcsLite truth = lens(r.off, r.k1, r.k2);
    const Scene s = scene(truth, r.strays, r.base_residual_deg);
    if (r.strays) {
      ASSERT_EQ(s.good, 130u);
    }
    ASSERT_GE(s.good, 100u);
    const auto fit = solve::refine_lens(s.base, s.src, s.cat, kCx, kCy);
    ASSERT_EQ(fit.has_value(), r.kept);
    if (!fit) continue;
    EXPECT_NEAR(fit->wcs.crpix[0], truth.crpix[0], 0.05);
    EXPECT_NEAR(fit->wcs.crpix[1], truth.crpix[1], 0.05);
    EXPECT_NEAR(fit->wcs.k1, truth.k1, 1e-4);
    EXPECT_EQ(fit->matches.size(), s.good);
    EXPECT_LT(fit->residual_deg, 1e-5);
  }
}

}  // namespace
