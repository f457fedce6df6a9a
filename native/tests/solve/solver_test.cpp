// The plate-solving driver on synthetic fields: refusals and reasons, the model choice and the
// retry with the other model, the key sets of each outcome, and solved fields checked against
// the camera that made them.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "lib/solve_json.hpp"
#include "solve/solver.hpp"
#include "support/sky_fixture.hpp"
#include "support/synth_field.hpp"

namespace solver_test {

namespace {

constexpr double kDeg = 0.017453292519943295;

std::set<std::string> keys_of(const nlohmann::json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

using test_support::sky_separation_deg;

double angle_diff(double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); }

// The solver's answer as the solve_field command replies it.
nlohmann::json solve_reply(const std::vector<solve::SourceIn>& sources, std::uint64_t w, std::uint64_t h,
                           const solve::SolveParams& p) {
  return lib::solve_result_json(solve::solve_field_blocking(sources, w, h, p));
}

hc_test::SynthOptions tan_field(double ra, double dec, double roll, int parity, double fov, double k1, std::uint64_t seed) {
  hc_test::SynthOptions o;
  o.ra_deg = ra, o.dec_deg = dec, o.roll_deg = roll, o.parity = parity, o.fov_deg = fov, o.k1 = k1, o.seed = seed;
  o.max_stars = 200, o.drop_fraction = 0.15, o.spurious = 20, o.hot_pixels = 5;
  return o;
}

}  // namespace

// A small fixed subset of the evaluation fields, with a generous budget.
TEST(SolverDriver, SolvesTangentPlaneFieldsCorrectly) {
  struct Row { double ra, dec, roll; int parity; double fov, k1, hint_factor; };
  const Row rows[] = {
      {83.8, -5.4, 10, 1, 40, 0, 1.1},    {280, 38, -70, -1, 60, 0.02, 0.9},
      {10, 80, 150, 1, 20, 0, 1.0},       {200, -45, 45, 1, 90, -0.05, 1.15},
  };
  std::uint64_t seed = 1;
  for (const auto& r : rows) {
    auto f = hc_test::make_synth_field(tan_field(r.ra, r.dec, r.roll, r.parity, r.fov, r.k1, seed++));
    solve::SolveParams p;
    p.fov_hint_deg = r.fov * r.hint_factor;
    p.budget_ms = 6000;
    auto out = solve_reply(f.sources, 1920, 1080, p);
    ASSERT_TRUE(out["solved"].get<bool>()) << r.ra << " " << r.dec << " " << out.dump();
    const double scale = out["pixel_scale_arcsec"].get<double>() / 3600;
    EXPECT_LT(sky_separation_deg(out["ra_center"], out["dec_center"], r.ra, r.dec), std::max(3 * scale, 0.05)) << out.dump();
    EXPECT_EQ(out["parity"].get<int>(), r.parity);
    EXPECT_LT(angle_diff(out["rotation_deg"].get<double>(), f.rotation_deg), 0.5);
    EXPECT_EQ(out["quality"], "solide");
  }
}

TEST(SolverDriver, RefusalsAndReasons) {
  std::vector<solve::SourceIn> few;
  for (int i = 0; i < 12; ++i) {
    solve::SourceIn s;
    s.x = 100 + 50 * i, s.y = 200 + 13 * i, s.flux = 100 - i;
    s.class_key = i < 7 ? "ponctuelle" : (i % 2 ? "trainee" : "pixel_chaud");
    few.push_back(s);
  }
  solve::SolveParams p;
  p.fov_hint_deg = 251;
  auto out = solve_reply(few, 1920, 1080, p);
  EXPECT_EQ(keys_of(out), (std::set<std::string>{"solved", "n_detected", "reason"}));
  EXPECT_EQ(out["reason"], "champ demandé irréaliste (max 250°)");
  p.fov_hint_deg = 60;
  out = solve_reply(few, 1920, 1080, p);
  EXPECT_EQ(keys_of(out), (std::set<std::string>{"solved", "n_detected", "reason"}));
  EXPECT_EQ(out["reason"], "moins de 8 étoiles exploitables (7)");
  EXPECT_EQ(out["n_detected"], 12);
  few[7].class_key.reset();  // no class counts as usable
  EXPECT_EQ(solve_reply(few, 1920, 1080, p)["reason"], "aucun appariement d'étoiles convaincant "
                                                                       "(champ estimé erroné, nuages, ou trop peu de "
                                                                       "vraies étoiles)");
}

TEST(SolverDriver, RandomPointsDoNotSolve) {
  hc_test::SynthOptions o;
  o.random_points = true, o.max_stars = 300, o.seed = 5;
  auto f = hc_test::make_synth_field(o);
  solve::SolveParams p;
  p.fov_hint_deg = 40;
  auto out = solve_reply(f.sources, 1920, 1080, p);
  EXPECT_FALSE(out["solved"].get<bool>());
  EXPECT_EQ(keys_of(out), (std::set<std::string>{"solved", "n_detected", "n_usable", "reason", "solve_ms"}));
  EXPECT_EQ(out["n_usable"], 120);
  EXPECT_EQ(out["n_detected"], 300);
}

TEST(SolverDriver, TangentKeysAndCentreDirection) {
  auto f = hc_test::make_synth_field(tan_field(150, 10, 0, 1, 50, 0, 9));
  solve::SolveParams p;
  p.fov_hint_deg = 50;
  auto out = solve_reply(f.sources, 1920, 1080, p);
  ASSERT_TRUE(out["solved"].get<bool>());
  const std::set<std::string> tan_keys{"solved", "schema", "ra_center", "dec_center", "fov_x_deg", "pixel_scale_arcsec",
                                       "rotation_deg", "parity", "n_detected", "n_matched", "inlier_ratio",
                                       "residual_arcmin", "quality", "wcs", "matched", "solve_ms", "fov_bin_used",
                                       "distortion_k1", "note"};
  EXPECT_EQ(keys_of(out), tan_keys);
  EXPECT_EQ(out["schema"], "halvorn-corvada/sky-anchor@1");
  EXPECT_EQ(out["distortion_k1"], 0.0);
  EXPECT_EQ(out["note"], "Ancrage local, hors ligne. Aucune distorsion d'objectif significative détectée.");
  EXPECT_EQ(out["wcs"]["crpix"], (nlohmann::json{960.0, 540.0}));
  p.lat = 45, p.lon = 5;
  EXPECT_EQ(solve_reply(f.sources, 1920, 1080, p).count("center_azel"), 0u);
  p.obs_unix_ms = 1.7e12;
  auto with = solve_reply(f.sources, 1920, 1080, p);
  ASSERT_TRUE(with.contains("center_azel"));
  EXPECT_EQ(keys_of(with["center_azel"]), (std::set<std::string>{"az", "el"}));
}

TEST(SolverDriver, FisheyeModelChoiceAndRetry) {
  hc_test::SynthOptions o;
  o.ra_deg = 40, o.dec_deg = 50, o.roll_deg = 70, o.fov_deg = 185, o.fisheye = true, o.width = 1600, o.height = 1200;
  o.max_stars = 250, o.drop_fraction = 0.15, o.spurious = 30, o.seed = 3;
  auto f = hc_test::make_synth_field(o);
  solve::SolveParams p;
  p.fov_hint_deg = 180;
  p.budget_ms = 2500;
  auto out = solve_reply(f.sources, 1600, 1200, p);
  ASSERT_TRUE(out["solved"].get<bool>()) << out.dump();
  const std::set<std::string> fish_keys{"solved", "schema", "projection", "ra_center", "dec_center", "fov_x_deg", "f_px",
                                        "pixel_scale_arcsec", "parity", "n_detected", "n_matched", "inlier_ratio",
                                        "residual_arcmin", "quality", "fisheye", "matched", "solve_ms", "fov_bin_used",
                                        "note"};
  EXPECT_EQ(keys_of(out), fish_keys);
  EXPECT_EQ(out["projection"], "fisheye-equidistant");
  EXPECT_LT(sky_separation_deg(out["ra_center"], out["dec_center"], 40, 50), 0.1);
  EXPECT_EQ(out["fisheye"]["cx"], 800.0);
  // Hint 118 takes the tangent plane first; in [95, 145] the fisheye retry solves.
  p.fov_hint_deg = 118;
  p.budget_ms = 1500;
  auto retried = solve_reply(f.sources, 1600, 1200, p);
  ASSERT_TRUE(retried["solved"].get<bool>()) << retried.dump();
  EXPECT_EQ(retried["projection"], "fisheye-equidistant");
}

TEST(FieldGuess, ValuesForAWideImage) {
  const auto g = solve::field_guess(60, 1.0, 40, false, 1920, 1080);
  EXPECT_NEAR(g.f_px, 1662.77, 0.01);
  EXPECT_DOUBLE_EQ(g.side_tol_deg, 0.0625);
  EXPECT_DOUBLE_EQ(g.match_tol_deg, 0.1875);
  EXPECT_DOUBLE_EQ(g.max_side_deg, 36);
  EXPECT_EQ(g.n_cat, 814u);
  EXPECT_EQ(solve::field_guess(60, 1.0, 56, false, 1920, 1080).n_cat, 1140u);
  EXPECT_EQ(g.n_grid, 5500u);
  // A 10-degree hint is taken as 15, and no tangent-plane guess goes below 15 degrees.
  EXPECT_DOUBLE_EQ(solve::field_guess(10, 1.0, 40, false, 1920, 1080).fov_deg, 15);
  EXPECT_DOUBLE_EQ(solve::field_guess(10, 0.58, 40, false, 1920, 1080).fov_deg, 15);
  EXPECT_DOUBLE_EQ(solve::field_guess(200, 1.0, 40, true, 1920, 1080).fov_deg, 190);
  EXPECT_EQ(solve::field_guess(185, 1.0, 40, true, 1920, 1080).n_cat, 200u);
}

TEST(FieldGuess, TheDeepPassReachesHalfAsFarButKeepsItsNeighbourListsFull) {
  struct Row {
    double fov;
    bool fisheye;
    std::uint64_t w, h, spf;
    double reach;
    std::uint64_t n_cat;
    double max_side;
  };
  const double fill_3200 = std::acos(1 - 44.0 / 3200) / kDeg;  // the cap holding 22 of 3200 stars: 9.51 degrees
  const Row rows[] = {
      {90, false, 1920, 1080, 160, 0.5, 1448, 27},       // half of 0.6 x 90
      {60, false, 1920, 1080, 160, 0.5, 3200, 18},       // n_cat capped; 18 is still above the fill radius
      {20, false, 1920, 1080, 160, 0.5, 3200, fill_3200}, // 6 would leave the lists short: 9.51
      {15, false, 1920, 1080, 160, 0.5, 3200, 9},        // the fill radius is above 0.6 x 15: 9
      {180, true, 1600, 1200, 160, 0.5, 271, 40},        // half of the 80-degree cap
      {60, false, 1920, 1080, 40, 1.0, 814, 36},         // the first passes: 0.6 x fov
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fov);
    const auto g = solve::field_guess(r.fov, 1.0, r.spf, r.fisheye, r.w, r.h, r.reach);
    EXPECT_EQ(g.n_cat, r.n_cat);
    EXPECT_NEAR(g.max_side_deg, r.max_side, 1e-9);
  }
}

