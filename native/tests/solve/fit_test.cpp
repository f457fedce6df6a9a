// Tangent-plane and fisheye fits recovering a known camera from synthetic matches, and the
// rotation fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "lib/solve_json.hpp"
#include "solve/solver.hpp"
#include "support/sky_fixture.hpp"
#include "support/synth_field.hpp"

namespace fit_test {

namespace {

constexpr double kDeg = 0.017453292519943295;

struct Prepared {
  std::vector<solve::SourceIn> sources;  // flux-ranked
  solve::TrialMatch tm;
  hc_test::SynthField field;
};

// Ranked sources and the true pairs of the brightest `n_pairs` real stars, with the true rotation.
// Pairs are taken within `central` half diagonals of the centre, as a verification would give.
Prepared prepare(const hc_test::SynthOptions& o, std::size_t n_pairs, double central = 2.0) {
  Prepared p;
  p.field = hc_test::make_synth_field(o);
  std::vector<std::size_t> order(p.field.sources.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return p.field.sources[a].flux > p.field.sources[b].flux; });
  for (std::size_t r = 0; r < order.size() && r < 120; ++r) {
    p.sources.push_back(p.field.sources[order[r]]);
    const auto t = p.field.truth[order[r]];
    const auto& s = p.field.sources[order[r]];
    const double cx = o.width / 2.0, cy = o.height / 2.0;
    const bool inside = std::hypot(s.x - cx, s.y - cy) < central * std::hypot(cx, cy);
    if (t >= 0 && inside && p.tm.matches.size() < n_pairs) p.tm.matches.push_back({r, std::uint32_t(t)});
  }
  p.tm.rot = p.field.fisheye.rot;
  p.tm.parity = static_cast<std::int8_t>(o.parity);
  return p;
}

// Largest pixel distance between two tangent-plane solutions over the frame.
double max_pixel_error(const solve::WcsLite& a, const solve::WcsLite& truth, double w, double h) {
  double worst = 0;
  for (double x = 0; x <= w; x += w / 8)
    for (double y = 0; y <= h; y += h / 8) {
      const auto s = solve::wcs_pixel_to_radec(a, x, y);
      const auto p = solve::wcs_radec_to_pixel(truth, s.ra, s.dec);
      if (!p) return 1e9;
      worst = std::max(worst, std::hypot(p->x - x, p->y - y));
    }
  return worst;
}

}  // namespace

TEST(FitWcsTan, RecoversKnownCameraWithAndWithoutDistortion) {
  struct Row { double k1; int parity; };
  for (const Row r : {Row{0, 1}, Row{0.04, 1}, Row{0, -1}, Row{-0.05, -1}}) {
    hc_test::SynthOptions o;
    o.ra_deg = 120, o.dec_deg = 30, o.roll_deg = 25, o.parity = r.parity, o.fov_deg = 50, o.k1 = r.k1;
    o.max_stars = 150, o.pos_noise_px = 0.1;
    auto p = prepare(o, 10, 0.4);
    auto fit = solve::fit_wcs_tan(p.tm, p.sources, 960, 540);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->wcs.crpix[0], 960);
    EXPECT_EQ(fit->wcs.r0, std::sqrt(960.0 * 960 + 540 * 540));
    EXPECT_LT(max_pixel_error(fit->wcs, p.field.wcs, 1920, 1080), 0.5) << r.k1;
    EXPECT_GE(fit->matches.size(), 100u);
    if (r.k1 == 0) EXPECT_EQ(fit->wcs.k1, 0);
    else EXPECT_NEAR(fit->wcs.k1, r.k1, 0.005);
    for (const auto& m : fit->matches) EXPECT_EQ(p.field.truth[p.sources[m.source].id - 1], m.star);
  }
}

TEST(FitWcsTan, TooFewPairsYieldNone) {
  hc_test::SynthOptions o;
  o.ra_deg = 120, o.dec_deg = 30, o.fov_deg = 50, o.max_stars = 150;
  auto p = prepare(o, 5);
  EXPECT_FALSE(solve::fit_wcs_tan(p.tm, p.sources, 960, 540).has_value());
  p = prepare(o, 6);
  EXPECT_TRUE(solve::fit_wcs_tan(p.tm, p.sources, 960, 540).has_value());
}

