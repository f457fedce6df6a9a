// Canonical triangles, keys, the catalogue triangle index and its cache, and the sky grid.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <set>

#include "solve/solver.hpp"

namespace index_test {

namespace {

constexpr double kDeg = 0.017453292519943295;

solve::Vec3 dir(double ra, double dec) {
  return {std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg), std::sin(dec * kDeg)};
}

// A spherical triangle with the given sides (degrees): vertex 0 at the origin direction.
std::array<solve::Vec3, 3> triangle_with_sides(double a01, double a02, double a12) {
  // Place v0 at (0,0), v1 along the equator at a01, v2 by the spherical law of cosines.
  const double c = std::cos(a12 * kDeg), c1 = std::cos(a01 * kDeg), c2 = std::cos(a02 * kDeg);
  const double s1 = std::sin(a01 * kDeg), s2 = std::sin(a02 * kDeg);
  const double ang = std::acos((c - c1 * c2) / (s1 * s2));
  const solve::Vec3 v0{1, 0, 0}, v1{c1, s1, 0};
  const solve::Vec3 v2{c2, s2 * std::cos(ang), s2 * std::sin(ang)};
  return {v0, v1, v2};
}

}  // namespace

TEST(TriangleKey, ExamplesUseTruncationAndRounding) {
  const auto k = solve::triangle_key(20, 13.3, 9.1);
  EXPECT_EQ(k.scale_bin, 26);
  EXPECT_EQ(k.mid_bin, 83);
  EXPECT_EQ(k.short_bin, 56);
  EXPECT_FALSE(solve::narrow_key({-1, 5, 0}).has_value());
  EXPECT_FALSE(solve::narrow_key({5, 65536, 0}).has_value());
  EXPECT_FALSE(solve::narrow_key({5, 5, 32768}).has_value());
  EXPECT_TRUE(solve::narrow_key({0, 65535, -32768}).has_value());
}

TEST(CanonicalTriangle, RejectionTable) {
  struct Row { double a01, a02, a12; bool accepted; };
  const Row rows[] = {
      {20, 13.3, 9.1, true},  // sides 9.1 (opp 0), 13.3 (opp 1), 20 (opp 2)
      {10, 9.95, 5, false},   // longest and middle within 1 %
      {10, 6, 4.1, false},    // too flat
      {10, 9.5, 1.4, false},  // ratio 0.14
      {0.4, 0.3, 0.2, false}, // shortest below 0.5
  };
  for (const auto& r : rows) {
    auto t = triangle_with_sides(r.a01, r.a02, r.a12);
    auto c = solve::canonical_triangle(t[0], t[1], t[2], {0, 1, 2});
    EXPECT_EQ(c.has_value(), r.accepted) << r.a01 << " " << r.a02 << " " << r.a12 << " "
                                         << (c ? c->long_deg : 0) << " " << (c ? c->short_deg : 0);
  }
  auto t = triangle_with_sides(20, 13.3, 9.1);
  auto c = *solve::canonical_triangle(t[0], t[1], t[2], {10, 11, 12});
  EXPECT_NEAR(c.long_deg, 20, 1e-9);
  EXPECT_NEAR(c.mid_deg, 13.3, 1e-9);
  EXPECT_NEAR(c.short_deg, 9.1, 1e-9);
  EXPECT_EQ(c.ids, (std::array<std::uint32_t, 3>{12, 11, 10}));
  // A mirror image (z negated) keeps the canonical ids and flips the handedness.
  auto flip = [](solve::Vec3 v) { return solve::Vec3{v[0], v[1], -v[2]}; };
  auto m = *solve::canonical_triangle(flip(t[0]), flip(t[1]), flip(t[2]), {10, 11, 12});
  EXPECT_EQ(m.ids, c.ids);
  EXPECT_EQ(m.handedness, -c.handedness);
}

// The index as a plain sequential walk would build it.
TEST(PatternIndex, MatchesTheSequentialWalkWithAnyWorkerCount) {
  const auto& cat = astro::star_catalogue();
  const std::uint64_t n_cat = 600;
  const double max_side = 30, min_sep = 2.5;
  solve::PatternIndex ref;
  const auto nb = solve::catalogue_neighbours(cat, n_cat, max_side, min_sep);
  std::set<std::array<std::uint32_t, 3>> met;
  for (std::uint32_t a = 0; a < nb.size(); ++a)
    for (std::size_t p = 0; p < nb[a].size(); ++p)
      for (std::size_t q = p + 1; q < nb[a].size(); ++q) {
        std::array<std::uint32_t, 3> t{a, nb[a][p], nb[a][q]};
        std::sort(t.begin(), t.end());
        if (!met.insert(t).second) continue;
        auto c = solve::canonical_triangle(solve::star_vec(cat.stars[t[0]]), solve::star_vec(cat.stars[t[1]]),
                                           solve::star_vec(cat.stars[t[2]]), t);
        if (!c || c->long_deg > max_side) continue;
        ref.map[solve::pack_key(solve::triangle_key(c->long_deg, c->mid_deg, c->short_deg))].push_back(
            std::uint32_t(ref.triangles.size()));
        ref.triangles.push_back({c->long_deg, c->ids, c->handedness});
      }
  for (int workers : {1, 3, 8}) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers);
    auto idx = solve::build_pattern_index(n_cat, max_side, min_sep);
    ASSERT_EQ(idx->triangles.size(), ref.triangles.size()) << workers;
    for (std::size_t i = 0; i < ref.triangles.size(); ++i) {
      ASSERT_EQ(idx->triangles[i].ids, ref.triangles[i].ids);
      ASSERT_EQ(idx->triangles[i].handedness, ref.triangles[i].handedness);
    }
    EXPECT_EQ(idx->map, ref.map);
    EXPECT_EQ(idx->star_count, 600u);
  }
  for (const auto& l : nb) {
    EXPECT_LE(l.size(), 22u);
  }
}

