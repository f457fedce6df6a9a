// Gaussian weights, tile-grid interpolation and the single median.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "pipeline/pipeline.hpp"

namespace {

// The table agrees with a radius of 3 sigma rounded up and held between 2 and 15, where sigma is
// FWHM / 2.3548. An FWHM of 3 gives 3.82, so 4; 12 gives 15.29, held at 15. The kernel has 2r + 1
// weights, the centre and r on each side.
TEST(GaussianWeights, RadiusTable) {
  struct C {
    float fwhm;
    std::uint64_t r;
  } cases[] = {{1, 2}, {2, 3}, {2.5f, 4}, {3, 4}, {4.5f, 6}, {8, 11}, {12, 15}, {0, 2}, {100, 15}};
  for (const auto& c : cases) {
    const auto k = pipeline::gaussian_weights(c.fwhm);
    EXPECT_EQ(k.radius, c.r) << c.fwhm;
    EXPECT_EQ(k.weights.size(), 2 * c.r + 1) << c.fwhm;
  }
  // A NaN width must still give a usable kernel, with the same radius as a width of 0.
  const auto nan = pipeline::gaussian_weights(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan.radius, 2u);  // sigma 0.5
}

// The sum of squares is the factor by which independent pixel noise shrinks when the weights run
// along rows and then columns: each pass scales the variance by it, so both together scale the
// standard deviation by it. At FWHM 3, noise of 1 becomes 0.2216.
TEST(GaussianWeights, NormalisedSymmetricAndFilterNorm) {
  struct C {
    float fwhm, norm;
  } cases[] = {{3, 0.2216f}, {2.5f, 0.2657f}, {2, 0.3327f}};
  for (const auto& c : cases) {
    const auto k = pipeline::gaussian_weights(c.fwhm);
    float sum = 0, sq = 0;
    for (float w : k.weights) {
      sum += w;
      sq += w * w;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_NEAR(sq, c.norm, 5e-5f) << c.fwhm;
    // Mirrored weights must be equal to the bit, while the sum above is allowed a rounding error.
    for (std::size_t i = 0; i < k.weights.size(); ++i) EXPECT_EQ(k.weights[i], k.weights[k.weights.size() - 1 - i]);
  }
}

TEST(InterpolateTileGrid, CentresEdgesAndMidpoints) {
  // 3 x 2 grid of 64-px tiles: values at the tile centres (32, 96, 160; 32, 96).
  const std::vector<float> g = {1, 2, 4, 10, 20, 40};
  // Positions are in pixels and the grid is stored row by row, so g[3] = 10 is the first tile of
  // the second row. Tile i has its centre at (i + 0.5) * 64.
  auto at = [&](float x, float y) { return pipeline::interpolate_tile_grid(g, 3, 2, 64, x, y); };
  EXPECT_EQ(at(32, 32), 1.0f);
  EXPECT_EQ(at(96, 32), 2.0f);
  EXPECT_EQ(at(160, 96), 40.0f);
  EXPECT_EQ(at(64, 32), 1.5f);    // halfway between the first two centres
  EXPECT_EQ(at(32, 64), 5.5f);    // halfway down
  EXPECT_EQ(at(0, 0), 1.0f);      // held constant outside the outermost centres
  EXPECT_EQ(at(10, 32), 1.0f);
  EXPECT_EQ(at(191, 127), 40.0f);
  EXPECT_EQ(at(64, 64), 8.25f);   // (1 + 2 + 10 + 20) / 4
}

// With a single tile there is no neighbour to blend with, so positions before and after its centre
// at 32 all give its value.
TEST(InterpolateTileGrid, OneTileGridIsConstant) {
  const std::vector<float> g = {0.25f};
  for (float x : {0.0f, 5.0f, 31.0f, 40.0f}) EXPECT_EQ(pipeline::interpolate_tile_grid(g, 1, 1, 64, x, x), 0.25f);
}

TEST(InterpolateBackground, TakenFromTheAxesTermsBitForBit) {
  // Whole and narrower last tiles, axes of one, two and more tiles (held and continued ends), a
  // steady gradient and a bump, clamped or not.
  struct Case {
    std::uint64_t w, h, tile;
    float lo, hi;
  } cases[] = {{200, 200, 64, -1.0f, 9.0f}, {256, 128, 64, 0.2f, 0.6f}, {150, 40, 64, -1.0f, 9.0f},
               {97, 300, 32, 0.0f, 1.0f}, {64, 64, 64, -1.0f, 9.0f}};
  for (const Case& c : cases) {
    // The tile count rounds up: 200 px in tiles of 64 make 4, the last only 8 px wide, and 97 px
    // in tiles of 32 make 4, the last a single pixel.
    const std::uint64_t tx = (c.w + c.tile - 1) / c.tile, ty = (c.h + c.tile - 1) / c.tile;
    std::vector<float> grid(tx * ty);
    // Tile 0 holds 0.1, under the 0.2 floor of the second case, so the clamp acts there; the
    // limits -1 and 9 lie well outside the grid's values.
    for (std::uint64_t i = 0; i < grid.size(); ++i)
      grid[i] = 0.1f + 0.03f * static_cast<float>(i % tx) + (i % 5 == 2 ? 0.4f : 0.0f) + 0.01f * static_cast<float>(i / tx);
    for (std::uint64_t y = 0; y < c.h; ++y)
      for (std::uint64_t x = 0; x < c.w; ++x) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const float a = pipeline::interpolate_background(grid, tx, ty, c.tile, fx, fy, c.lo, c.hi, c.w, c.h);
        // Each axis term depends on one coordinate only, so it can be computed once per column or
        // row and reused. That is only a valid replacement for the direct call if both give
        // identical results.
        const float b = pipeline::background_at(grid, tx, ty, pipeline::background_axis(fx, c.w, tx, c.tile),
                                                pipeline::background_axis(fy, c.h, ty, c.tile), c.lo, c.hi);
        // Comparing bytes is stricter than ==, which would accept -0 for +0.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.w << " x " << c.h << " at (" << x << ", " << y << ")";
      }
  }
}

// The median is element n / 2 of the sorted values, with no averaging: 1, 2, 3, 4 gives 3 and not
// 2.5. An empty input gives 0.
TEST(MedianF32, UpperMiddleAndEmpty) {
  EXPECT_EQ(pipeline::median_f32({}), 0.0f);
  const std::vector<float> odd = {5, 1, 3};
  EXPECT_EQ(pipeline::median_f32(odd), 3.0f);
  const std::vector<float> even = {4, 1, 3, 2};
  EXPECT_EQ(pipeline::median_f32(even), 3.0f);
  const std::vector<float> fwhm = {2.0f, 2.1f, 2.2f, 2.3f, 2.4f};
  EXPECT_EQ(pipeline::median_f32(fwhm), 2.2f);
  EXPECT_EQ(odd, (std::vector<float>{5, 1, 3}));  // input untouched
}

// Plain < on NaN is no valid ordering for std::sort, whose behaviour is then undefined, so the
// median needs a comparison that gives NaN a fixed place.
TEST(MedianF32, NotANumberDoesNotBreakTheSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v;
  for (int i = 0; i < 200; ++i) v.push_back(i % 7 == 0 ? nan : static_cast<float>(200 - i));
  const float m = pipeline::median_f32(v);
  // The finite values are 200 - i for each i not divisible by 7. Of the numbers 1 to 118, 17 fall
  // on NaN places, which leaves 101, so 118 is the 101st.
  EXPECT_TRUE(std::isfinite(m));
  // 29 NaN go last; element 100 of the ascending order is the 101st of the 171 finite values.
  EXPECT_EQ(m, 118.0f);
}

}  // namespace