TEST(FitFisheye, RecoversKnownFisheye) {
  for (int parity : {1, -1}) {
    hc_test::SynthOptions o;
    o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.parity = parity, o.fov_deg = 185, o.fisheye = true;
    o.width = 1600, o.height = 1200, o.max_stars = 250, o.pos_noise_px = 0.1, o.mag_limit = 4.5;
    auto p = prepare(o, 12);
    auto fit = solve::fit_fisheye(p.tm, p.sources, 800, 600, p.field.f_px * 1.05);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->f_px, p.field.f_px, 0.5);
    EXPECT_EQ(fit->parity, parity);
    solve::FisheyeLite got = p.field.fisheye;
    got.rot = fit->rot;
    got.f_px = fit->f_px;
    for (double x : {100.0, 800.0, 1500.0}) {
      const auto a = solve::fisheye_pixel_to_radec(got, x, 600), b = solve::fisheye_pixel_to_radec(p.field.fisheye, x, 600);
      const double ra1 = a.ra * kDeg, d1 = a.dec * kDeg, ra2 = b.ra * kDeg, d2 = b.dec * kDeg;
      const double sep = solve::angle_deg({std::cos(d1) * std::cos(ra1), std::cos(d1) * std::sin(ra1), std::sin(d1)},
                                          {std::cos(d2) * std::cos(ra2), std::cos(d2) * std::sin(ra2), std::sin(d2)});
      EXPECT_LT(sep * kDeg * p.field.f_px, 0.5);  // pixels
    }
    EXPECT_GE(fit->matches.size(), 100u);
  }
}

// Real all-sky lenses are not exactly equidistant and their axis is not the image centre: the fit
// measures the lens's cubic term and its axis when they clearly beat the plain law, and keeps
// the plain law (k 0, the image centre) for an equidistant lens on its axis.
TEST(FitFisheye, MeasuresTheLensAsItIs) {
  struct Row {
    bool equisolid;
    double k, dx, dy;
    std::uint32_t w, h;
    double fov;
  };
  const Row rows[] = {
      {true, 0, 0, 0, 1600, 1200, 185},     {true, 0, -30, 20, 1920, 1080, 150},
      {false, 0.06, 25, -18, 1600, 1200, 170}, {false, 0, 0, 0, 1600, 1200, 185},
  };
  for (const auto& r : rows) {
    hc_test::SynthOptions o;
    o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.fisheye = true, o.fov_deg = r.fov, o.width = r.w, o.height = r.h;
    o.max_stars = 250, o.pos_noise_px = 0.2, o.mag_limit = 4.5, o.seed = 11;
    o.equisolid = r.equisolid, o.fisheye_k = r.k, o.axis_dx = r.dx, o.axis_dy = r.dy;
    auto p = prepare(o, 12, 0.4);
    const double cx = r.w / 2.0, cy = r.h / 2.0;
    auto fit = solve::fit_fisheye(p.tm, p.sources, cx, cy, p.field.f_px * 1.05);
    ASSERT_TRUE(fit.has_value()) << r.equisolid << " " << r.k;
    const bool plain_lens = !r.equisolid && r.k == 0 && r.dx == 0 && r.dy == 0;
    // A symmetric lens, however far from equidistant, keeps no asymmetric term.
    for (double a : fit->asym) EXPECT_EQ(a, 0) << r.equisolid << " " << r.k;
    if (plain_lens) {
      EXPECT_EQ(fit->k, 0);
      EXPECT_EQ(fit->cx, cx);
      EXPECT_EQ(fit->cy, cy);
    } else {
      // 2 sin(theta / 2) = theta (1 - theta^2 / 24 + ...)
      EXPECT_NEAR(fit->k, r.equisolid ? -1.0 / 24 : r.k, 0.006) << r.equisolid << " " << r.k;
      EXPECT_LT(std::hypot(fit->cx - cx - r.dx, fit->cy - cy - r.dy), 2.0) << fit->cx << "," << fit->cy;
      auto plain = solve::fit_fisheye(p.tm, p.sources, cx, cy, p.field.f_px * 1.05, solve::FisheyeLens::plain);
      ASSERT_TRUE(plain.has_value());
      EXPECT_LT(fit->residual_deg * 3, plain->residual_deg);
    }
    EXPECT_LT(fit->residual_deg * 60, 3.0);  // arcminutes: 0.2 px of noise per axis is about 2 here
    EXPECT_GE(fit->matches.size(), 100u);
  }
}