TEST(PatternCache, KeyReuseAndFlush) {
  solve::pattern_cache_clear();
  EXPECT_EQ(solve::side_key(36), 576u);
  auto a = solve::pattern_index_for(814, 36, 3);
  EXPECT_TRUE(solve::pattern_cache_contains(814, 576));
  EXPECT_EQ(solve::pattern_index_for(814, 36, 3).get(), a.get());  // the same guess again
  auto b = solve::pattern_index_for(814, 36, 1);  // the same key, a shorter minimum separation
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(solve::pattern_cache_size(), 2u);
  for (std::size_t k = 2; k < solve::kPatternCacheCapacity; ++k) (void)solve::pattern_index_for(200, 10 + 0.5 * k, 1);
  EXPECT_EQ(solve::pattern_cache_size(), solve::kPatternCacheCapacity);
  auto c = solve::pattern_index_for(200, 79, 1);
  EXPECT_EQ(solve::pattern_cache_size(), 1u);
  EXPECT_TRUE(solve::pattern_cache_contains(200, solve::side_key(79)));
  EXPECT_FALSE(a->triangles.empty());  // a handle outlives the flush
  solve::pattern_cache_clear();
}

// A guess gets the index of its own sides whatever guess of whatever solve came before it: the
// wide fisheye guesses share n_cat 200 and the 80-degree cap on the longest side, but not their
// minimum separation, and two longest sides within one sixteenth of a degree are two indexes.
TEST(PatternCache, AGuessGetsItsOwnIndexWhateverCameBefore) {
  struct Row {
    double max_side, min_sep;  // asked first
    double then_max_side, then_min_sep;  // then
  };
  const Row rows[] = {{80, 6.7, 80, 9.5}, {80, 9.5, 80, 6.7}, {36.01, 3, 36.05, 3}};
  for (const auto& r : rows) {
    solve::pattern_cache_clear();
    (void)solve::pattern_index_for(200, r.max_side, r.min_sep);
    const auto got = solve::pattern_index_for(200, r.then_max_side, r.then_min_sep);
    const auto own = solve::build_pattern_index(200, r.then_max_side, r.then_min_sep);
    const auto first = solve::build_pattern_index(200, r.max_side, r.min_sep);
    EXPECT_NE(first->triangles.size(), own->triangles.size()) << r.then_max_side << " " << r.then_min_sep;
    EXPECT_EQ(got->map, own->map) << r.then_max_side << " " << r.then_min_sep;
    EXPECT_EQ(got->triangles.size(), own->triangles.size()) << r.then_max_side << " " << r.then_min_sep;
  }
  solve::pattern_cache_clear();
}

TEST(SkyGrid, CellsAndProbeEdges) {
  auto c = solve::sky_cell(359.9, 0);
  EXPECT_EQ(c.ra_cell, 89);
  EXPECT_EQ(c.dec_cell, 22);
  c = solve::sky_cell(359.9, 89);
  EXPECT_EQ(c.ra_cell, 4);
  EXPECT_EQ(c.dec_cell, 44);
  EXPECT_EQ(solve::sky_cell(0, -90).dec_cell, 0);
  EXPECT_EQ(solve::sky_cell(0, 90).dec_cell, 45);

  const auto& cat = astro::star_catalogue();
  const auto grid = solve::build_sky_grid(cat, cat.stars.size());
  // Find a star just below RA 360 and probe just across RA 0: no wrap.
  for (std::uint32_t i = 0; i < cat.stars.size(); ++i) {
    const auto& s = cat.stars[i];
    if (s.ra_deg > 359.8 && std::fabs(s.dec_deg) < 60) {
      const solve::Vec3 across = dir(0.1, s.dec_deg);
      const double sep = solve::angle_deg(across, solve::star_vec(s));
      EXPECT_FALSE(solve::catalogue_star_near(grid, across, sep + 0.01) &&
                   solve::angle_deg(across, solve::star_vec(s)) > 0.05 &&
                   [&] {  // only stars east of RA 0 may answer
                     for (std::uint32_t j = 0; j < cat.stars.size(); ++j)
                       if (cat.stars[j].ra_deg < 5 && solve::angle_deg(across, solve::star_vec(cat.stars[j])) < sep + 0.01)
                         return false;
                     return true;
                   }());
      EXPECT_TRUE(solve::catalogue_star_near(grid, solve::star_vec(s), 0.001));
      break;
    }
  }
  // Near the pole the wide cells still find a star of the grid at its own place.
  for (std::uint32_t i = 0; i < cat.stars.size(); ++i)
    if (cat.stars[i].dec_deg > 88) {
      EXPECT_TRUE(solve::catalogue_star_near(grid, solve::star_vec(cat.stars[i]), 0.01));
    }
  solve::SkyGrid empty;
  EXPECT_FALSE(solve::catalogue_star_near(empty, {1, 0, 0}, 180));
}

}  // namespace index_test
