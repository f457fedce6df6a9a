// Triangle trials on a synthetic field: the true identification is found, a wrong rotation is
// refused by the verification, the parallel search returns a correct identification, and with
// one worker the search result is always the same.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cmath>
#include <random>

#include "solve/debug.hpp"
#include "solve/solver.hpp"
#include "support/synth_field.hpp"

namespace {

struct Setup {
  hc_test::SynthField field;
  std::vector<solve::SourceIn> usable;  // flux-ranked
  std::vector<std::int64_t> truth;      // per rank
  solve::SkyGrid grid;
  std::atomic<bool> stop{false};
  solve::TrialContext ctx;
};

std::unique_ptr<Setup> make_setup(double fov_guess_factor = 1.0, bool random_points = false) {
  auto s = std::make_unique<Setup>();
  hc_test::SynthOptions o;
  o.ra_deg = 300, o.dec_deg = 20, o.roll_deg = 33, o.fov_deg = 40, o.max_stars = 180, o.spurious = 15;
  o.drop_fraction = 0.1, o.seed = 11, o.random_points = random_points;
  s->field = hc_test::make_synth_field(o);
  std::vector<std::size_t> order(s->field.sources.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return s->field.sources[a].flux > s->field.sources[b].flux; });
  for (std::size_t r = 0; r < order.size() && r < 120; ++r) {
    s->usable.push_back(s->field.sources[order[r]]);
    s->truth.push_back(s->field.truth[order[r]]);
  }
  const auto& cat = astro::star_catalogue();
  auto& c = s->ctx;
  c.solve_start = c.guess_start = solve::Clock::now();
  c.budget = std::chrono::milliseconds(600000);
  c.guess_limit = std::chrono::milliseconds(600000);
  c.stop = &s->stop;
  c.guess = solve::field_guess(40, fov_guess_factor, 40, false, 1920, 1080);
  for (const auto& u : s->usable) c.positions.push_back({u.x, u.y});
  c.image_vectors = solve::project_all(c.positions, {960, 540}, c.guess.f_px, false, 1);
  c.index = solve::pattern_index_for(c.guess.n_cat, c.guess.max_side_deg, c.guess.min_sep_deg);
  c.guess.n_grid = std::max<std::uint64_t>(c.guess.n_grid, c.index->star_count);
  s->grid = solve::build_sky_grid(cat, c.guess.n_grid);
  c.grid = &s->grid;
  c.n_verify = s->grid.n_stars;
  c.cat = &cat;
  c.sources = &s->usable;
  c.cx = 960, c.cy = 540;
  return s;
}

void expect_true_identification(const Setup& s, const solve::TrialMatch& m) {
  ASSERT_GE(m.matches.size(), 8u);
  std::size_t right = 0, wrong = 0;
  for (const auto& p : m.matches) {
    if (s.truth[p.source] == std::int64_t(p.star)) ++right;
    else if (s.truth[p.source] >= 0) ++wrong;
  }
  EXPECT_LE(wrong, m.matches.size() / 20);  // a few edge stars may pair with a neighbour
  EXPECT_GE(right, m.matches.size() * 9 / 10);
  EXPECT_EQ(m.parity, 1);
}

}  // namespace

TEST(TriangleTrial, BrightTriangleFindsTheTrueIdentification) {
  auto s = make_setup();
  // The first triangle of three real stars among the brightest sources.
  std::vector<std::uint64_t> real;
  for (std::uint64_t r = 0; r < s->truth.size() && real.size() < 6; ++r)
    if (s->truth[r] >= 0) real.push_back(r);
  std::optional<solve::TrialMatch> got;
  for (std::size_t a = 0; a < real.size() && !got; ++a)
    for (std::size_t b = a + 1; b < real.size() && !got; ++b)
      for (std::size_t c = b + 1; c < real.size() && !got; ++c)
        got = solve::solve_triangle_trial(s->ctx, {real[a], real[b], real[c]});
  ASSERT_TRUE(got.has_value());
  expect_true_identification(*s, *got);
  EXPECT_TRUE(s->stop.load());
}