// Decentred or tilted elements make a real lens's law depend on the direction about its axis.
// The symmetric law then trades the frame's centre for its rim: it misplaces the centre by a
// sixth of a degree or more while fitting most stars well. The whole fit measures the asymmetric
// terms and puts the centre right, mirrored or not.
TEST(FitFisheye, FollowsALensThatIsNotSymmetric) {
  struct Row {
    int parity;
    std::array<double, 8> asym;
  };
  const Row rows[] = {
      {1, {0.012, -0.008, -0.006, 0.004, 0.007, 0.005, -0.004, 0.003}},
      {-1, {-0.006, 0.010, 0.004, -0.005, 0.003, -0.008, 0.002, 0.004}},
  };
  for (const auto& r : rows) {
    hc_test::SynthOptions o;
    o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.fisheye = true, o.fov_deg = 140, o.width = 1920, o.height = 1080;
    o.parity = r.parity, o.max_stars = 250, o.pos_noise_px = 0.2, o.mag_limit = 4.5, o.seed = 11;
    o.fisheye_k = -0.05, o.axis_dx = 40, o.axis_dy = -50, o.fisheye_asym = r.asym;
    auto p = prepare(o, 12, 0.4);
    auto centre_error = [&](const solve::FisheyeFit& fit) {
      solve::FisheyeLite got{fit.rot, fit.f_px, fit.cx, fit.cy, fit.parity, fit.k, fit.asym};
      const auto a = solve::fisheye_pixel_to_radec(got, 959.5, 539.5);
      const auto b = solve::fisheye_pixel_to_radec(p.field.fisheye, 959.5, 539.5);
      return test_support::sky_separation_deg(a.ra, a.dec, b.ra, b.dec);
    };
    auto whole = solve::fit_fisheye(p.tm, p.sources, 960, 540, p.field.f_px * 1.05);
    auto radial = solve::fit_fisheye(p.tm, p.sources, 960, 540, p.field.f_px * 1.05, solve::FisheyeLens::radial);
    ASSERT_TRUE(whole.has_value()) << r.parity;
    ASSERT_TRUE(radial.has_value()) << r.parity;
    EXPECT_LT(centre_error(*whole), 0.02) << r.parity;
    std::printf("parity %+d: centre %.3f deg off under the whole lens, %.3f under the symmetric law\n", r.parity,
                centre_error(*whole), centre_error(*radial));
    EXPECT_GT(centre_error(*radial), 0.15) << r.parity;
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(whole->asym[i], r.asym[i], 0.002) << r.parity << " " << i;
    EXPECT_LT(whole->residual_deg * 60, 3.0);  // arcminutes: 0.2 px of noise per axis is about 2 here
    EXPECT_LT(whole->residual_deg * 3, radial->residual_deg);
    EXPECT_GE(whole->matches.size(), 100u);
  }
}