// Frames whose brightest stars never reach the solver (saturated and bloated, or left out of
// the listing): the next stars of the field still place them.
TEST(SolverDriver, SolvesFieldsWhoseBrightestStarsAreLost) {
  struct Row {
    double ra, dec, roll;
    int parity;
    double fov;
    bool fisheye;
    std::size_t lost;
  };
  const Row rows[] = {
      {120, 20, 30, 1, 90, false, 40},
      {300, -30, -120, -1, 90, false, 40},
      {40, 60, 75, 1, 180, true, 80},
  };
  std::uint64_t seed = 7;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ra);
    hc_test::SynthOptions o = tan_field(r.ra, r.dec, r.roll, r.parity, r.fov, 0, seed++);
    o.fisheye = r.fisheye;
    if (r.fisheye) o.width = 1600, o.height = 1200;
    o.max_stars = 2000, o.drop_fraction = 0.1;
    const auto f = hc_test::make_synth_field(o);
    // The `lost` brightest catalogue stars of the frame are left out.
    std::vector<std::int64_t> stars;
    for (auto t : f.truth)
      if (t >= 0) stars.push_back(t);
    std::sort(stars.begin(), stars.end());
    ASSERT_GT(stars.size(), r.lost + 150);
    const std::int64_t first_kept = stars[r.lost];
    std::vector<solve::SourceIn> src;
    for (std::size_t k = 0; k < f.sources.size(); ++k)
      if (f.truth[k] < 0 || f.truth[k] >= first_kept) src.push_back(f.sources[k]);
    solve::SolveParams p;
    p.fov_hint_deg = r.fov;
    p.budget_ms = r.fisheye ? 10000 : 6000;
    const auto out = solve_reply(src, o.width, o.height, p);
    ASSERT_TRUE(out["solved"].get<bool>()) << out.dump();
    EXPECT_LT(sky_separation_deg(out["ra_center"], out["dec_center"], r.ra, r.dec), r.fisheye ? 1.0 : 0.2) << out.dump();
    EXPECT_EQ(out["parity"].get<int>(), r.parity);
  }
}