TEST(TriangleTrial, ExpiredBudgetSkipsEveryTriangle) {
  auto s = make_setup();
  s->ctx.budget = std::chrono::milliseconds(0);
  const auto tris = solve::list_image_triangles(24, 800);
  EXPECT_FALSE(solve::search_triangles(s->ctx, tris).has_value());
  s->ctx.budget = std::chrono::milliseconds(600000);
  s->stop = true;
  EXPECT_FALSE(solve::search_triangles(s->ctx, tris).has_value());
}

TEST(Verification, RefusesAWrongRotationAndCountsTheCone) {
  auto s = make_setup();
  const auto& cat = astro::star_catalogue();
  const auto vecs = solve::project_all(s->ctx.positions, {960, 540}, s->field.f_px, false, 1);
  const auto good = solve::verify_matches(s->field.fisheye.rot, 1, vecs, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg,
                                          s->ctx.guess.match_tol_deg);
  ASSERT_TRUE(good.has_value());
  expect_true_identification(*s, *good);
  // Rotated by 3 degrees about the optical axis: refused.
  solve::Mat3 turned = s->field.fisheye.rot;
  const double a = 3 * 0.017453292519943295;
  for (int i = 0; i < 3; ++i) {
    const double x = s->field.fisheye.rot[i][0], y = s->field.fisheye.rot[i][1];
    turned[i][0] = std::cos(a) * x + std::sin(a) * y;
    turned[i][1] = -std::sin(a) * x + std::cos(a) * y;
  }
  EXPECT_FALSE(solve::verify_matches(turned, 1, vecs, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg,
                                     s->ctx.guess.match_tol_deg)
                   .has_value());
  // The wrong parity: refused.
  EXPECT_FALSE(solve::verify_matches(s->field.fisheye.rot, -1, vecs, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg,
                                     s->ctx.guess.match_tol_deg)
                   .has_value());
  // Only the 7 brightest stars in the cone: no result however good the pairs.
  EXPECT_FALSE(solve::verify_matches(s->field.fisheye.rot, 1, vecs, cat, 7, s->ctx.guess.diag_fov_deg, 180).has_value());
}

TEST(TriangleSearch, ParallelResultIsACorrectIdentification) {
  const auto tris = solve::list_image_triangles(24, 800);
  ASSERT_EQ(tris.size(), 800u);
  EXPECT_EQ(tris[3].i, 1u);
  EXPECT_EQ(tris[4].k, 4u);
  for (int run = 0; run < 3; ++run) {
    auto s = make_setup(run == 0 ? 1.0 : 1.13);
    auto got = solve::search_triangles(s->ctx, tris);
    ASSERT_TRUE(got.has_value());
    expect_true_identification(*s, *got);
  }
}

TEST(TriangleSearch, OneWorkerIsDeterministic) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
  const auto tris = solve::list_image_triangles(24, 800);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> first;
  for (int run = 0; run < 3; ++run) {
    auto s = make_setup();
    auto got = solve::search_triangles(s->ctx, tris);
    ASSERT_TRUE(got.has_value());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (const auto& p : got->matches) pairs.emplace_back(p.source, p.star);
    if (run == 0) first = pairs;
    else EXPECT_EQ(pairs, first);
  }
}

// The search in blocks gives up by the work its trials did, checked between blocks: on a field
// that cannot solve that work is the same with any number of workers; on one that solves, the
// answer is the one the whole list gives.
TEST(TriangleSearch, BlocksGiveUpByTheWorkDoneWhateverTheWorkers) {
  const auto tris = solve::list_image_triangles(24, 800);
  const std::size_t all_blocks = (tris.size() + solve::kSearchBlock - 1) / solve::kSearchBlock;
  std::uint64_t whole = 0;
  for (std::size_t workers : {1, 2, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers);
    auto s = make_setup(1.0, true);
    const auto one = solve::search_triangles_within(s->ctx, tris, 1);
    EXPECT_FALSE(one.match.has_value());
    EXPECT_EQ(one.blocks, 1u);
    const auto r = solve::search_triangles_within(s->ctx, tris, UINT64_MAX);
    EXPECT_FALSE(r.match.has_value());
    EXPECT_EQ(r.blocks, all_blocks);
    if (whole == 0) whole = r.work;
    EXPECT_EQ(r.work, whole) << workers << " workers";
    // Halfway, it ends with the first block that reaches the limit.
    const auto half = solve::search_triangles_within(s->ctx, tris, whole / 2);
    EXPECT_GE(half.work, whole / 2);
    EXPECT_LT(half.blocks, all_blocks);
  }
  auto s = make_setup();
  const auto got = solve::search_triangles_within(s->ctx, tris, UINT64_MAX);
  ASSERT_TRUE(got.match.has_value());
  auto t = make_setup();
  const auto ref = solve::search_triangles(t->ctx, tris);
  ASSERT_TRUE(ref.has_value());
  ASSERT_EQ(got.match->matches.size(), ref->matches.size());
  for (std::size_t i = 0; i < ref->matches.size(); ++i) EXPECT_EQ(got.match->matches[i].star, ref->matches[i].star);
}