// Of two whole-lens fits of one sky: within twice the rms's scatter of each other (1 / sqrt(2 n)
// of it, n the pairs both keep) the one that moves the symmetric lens's centre least; past it,
// the smaller rms whatever the shift.
TEST(FitFisheye, OfTwoWholeLensFitsTheSkyDecidesThenTheLeastShift) {
  struct Row {
    double rho_a, rho_b;
    std::size_t n;
    double shift_a, shift_b;
    bool keep_a;
  };
  // n = 50: the scatter is a tenth, the tolerance 1.2.
  const Row rows[] = {
      {0.050, 0.045, 50, 0.10, 0.20, true},   // alike: the smaller shift
      {0.045, 0.050, 50, 0.20, 0.10, false},  // alike, the other way round
      {0.0539, 0.045, 50, 0.10, 0.20, true},  // 1.198 times: still alike
      {0.0541, 0.045, 50, 0.10, 0.20, false}, // 1.202 times: the sky decides
      {0.045, 0.0541, 50, 0.20, 0.10, true},
      {0.060, 0.045, 200, 0.10, 0.20, false}, // on 200 pairs 1.33 times is far past 1.1
  };
  for (const auto& r : rows)
    EXPECT_EQ(solve::fisheye_pick_refinement(r.rho_a, r.n, r.rho_b, r.n, r.shift_a, r.shift_b), r.keep_a)
        << r.rho_a << " " << r.rho_b << " " << r.n;
}

TEST(FitFisheye, SevenPairsGiveNone) {
  hc_test::SynthOptions o;
  o.ra_deg = 250, o.dec_deg = 45, o.fov_deg = 185, o.fisheye = true, o.width = 1600, o.height = 1200;
  auto p = prepare(o, 7);
  EXPECT_FALSE(solve::fit_fisheye(p.tm, p.sources, 800, 600, p.field.f_px).has_value());
}

TEST(FitRotation, ProperRotationEvenForReflectedData) {
  const solve::Mat3 r{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  std::vector<solve::Vec3> cam{{1, 0, 0}, {0, 1, 0}, {0.6, 0, 0.8}}, sky;
  for (const auto& v : cam) sky.push_back(solve::mat_mul(r, v));
  const auto got = solve::fit_rotation(cam, sky);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], r[i][j], 1e-12);
  // Mirrored sky: the best proper rotation, determinant +1.
  std::vector<solve::Vec3> mirrored = sky;
  for (auto& v : mirrored) v[2] = -v[2];
  const auto m = solve::fit_rotation(cam, mirrored);
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  EXPECT_NEAR(det, 1.0, 1e-12);
}

TEST(MatchedStarList, NamesOnlyWhenKnown) {
  const auto& cat = astro::star_catalogue();
  std::vector<solve::SourceIn> src(2);
  src[0].id = 7, src[0].x = 1, src[0].y = 2;
  src[1].id = 9;
  auto list = solve::matched_star_list({{0, 0}, {1, 3}}, src, cat);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Sirius");
  EXPECT_EQ(list[0].source_id, 7u);
  EXPECT_EQ(list[0].mag, double(-1.44f));
  EXPECT_FALSE(list[1].name);
  const auto j = lib::matched_stars_json(list);
  EXPECT_EQ(j[0]["name"], "Sirius");
  EXPECT_EQ(j[0]["source_id"], 7);
  EXPECT_EQ(j[0]["mag"].get<double>(), double(-1.44f));
  EXPECT_FALSE(j[1].contains("name"));
}

// A meteor camera's wide lens: a barrel strong enough (corners over 100 px in) that the linear
// solution pairs the outermost sources with wrong stars. The distortion is measured from the
// centre outwards, so those pairs do not decide it.
TEST(FitWcsTan, StrongBarrelIsMeasuredFromTheCentreOutwards) {
  for (int parity : {1, -1}) {
    hc_test::SynthOptions o;
    o.ra_deg = 250, o.dec_deg = -5, o.roll_deg = 160, o.parity = parity, o.fov_deg = 70, o.k1 = -0.14;
    o.width = 1280, o.height = 720, o.max_stars = 120, o.pos_noise_px = 0.3;
    auto p = prepare(o, 16, 0.45);
    auto fit = solve::fit_wcs_tan(p.tm, p.sources, 640, 360);
    ASSERT_TRUE(fit.has_value()) << parity;
    EXPECT_NEAR(fit->wcs.k1, -0.14, 0.01) << parity;
    EXPECT_LT(max_pixel_error(fit->wcs, p.field.wcs, 1280, 720), 1.5) << parity;
    // Each source with its own star, or one the solution puts within a pixel of it (a close pair).
    const auto& st = astro::star_catalogue().stars;
    for (const auto& m : fit->matches) {
      const auto t = p.field.truth[p.sources[m.source].id - 1];
      ASSERT_GE(t, 0);
      if (std::uint32_t(t) == m.star) continue;
      const auto a = solve::wcs_radec_to_pixel(fit->wcs, st[std::size_t(t)].ra_deg, st[std::size_t(t)].dec_deg);
      const auto b = solve::wcs_radec_to_pixel(fit->wcs, st[m.star].ra_deg, st[m.star].dec_deg);
      ASSERT_TRUE(a && b);
      EXPECT_LT(std::hypot(a->x - b->x, a->y - b->y), 1.0) << parity;
    }
  }
}