TEST(SourceSelection, SpreadOverTheFrameBeforeTheCap) {
  // 30 bright blobs in the lower-left corner and 40 fainter stars over the frame: the first
  // round takes one source per cell, so the corner holds few of the triangle-forming ranks.
  std::vector<solve::SourceIn> src;
  for (int k = 0; k < 30; ++k) src.push_back({double(10 + k), 1070.0 - k, 1000.0 - k, std::uint32_t(k + 1), "ponctuelle"});
  for (int k = 0; k < 40; ++k)
    src.push_back({48.0 * k + 20, 27.0 * k + 10, 100.0 - k, std::uint32_t(100 + k), "ponctuelle"});
  std::vector<const solve::SourceIn*> refs;
  for (const auto& s : src) refs.push_back(&s);
  const auto out = solve::spread_over_frame(refs, 1920, 1080);
  ASSERT_EQ(out.size(), src.size());
  EXPECT_EQ(out[0]->id, 1u);  // the brightest source stays first
  int corner = 0;
  for (int r = 0; r < 16; ++r) corner += out[r]->id < 100;
  EXPECT_LE(corner, 2);
  // Within one cell the order is the flux order, equal fluxes in input order.
  std::vector<solve::SourceIn> one = {{5, 5, 1, 1, "ponctuelle"}, {6, 6, 3, 2, "ponctuelle"}, {7, 7, 1, 3, "ponctuelle"}};
  std::vector<const solve::SourceIn*> r1{&one[0], &one[1], &one[2]};
  const auto o1 = solve::spread_over_frame(r1, 1920, 1080);
  EXPECT_EQ(o1[0]->id, 2u);
  EXPECT_EQ(o1[1]->id, 1u);
  EXPECT_EQ(o1[2]->id, 3u);
}