TEST(TraceKey, ParsingRules) {
  using K = solve::TraceKey;
  EXPECT_EQ(solve::parse_trace_key("5,2,9"), (K{2, 5, 9}));
  EXPECT_FALSE(solve::parse_trace_key("2,5").has_value());
  EXPECT_FALSE(solve::parse_trace_key("2,5,9,11").has_value());
  EXPECT_FALSE(solve::parse_trace_key("2, 5,9").has_value());
  EXPECT_EQ(solve::parse_trace_key("+2,5,9"), (K{2, 5, 9}));
  EXPECT_FALSE(solve::parse_trace_key("2,5,99999999999999999999").has_value());
}

TEST(Verification, HashedSearchGivesTheSameResult) {
  auto s = make_setup();
  const auto& cat = astro::star_catalogue();
  const auto vecs = solve::project_all(s->ctx.positions, {960, 540}, s->field.f_px, false, 1);
  for (double radius : {0.05, 0.15, 0.6}) {
    const auto hash = solve::build_verify_hash(cat, s->ctx.n_verify, radius);
    for (int k = 0; k < 40; ++k) {
      // Small turns of the true rotation about the optical axis, both parities.
      const double a = (k - 20) * 0.0004;
      solve::Mat3 r = s->field.fisheye.rot;
      for (int i = 0; i < 3; ++i) {
        const double x = s->field.fisheye.rot[i][0], y = s->field.fisheye.rot[i][1];
        r[i][0] = std::cos(a) * x + std::sin(a) * y;
        r[i][1] = -std::sin(a) * x + std::cos(a) * y;
      }
      const std::int8_t par = k % 7 == 0 ? -1 : 1;
      const auto plain = solve::verify_matches(r, par, vecs, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg, radius);
      const auto fast = solve::verify_matches(r, par, vecs, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg, radius, &hash);
      ASSERT_EQ(plain.has_value(), fast.has_value()) << k;
      if (!plain) continue;
      ASSERT_EQ(plain->matches.size(), fast->matches.size());
      for (std::size_t m = 0; m < plain->matches.size(); ++m) {
        EXPECT_EQ(plain->matches[m].source, fast->matches[m].source);
        EXPECT_EQ(plain->matches[m].star, fast->matches[m].star);
      }
      EXPECT_EQ(plain->rms_deg, fast->rms_deg);
    }
  }
}