// A pincushion past 0.06 is stored as 0.06 and still accepted.
TEST(FitWcsTan, PincushionPastTheBoundIsStoredAtIt) {
  hc_test::SynthOptions o;
  o.ra_deg = 30, o.dec_deg = 50, o.fov_deg = 50, o.k1 = 0.09, o.max_stars = 150, o.pos_noise_px = 0.1;
  auto p = prepare(o, 10, 0.4);
  auto fit = solve::fit_wcs_tan(p.tm, p.sources, 960, 540);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->wcs.k1, 0.06);
}

namespace {

using test_support::sky_separation_deg;

// Every corner of the frame maps to the sky and back under the fit.
void expect_corners_map(const solve::WcsLite& w, double W, double H, const std::string& what) {
  for (double x : {0.0, W})
    for (double y : {0.0, H}) {
      const auto s = solve::wcs_pixel_to_radec(w, x, y);
      const auto back = solve::wcs_radec_to_pixel(w, s.ra, s.dec);
      ASSERT_TRUE(back.has_value()) << what;
      EXPECT_LT(std::hypot(back->x - x, back->y - y), 0.01) << what << " corner " << x << "," << y;
    }
}

}  // namespace

// Beyond -4/27 the model would fold back before the corners: the estimate stops at the bound,
// which still maps every pixel of the frame. This lens folds inside the frame itself, so no whole
// fit that maps the frame follows it either.
TEST(FitWcsTan, BarrelBeyondTheFoldIsHeldAtTheBound) {
  hc_test::SynthOptions o;
  o.ra_deg = 100, o.dec_deg = 20, o.fov_deg = 60, o.k1 = -0.2, o.width = 1280, o.height = 720;
  o.max_stars = 120, o.pos_noise_px = 0.1;
  auto p = prepare(o, 16, 0.45);
  auto fit = solve::fit_wcs_tan(p.tm, p.sources, 640, 360);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->wcs.k1, solve::kMinK1);
  for (double x : {0.0, 1280.0})
    for (double y : {0.0, 720.0}) {
      const auto s = solve::wcs_pixel_to_radec(fit->wcs, x, y);
      const auto back = solve::wcs_radec_to_pixel(fit->wcs, s.ra, s.dec);
      ASSERT_TRUE(back.has_value());
      EXPECT_LT(std::hypot(back->x - x, back->y - y), 2.0) << x << "," << y;
    }
}