// The answer is the same with any number of workers and on any load: the search is budgeted in
// work, and the parallel search keeps the success of lowest list position. A field with many
// spurious sources, lost stars and distortion, where more than one triangle succeeds.
TEST(SolverDriver, OneAnswerWhateverTheWorkersAndTheLoad) {
  auto o = tan_field(120, 20, 35, 1, 40, -0.03, 11);
  o.drop_fraction = 0.4, o.spurious = 80;
  const auto f = hc_test::make_synth_field(o);
  solve::SolveParams p;
  p.fov_hint_deg = 44;
  auto answer = [&](std::size_t workers) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers);
    auto out = lib::solve_result_json(solve::solve_field_blocking(f.sources, 1920, 1080, p));
    EXPECT_FALSE(out.contains("time_limit_hit"));
    out.erase("solve_ms");
    return out.dump();
  };
  const std::string one = answer(1);
  EXPECT_NE(one.find("\"solved\":true"), std::string::npos) << one;
  for (std::size_t workers : {2, 8, 2, 8}) EXPECT_EQ(answer(workers), one) << workers << " workers";
  // A busy machine: four threads spinning beside the solve.
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([&] {
      volatile double x = 1;
      while (!done.load()) x = x * 1.0000001 + 1e-9;
    });
  const std::string loaded = answer(8);
  done = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(loaded, one);
}