TEST(Verification, ChanceMatchProbability) {
  // Binomial upper tail without the five chosen pairs: 6 pairs of 6 sources with p 0.5 leave
  // one pair of one source.
  EXPECT_DOUBLE_EQ(solve::chance_match_probability(6, 6, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(solve::chance_match_probability(5, 120, 0.01), 1.0);
  EXPECT_NEAR(solve::chance_match_probability(7, 9, 0.5), 11.0 / 16.0, 1e-12);  // P(X >= 2 of 4)
  // The real-photo case: 30 of 120 sources within the radius where 1 in 30 would be by chance.
  EXPECT_LT(solve::chance_match_probability(30, 120, 1.0 / 30), solve::kChanceMatchLimit);
  // 12 of 120 at that density is what chance gives now and then.
  EXPECT_GT(solve::chance_match_probability(12, 120, 1.0 / 30), 1e-3);
  EXPECT_DOUBLE_EQ(solve::chance_match_probability(20, 120, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(solve::chance_match_probability(20, 120, 0.0), 0.0);
}

TEST(Verification, AcceptsAFieldWhereOnlyAThirdOfTheSourcesAreCatalogueStars) {
  // Two thirds of the sources are stars fainter than the catalogue or other light: the old rule
  // (55 % of min(cone stars, sources)) refused such a field; the chance test accepts it, and a
  // rotation turned by 3 degrees is still refused.
  auto s = make_setup();
  const auto& cat = astro::star_catalogue();
  auto vecs = solve::project_all(s->ctx.positions, {960, 540}, s->field.f_px, false, 1);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> ux(0, 1920), uy(0, 1080);
  std::vector<solve::PixelXY> extra;
  for (std::size_t k = 0; k < 2 * vecs.size(); ++k) extra.push_back({ux(rng), uy(rng)});
  std::vector<solve::Vec3> mixed;
  for (std::size_t k = 0; k < vecs.size() && mixed.size() < 120; ++k) {
    mixed.push_back(vecs[k]);
    for (int e = 0; e < 2 && mixed.size() < 120; ++e)
      mixed.push_back(solve::project_one(extra[2 * k + e], {960, 540}, s->field.f_px, false, 1));
  }
  EXPECT_TRUE(solve::verify_matches(s->field.fisheye.rot, 1, mixed, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg,
                                    s->ctx.guess.match_tol_deg)
                  .has_value());
  solve::Mat3 turned = s->field.fisheye.rot;
  const double a = 3 * 0.017453292519943295;
  for (int i = 0; i < 3; ++i) {
    const double x = s->field.fisheye.rot[i][0], y = s->field.fisheye.rot[i][1];
    turned[i][0] = std::cos(a) * x + std::sin(a) * y;
    turned[i][1] = -std::sin(a) * x + std::cos(a) * y;
  }
  EXPECT_FALSE(solve::verify_matches(turned, 1, mixed, cat, s->ctx.n_verify, s->ctx.guess.diag_fov_deg,
                                     s->ctx.guess.match_tol_deg)
                   .has_value());
}

namespace {

TEST(Verification, HashedNearStarProbeMatchesAScanOfTheStars) {
  // The pyramid's probe on the verification hash: a star strictly within the radius, as a scan
  // of all hashed stars says, at directions near stars (hits and misses) and across RA 0.
  const auto& cat = astro::star_catalogue();
  const std::size_t n = 3000;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double radius : {0.1, 0.4, 1.3}) {
    const auto hash = solve::build_verify_hash(cat, n, radius);
    int hits = 0;
    for (int k = 0; k < 3000; ++k) {
      const auto& s = cat.stars[std::size_t(k * 7919) % n];
      solve::Vec3 v{s.x + 2 * radius * 0.017453292519943295 * u(rng), s.y + 2 * radius * 0.017453292519943295 * u(rng),
                    s.z + 2 * radius * 0.017453292519943295 * u(rng)};
      const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (double& c : v) c /= len;
      bool scan = false;
      for (std::size_t i = 0; i < n && !scan; ++i) scan = solve::angle_deg(v, solve::star_vec(cat.stars[i])) < radius;
      ASSERT_EQ(solve::star_within(hash, cat, v, radius), scan) << radius << " " << k;
      hits += scan;
    }
    EXPECT_GT(hits, 300);
    EXPECT_LT(hits, 2900);
  }
  // A star just west of RA 360 is seen from just east of RA 0 (the sky grid's cells do not wrap).
  std::size_t west = n;
  for (std::size_t i = 0; i < n && west == n; ++i)
    if (cat.stars[i].ra_deg > 359.8 && std::fabs(cat.stars[i].dec_deg) < 60) west = i;
  ASSERT_LT(west, n);
  const double dec = cat.stars[west].dec_deg * 0.017453292519943295, ra = 0.05 * 0.017453292519943295;
  const solve::Vec3 east{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
  const double sep = solve::angle_deg(east, solve::star_vec(cat.stars[west]));
  const auto hash = solve::build_verify_hash(cat, n, sep + 0.1);
  EXPECT_TRUE(solve::star_within(hash, cat, east, sep + 0.1));
}

}  // namespace