// A 70-degree meteor-camera barrel stronger than the bound: under a distorted solution, stars far
// outside the frame (past the radius where the model folds back) would land inside it, and one
// such pair, with its huge lever arm, would wreck the fit. No pair may hold a star past the fold
// of the final solution, whether the radial one held at its bound or a whole fit, and every
// pixel of the frame maps.
TEST(FitWcsTan, StarsPastTheFoldAreNeverPaired) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    hc_test::SynthOptions o;
    o.ra_deg = 250, o.dec_deg = -5, o.roll_deg = 160, o.parity = -1, o.fov_deg = 74, o.k1 = -0.22;
    o.width = 1280, o.height = 720, o.max_stars = 300, o.pos_noise_px = 0.5, o.spurious = 60, o.seed = seed;
    auto p = prepare(o, 16, 0.45);
    auto fit = solve::fit_wcs_tan(p.tm, p.sources, 640, 360);
    ASSERT_TRUE(fit.has_value()) << seed;
    EXPECT_LE(fit->wcs.k1, solve::kMinK1) << seed;
    solve::WcsLite plane = fit->wcs;
    plane.k1 = 0, plane.k2 = 0;
    const double fold = solve::wcs_fold_u(fit->wcs);
    const auto& st = astro::star_catalogue().stars;
    for (const auto& m : fit->matches) {
      const auto u = solve::wcs_radec_to_pixel(plane, st[m.star].ra_deg, st[m.star].dec_deg);
      ASSERT_TRUE(u.has_value()) << seed;
      const double r = std::hypot(u->x - fit->wcs.crpix[0], u->y - fit->wcs.crpix[1]) / plane.r0;
      EXPECT_LT(r, fold) << seed << " star " << m.star;
    }
    for (double x : {0.0, 1280.0})
      for (double y : {0.0, 720.0}) {
        const auto s = solve::wcs_pixel_to_radec(fit->wcs, x, y);
        const auto back = solve::wcs_radec_to_pixel(fit->wcs, s.ra, s.dec);
        ASSERT_TRUE(back.has_value()) << seed;
        EXPECT_LT(std::hypot(back->x - x, back->y - y), 2.0) << seed << " corner " << x << "," << y;
      }
  }
}

// Wide barrels about an optical axis off the image centre: the shared meteor camera's lens (k1
// -0.28, k2 0.07, axis 15 px right of and 45 px above the centre) and a milder one further off.
// The radial model about the image centre, held at its bound, put the frame's centre 7 arcmin
// off; the whole fit finds the axis and puts the centre within an arcminute, at either parity,
// for each noise draw.
TEST(FitWcsTan, AWideLensOffCentreAxisIsFound) {
  struct Lens {
    double k1, k2, dx, dy, fov;
  };
  for (const Lens l : {Lens{-0.28, 0.07, 15, -45, 74}, Lens{-0.22, 0.03, -30, 60, 66}})
    for (double noise : {0.3, 0.5})
      for (int parity : {1, -1})
        for (std::uint64_t seed : {1u, 2u, 3u}) {
          hc_test::SynthOptions o;
          o.ra_deg = 249, o.dec_deg = -5, o.roll_deg = 160, o.parity = parity, o.fov_deg = l.fov, o.k1 = l.k1, o.k2 = l.k2;
          o.axis_dx = l.dx, o.axis_dy = l.dy, o.seed = seed;
          o.width = 1280, o.height = 720, o.max_stars = 120, o.pos_noise_px = noise;
          const std::string what = "k1 " + std::to_string(l.k1) + " noise " + std::to_string(noise) + " parity " +
                                   std::to_string(parity) + " seed " + std::to_string(seed);
          auto p = prepare(o, 16, 0.45);
          auto fit = solve::fit_wcs_tan(p.tm, p.sources, 640, 360);
          ASSERT_TRUE(fit.has_value()) << what;
          EXPECT_NEAR(fit->wcs.crpix[0], 640 + l.dx, 4) << what;
          EXPECT_NEAR(fit->wcs.crpix[1], 360 + l.dy, 4) << what;
          EXPECT_GE(fit->matches.size(), 110u) << what;
          const auto got = solve::wcs_pixel_to_radec(fit->wcs, 640, 360);
          const auto truth = solve::wcs_pixel_to_radec(p.field.wcs, 640, 360);
          EXPECT_LT(sky_separation_deg(got.ra, got.dec, truth.ra, truth.dec) * 60, 1.0) << what;
          // Over the whole frame, corners included, where the farthest lies beyond the last stars.
          EXPECT_LT(max_pixel_error(fit->wcs, p.field.wcs, 1280, 720), 3.0) << what;
          expect_corners_map(fit->wcs, 1280, 720, what);
        }
}