// A frame that cannot solve ends where the search's work reaches the budget's share, whatever
// the model: the work counter stays within the give-up point and the one block of triangles
// that may cross it. Each case spends well past half of it, so the limit is what ends them.
TEST(SolverDriver, AnUnsolvableFrameGivesUpAtTheBudgetsWork) {
  struct Row {
    double hint;
    std::uint64_t w, h;
  };
  const Row rows[] = {{60, 1920, 1080}, {185, 1920, 1080}, {120, 1280, 720}};
  for (const auto& r : rows) {
    hc_test::SynthOptions o;
    o.random_points = true, o.max_stars = 300, o.seed = 7, o.width = std::uint32_t(r.w), o.height = std::uint32_t(r.h);
    const auto f = hc_test::make_synth_field(o);
    solve::SolveParams p;
    p.fov_hint_deg = r.hint;
    p.budget_ms = 1500;
    const auto res = solve::solve_field_blocking(f.sources, r.w, r.h, p);
    ASSERT_EQ(res.outcome, solve::SolveOutcome::no_match) << r.hint;
    // Where both models are tried, the first has two thirds of the budget, and its answer is the
    // one given when neither solves.
    const double give_up = double(r.hint >= 95 && r.hint <= 145 ? p.budget_ms * 2 / 3 : p.budget_ms) * solve::kSearchWorkPerMs;
    std::printf("hint %.0f: %llu work for a give-up at %.0f\n", r.hint, static_cast<unsigned long long>(res.search_work), give_up);
    EXPECT_LE(double(res.search_work), 1.1 * give_up) << r.hint;
    EXPECT_GE(double(res.search_work), 0.5 * give_up) << r.hint;
  }
}