// The distortion is kept when it lowers the residual below 0.7 of the linear one (1 px noise: a
// barrel of 0.015 gives about 0.63 and is kept, one of 0.010 about 0.78 and is refused, having
// found no distortion that matters). A barrel far past the bound leaves the distorted fit no
// better than the linear one: refused too, but as a lens the fit could not measure.
TEST(FitWcsTan, DistortionIsKeptOnlyWhenItLowersTheResidualEnough) {
  struct Row {
    double k1, fov;
    std::uint32_t w, h;
    double noise;
    bool kept, unmeasured;
  };
  const Row rows[] = {
      {0, 50, 1920, 1080, 0.3, false, false},     {-0.015, 50, 1920, 1080, 1.0, true, false},
      {-0.010, 50, 1920, 1080, 1.0, false, false}, {-0.015, 50, 1920, 1080, 2.0, false, false},
      {-0.4, 60, 1280, 720, 0.3, false, true},
  };
  for (const Row& r : rows) {
    hc_test::SynthOptions o;
    o.ra_deg = r.w == 1920 ? 120 : 100, o.dec_deg = r.w == 1920 ? 30 : 20, o.fov_deg = r.fov, o.k1 = r.k1;
    o.width = r.w, o.height = r.h, o.max_stars = r.w == 1920 ? 150 : 120, o.pos_noise_px = r.noise;
    auto p = r.w == 1920 ? prepare(o, 10, 0.4) : prepare(o, 16, 0.45);
    auto fit = solve::fit_wcs_tan(p.tm, p.sources, r.w / 2.0, r.h / 2.0);
    ASSERT_TRUE(fit.has_value()) << r.k1;
    if (r.kept) EXPECT_NEAR(fit->wcs.k1, r.k1, 0.002) << r.k1;
    else EXPECT_EQ(fit->wcs.k1, 0) << r.k1 << " noise " << r.noise;
    EXPECT_EQ(fit->distortion_unmeasured, r.unmeasured) << r.k1 << " noise " << r.noise;
  }
}

// The fisheye fit keeps the pairs within twice the rms residual: with 0.5 px of noise per axis
// that is about 98 % of the true pairs (a cut at the rms itself would keep about 63 %), while
// three sources moved 3.5 px off their stars, seven times the noise and still paired with
// them, are left out (a cut ten times wider would keep them).
TEST(FitFisheye, OutliersBeyondTwiceTheRmsAreLeftOut) {
  hc_test::SynthOptions o;
  o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.fisheye = true, o.fov_deg = 185;
  o.width = 1600, o.height = 1200, o.max_stars = 250, o.pos_noise_px = 0.5, o.mag_limit = 4.5, o.seed = 3;
  auto p = prepare(o, 12);
  std::vector<std::uint64_t> moved;
  for (std::uint64_t r = 5; r < p.sources.size() && moved.size() < 3; r += 7)
    if (p.field.truth[p.sources[r].id - 1] >= 0) p.sources[r].x += 3.5, moved.push_back(r);
  ASSERT_EQ(moved.size(), 3u);
  auto fit = solve::fit_fisheye(p.tm, p.sources, 800, 600, p.field.f_px * 1.05);
  ASSERT_TRUE(fit.has_value());
  std::size_t real = 0;
  for (const auto& s : p.sources) real += p.field.truth[s.id - 1] >= 0;
  std::size_t true_kept = 0;
  for (const auto& m : fit->matches) {
    for (auto r : moved) EXPECT_NE(m.source, r) << "a moved source is kept";
    true_kept += std::find(moved.begin(), moved.end(), m.source) == moved.end() &&
                 p.field.truth[p.sources[m.source].id - 1] == std::int64_t(m.star);
  }
  EXPECT_GE(true_kept, (real - moved.size()) * 93 / 100) << true_kept << " of " << real - moved.size();
}