// The quality of a fisheye answer at both sides of its bounds: 15' on 12 pairs, twice that on
// 24 pairs holding half the usable sources, the pixel-scale limit above both.
TEST(FisheyeQuality, SolidAtBothSidesOfItsBounds) {
  struct Row {
    double residual;
    std::size_t pairs;
    double inliers, pixel_limit;
    bool solid;
  };
  const Row rows[] = {
      {14.9, 12, 0.1, 100, true},  {15.1, 12, 0.1, 100, false}, {14.9, 11, 0.9, 100, false},
      {15.1, 24, 0.5, 100, true},  {29.9, 24, 0.5, 100, true},  {30.1, 24, 0.5, 100, false},
      {29.9, 23, 0.5, 100, false}, {29.9, 24, 0.49, 100, false}, {15.1, 23, 0.9, 100, false},
      {14.9, 12, 0.1, 14.8, false}, {29.9, 40, 0.8, 29.8, false}, {4.9, 12, 0.1, 5, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(solve::fisheye_solid(r.residual, r.pairs, r.inliers, r.pixel_limit), r.solid)
        << r.residual << "' " << r.pairs << " pairs " << r.inliers << " of the sources, limit " << r.pixel_limit;
}

// A fisheye's focal guess: from the sky circle where one was found (the hint is its field across
// the diameter, whatever the frame's width), and a portrait frame's on the scale of its
// landscape twin (no lens shows more than 190 degrees across the long side).
TEST(FieldGuess, TheFisheyeScaleFollowsTheSkyCircleAndTheLongSide) {
  // A 180-degree circle of radius 652 px inside a wide screenshot: 652 px per 90 degrees.
  const auto circle = solve::field_guess(180, 1.0, 40, true, 2148, 1079, 1.0, 652);
  EXPECT_NEAR(circle.f_px, 652 / (90 * kDeg), 1e-9);
  EXPECT_NEAR(circle.fov_deg, 2148 / circle.f_px / kDeg, 1e-9);
  // The same camera turned a quarter: the same focal at the same hint.
  for (double hint : {185.0, 150.0}) {
    const auto land = solve::field_guess(hint, 1.0, 40, true, 1936, 1096);
    const auto port = solve::field_guess(hint * 1096 / 1936, 1.0, 40, true, 1096, 1936);
    EXPECT_NEAR(port.f_px, land.f_px, 1e-6 * land.f_px) << hint;
  }
  const auto land = solve::field_guess(185, 1.0, 40, true, 1936, 1096);
  const auto port = solve::field_guess(185, 1.0, 40, true, 1096, 1936);
  EXPECT_NEAR(port.f_px / land.f_px, 185.0 / 190.0, 1e-9);
}

// The page's field choices (30, 55, 70 degrees) against fields that are not theirs: a frame
// between two choices solves from the nearer, its guess found among the later factors of a
// pass, and a portrait all-sky frame at the width's field takes the fisheye model.
TEST(SolverDriver, ThePagesFieldChoicesCoverTheFieldsBetweenThem) {
  struct Row {
    double fov, hint;
  };
  const Row rows[] = {{40, 30}, {34, 30}, {40, 55}, {36, 55}, {46, 55}, {62, 55}};
  std::uint64_t seed = 21;
  for (const auto& r : rows) {
    auto f = hc_test::make_synth_field(tan_field(120, 30, 25, -1, r.fov, 0, seed++));
    solve::SolveParams p;
    p.fov_hint_deg = r.hint;
    p.budget_ms = 1500;
    const auto out = solve_reply(f.sources, 1920, 1080, p);
    EXPECT_TRUE(out["solved"].get<bool>()) << r.fov << " at " << r.hint << ": " << out.dump().substr(0, 200);
    if (!out["solved"].get<bool>()) continue;
    EXPECT_LT(sky_separation_deg(out["ra_center"], out["dec_center"], 120, 30), 0.1) << r.fov << " at " << r.hint;
  }
  hc_test::SynthOptions o;
  o.ra_deg = 40, o.dec_deg = 50, o.roll_deg = 70, o.fov_deg = 100, o.fisheye = true, o.width = 1080, o.height = 1920;
  o.max_stars = 250, o.drop_fraction = 0.15, o.spurious = 30, o.seed = 3;
  auto f = hc_test::make_synth_field(o);
  solve::SolveParams p;
  p.fov_hint_deg = 100;
  p.budget_ms = 2500;
  const auto out = solve_reply(f.sources, 1080, 1920, p);
  ASSERT_TRUE(out["solved"].get<bool>()) << out.dump().substr(0, 200);
  EXPECT_EQ(out["projection"], "fisheye-equidistant");
  EXPECT_LT(sky_separation_deg(out["ra_center"], out["dec_center"], 40, 50), 0.1);
}

}  // namespace solver_test