// A fisheye whose stars are placed so loosely (9 px per axis, over a degree here) that the best
// fit lands between the answer's bound (1 degree) and the search's own (2 degrees): the trial's
// plain law accepts it, an answer may not.
TEST(FitFisheye, AResidualBetweenOneAndTwoDegreesIsNoAnswer) {
  hc_test::SynthOptions o;
  o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.fov_deg = 185, o.fisheye = true, o.width = 1600, o.height = 1200;
  o.max_stars = 250, o.pos_noise_px = 9, o.mag_limit = 4.5, o.seed = 3;
  auto p = prepare(o, 40, 0.6);
  auto plain = solve::fit_fisheye(p.tm, p.sources, 800, 600, p.field.f_px, solve::FisheyeLens::plain);
  ASSERT_TRUE(plain.has_value());
  std::printf("plain law: %.2f deg on %zu pairs\n", plain->residual_deg, plain->matches.size());
  ASSERT_GT(plain->residual_deg, 1.0);
  ASSERT_LT(plain->residual_deg, 2.0);
  for (auto lens : {solve::FisheyeLens::radial, solve::FisheyeLens::whole}) {
    auto fit = solve::fit_fisheye(p.tm, p.sources, 800, 600, p.field.f_px, lens);
    EXPECT_FALSE(fit.has_value()) << (fit ? fit->residual_deg : 0.0);
  }
}

// A lens whose law twists about its axis past the bound of the asymmetric terms (0.13 against
// 0.1, 65 px at a radian from the axis): the whole fit would follow it there and lower the
// residual to a tenth, but may not keep terms past the bound; it keeps the symmetric lens or
// gives no answer.
TEST(FitFisheye, AsymmetricTermsPastTheirBoundAreNotKept) {
  hc_test::SynthOptions o;
  o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.fisheye = true, o.fov_deg = 140, o.width = 1920, o.height = 1080;
  o.max_stars = 250, o.pos_noise_px = 0.2, o.mag_limit = 4.5, o.seed = 11;
  o.fisheye_asym = {0.0, 0.0, 0.0, 0.0, 0.13, 0.0, 0.0, 0.0};
  auto p = prepare(o, 12, 0.4);
  auto fit = solve::fit_fisheye(p.tm, p.sources, 960, 540, p.field.f_px * 1.02);
  if (fit) {
    std::printf("kept: %.2f' on %zu pairs, asym", fit->residual_deg * 60, fit->matches.size());
    for (double a : fit->asym) std::printf(" %.3f", a);
    std::printf("\n");
    for (double a : fit->asym) EXPECT_LE(std::fabs(a), solve::kFisheyeMaxAsym);
  }
}

// The asymmetric terms' bound at both of its sides: a lens twisting about its axis by 0.09 (45 px
// at a radian from the axis) is followed and measured; one twisting by 0.11 or 0.13 may not be
// followed there: a tenth of the radius at a radian from the axis is more than decentred elements
// move a point, so what lies past it is wrong pairs, not the lens. The bound is written here as a
// number, not read from the code.
TEST(FitFisheye, AsymmetricTermsAreFollowedUpToATenthAndNoFurther) {
  struct Row {
    double twist;
    bool followed;
  };
  const Row rows[] = {{0.09, true}, {0.11, false}, {0.13, false}};
  for (const auto& r : rows) {
    hc_test::SynthOptions o;
    o.ra_deg = 250, o.dec_deg = 45, o.roll_deg = -40, o.fisheye = true, o.fov_deg = 140, o.width = 1920, o.height = 1080;
    o.max_stars = 250, o.pos_noise_px = 0.2, o.mag_limit = 4.5, o.seed = 11;
    o.fisheye_asym = {0.0, 0.0, 0.0, 0.0, r.twist, 0.0, 0.0, 0.0};
    auto p = prepare(o, 12, 0.4);
    auto fit = solve::fit_fisheye(p.tm, p.sources, 960, 540, p.field.f_px * 1.02);
    if (fit) {
      std::printf("twist %.2f: %.2f' on %zu pairs, asym", r.twist, fit->residual_deg * 60, fit->matches.size());
      for (double a : fit->asym) std::printf(" %.3f", a);
      std::printf("\n");
    } else {
      std::printf("twist %.2f: no answer\n", r.twist);
    }
    if (r.followed) {
      ASSERT_TRUE(fit.has_value()) << r.twist;
      EXPECT_NEAR(fit->asym[4], r.twist, 0.005) << r.twist;
      EXPECT_LT(fit->residual_deg * 60, 3.0) << r.twist;
      continue;
    }
    if (!fit) continue;
    for (double a : fit->asym) EXPECT_LE(std::fabs(a), 0.1) << r.twist;
  }
}

}  // namespace fit_test
