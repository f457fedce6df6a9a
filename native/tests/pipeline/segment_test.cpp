// Segmentation of the mask into components and their measurement.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/pipeline.hpp"

namespace {

// A frame of zeros with a zero background grid (one tile per 64 px) and a mask.
struct Scene {
  std::uint64_t w, h;
  std::vector<float> frame;
  std::vector<std::uint8_t> mask;
  std::vector<float> mean, sigma;
  std::uint64_t tx, ty;
  Scene(std::uint64_t w_, std::uint64_t h_)
      : w(w_), h(h_), frame(w_ * h_, 0.0f), mask(w_ * h_, 0), tx((w_ + 63) / 64), ty((h_ + 63) / 64) {
    mean.assign(tx * ty, 0.0f);
    sigma.assign(tx * ty, 0.01f);
  }
  void set(std::uint64_t x, std::uint64_t y, float v = 1.0f) {
    frame[y * w + x] = v;
    mask[y * w + x] = 1;
  }
  pipeline::Segmentation segment() const {
    return pipeline::segment_mask(mask, frame, w, h, mean, tx, ty, 64);
  }
  std::vector<pipeline::Source> sources() const {
    return pipeline::build_detection_records(segment().components, mean, sigma, tx, ty, 64);
  }
};

TEST(SegmentMask, EmptyMask) {
  Scene s(50, 40);
  const auto seg = s.segment();
  EXPECT_TRUE(seg.components.empty());
  EXPECT_FALSE(seg.truncated);
}

TEST(SegmentMask, CornerContactJoinsAGapSeparates) {
  Scene s(50, 40);
  s.set(10, 10);
  s.set(11, 11);  // touches (10, 10) at a corner
  s.set(20, 10);
  s.set(22, 10);  // one undetected pixel between
  const auto seg = s.segment();
  ASSERT_EQ(seg.components.size(), 3u);
  EXPECT_EQ(seg.components[0].npix, 2u);
  EXPECT_EQ(seg.components[1].npix, 1u);
  EXPECT_EQ(seg.components[2].npix, 1u);
  EXPECT_EQ(seg.components[1].cx, 20.0f);  // a single pixel's centroid is its position
  EXPECT_EQ(seg.components[1].cy, 10.0f);
}

TEST(SegmentMask, BorderFlagOnEveryEdge) {
  const std::pair<std::uint64_t, std::uint64_t> at[] = {{0, 5}, {5, 0}, {49, 5}, {5, 39}, {20, 20}};
  for (const auto& [x, y] : at) {
    Scene s(50, 40);
    s.set(x, y);
    const auto seg = s.segment();
    ASSERT_EQ(seg.components.size(), 1u);
    EXPECT_EQ(seg.components[0].on_border, !(x == 20 && y == 20)) << x << "," << y;
  }
}

TEST(SegmentMask, DarkPixelsKeepTheWeightFloorAndPeakTieGoesToTheFirstReached) {
  Scene s(30, 30);
  s.set(10, 10, 0.5f);
  s.set(11, 10, 0.5f);
  s.set(12, 10, -0.2f);  // below the background: weight 1e-6
  const auto seg = s.segment();
  ASSERT_EQ(seg.components.size(), 1u);
  const auto& c = seg.components[0];
  EXPECT_EQ(c.npix, 3u);
  EXPECT_EQ(c.x1, 12u);
  EXPECT_EQ(c.peak_x, 10u);  // the seed
  EXPECT_FLOAT_EQ(c.flux, 1.000001f);
}

TEST(SegmentMask, ComponentLimit) {
  // 20000 isolated pixels are kept without truncation; one more is left out and truncates.
  for (const std::uint64_t n : {std::uint64_t{20000}, std::uint64_t{20001}}) {
    Scene s(400, 201);
    for (std::uint64_t i = 0; i < n; ++i) s.set((i % 200) * 2, (i / 200) * 2);
    const auto seg = s.segment();
    EXPECT_EQ(seg.components.size(), 20000u) << n;
    EXPECT_EQ(seg.truncated, n == 20001) << n;
  }
}

TEST(SegmentMask, PixelLimitOnAFullyDetectedFrame) {
  // The fill closes at 3000000 pixels; the pixels it had stacked stay visited and belong to no
  // component (on a full frame the stack has by then reached every remaining pixel).
  Scene s(2000, 2000);
  std::fill(s.mask.begin(), s.mask.end(), 1);
  const auto seg = s.segment();
  ASSERT_GE(seg.components.size(), 1u);
  EXPECT_TRUE(seg.truncated);
  EXPECT_EQ(seg.components[0].npix, 3000000u);
  std::uint64_t total = 0;
  for (const auto& c : seg.components) total += c.npix;
  EXPECT_LE(total, 4000000u);
}

TEST(SegmentMask, ScanGoesOnAfterThePixelLimit) {
  // A 3000 x 1001 block reaches the limit; a separate square below it is still segmented.
  Scene s(3100, 1100);
  for (std::uint64_t y = 0; y < 1001; ++y)
    for (std::uint64_t x = 0; x < 3000; ++x) s.mask[y * s.w + x] = 1;
  for (std::uint64_t y = 1050; y < 1060; ++y)
    for (std::uint64_t x = 100; x < 110; ++x) s.mask[y * s.w + x] = 1;
  const auto seg = s.segment();
  EXPECT_TRUE(seg.truncated);
  ASSERT_GE(seg.components.size(), 2u);
  EXPECT_EQ(seg.components[0].npix, 3000000u);
  const auto& last = seg.components.back();
  EXPECT_EQ(last.npix, 100u);
  EXPECT_EQ(last.x0, 100u);
  EXPECT_EQ(last.y0, 1050u);
}

TEST(BuildDetectionRecords, ShapesWithEqualWeights) {
  struct Shape {
    const char* name;
    std::vector<std::pair<int, int>> px;
    float fwhm, elongation, theta;
  };
  std::vector<Shape> shapes = {
      {"one pixel", {{0, 0}}, 0.70644f, 1.0f, 0.0f},
      {"two side by side", {{0, 0}, {1, 0}}, 0.8946f, 1.732f, 0.0f},
      {"2x2", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 1.1774f, 1.0f, 0.0f},
  };
  Shape b3{"3x3", {}, 1.9227f, 1.0f, 0.0f}, hl{"horizontal 10", {}, 2.1442f, 9.950f, 0.0f},
      vl{"vertical 10", {}, 2.1442f, 9.950f, 90.0f}, dl{"diagonal 10", {}, 2.5499f, 14.071f, 45.0f};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) b3.px.push_back({x, y});
  for (int i = 0; i < 10; ++i) {
    hl.px.push_back({i, 0});
    vl.px.push_back({0, i});
    dl.px.push_back({i, i});
  }
  shapes.insert(shapes.end(), {b3, hl, vl, dl});
  for (const auto& sh : shapes) {
    Scene s(40, 40);
    for (auto [x, y] : sh.px) s.set(static_cast<std::uint64_t>(x + 10), static_cast<std::uint64_t>(y + 10));
    const auto src = s.sources();
    ASSERT_EQ(src.size(), 1u) << sh.name;
    EXPECT_EQ(src[0].npix, sh.px.size()) << sh.name;
    EXPECT_NEAR(src[0].fwhm, sh.fwhm, 2e-4f) << sh.name;
    EXPECT_NEAR(src[0].elongation, sh.elongation, 1e-3f) << sh.name;
    EXPECT_NEAR(src[0].theta_deg, sh.theta, 1e-4f) << sh.name;
    EXPECT_FLOAT_EQ(src[0].peak_snr, 100.0f) << sh.name;  // (1 - 0) / 0.01
  }
}

TEST(BuildDetectionRecords, CircularGaussianMomentsAndDarkPeak) {
  pipeline::Component c;
  c.vxx = c.vyy = 1.623f;
  c.peak = -1.0f;
  const std::vector<float> mean = {0.0f}, sigma = {0.01f};
  const auto s = pipeline::build_detection_records({c}, mean, sigma, 1, 1, 64);
  EXPECT_NEAR(s[0].fwhm, 3.0f, 5e-4f);
  EXPECT_EQ(s[0].elongation, 1.0f);
  EXPECT_EQ(s[0].peak_snr, 0.0f);  // peak below the background
}

}  // namespace

namespace {

// A roof line (300 px along a row) with a wall edge (31 px down a column), drawn-like long
// runs along both axes, and beside it `glows` natural discs of radius 11 (no run as long as a
// drawing's line) touching the roof from below. `standing`: the glows stand on the roof and the
// wall rises 60 px above it, so that both lines lie along the component's outer quarter (the roof
// its foot, the wall its side), as a drawing's outline does. Returns the pixels set.
std::uint64_t roof_with_glow(Scene& s, int glows, bool boxed, bool standing = false) {
  std::uint64_t n = 0;
  auto put = [&](std::uint64_t x, std::uint64_t y, float v) {
    if (!s.mask[y * s.w + x]) ++n;
    s.set(x, y, v);
  };
  for (std::uint64_t x = 50; x < 350; ++x) put(x, 100, 1.0f);
  for (std::uint64_t y = standing ? 40 : 69; y < 100; ++y) put(50, y, 1.0f);
  if (boxed) {  // the rest of a drawn box: the other two sides
    for (std::uint64_t x = 50; x < 350; ++x) put(x, 69, 1.0f);
    for (std::uint64_t y = 69; y < 100; ++y) put(349, y, 1.0f);
  }
  for (int k = 0; k < glows; ++k) {
    const int cx = 130 + 90 * k, cy = standing ? 88 : 112;
    for (int y = cy - 11; y <= cy + 11; ++y)
      for (int x = cx - 11; x <= cx + 11; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 121)
          put(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y),
              0.3f + 0.002f * static_cast<float>(121 - (x - cx) * (x - cx) - (y - cy) * (y - cy)));
  }
  return n;
}

}  // namespace

// A component is cut as a drawing only when its long straight runs are the most of it: a glow
// beside a roof line (a third to a fifth of the pixels in such runs) stays whole, however
// straight its edge, also where the roof is its foot and a wall its side (the places of a
// drawing's outline); a drawn box with one glow touching it (the runs are most of it) leaves the
// glow alone.
TEST(SegmentMask, OnlyAMostlyDrawnComponentIsCutAsADrawing) {
  struct C {
    const char* what;
    int glows;
    bool boxed;
    bool cut;
    bool standing = false;
  } cases[] = {
      {"roof line and one glow (46 % in runs)", 1, false, false},
      {"roof line and two glows (30 % in runs)", 2, false, false},
      {"roof line and three glows (22 % in runs)", 3, false, false},
      {"drawn box and one glow (64 % in runs)", 1, true, true},
      // The roof along the glows' foot and the wall at their side: both lines lie where a
      // drawing's outline would, so only the share of the runs tells them apart.
      {"glow standing on a roof beside a wall (49 % in runs)", 1, false, false, true},
      {"two glows standing on a roof beside a wall (32 % in runs)", 2, false, false, true},
      {"three glows standing on a roof beside a wall (24 % in runs)", 3, false, false, true},
  };
  for (const auto& c : cases) {
    Scene s(400, 200);
    const std::uint64_t n = roof_with_glow(s, c.glows, c.boxed, c.standing);
    const auto seg = s.segment();
    SCOPED_TRACE(c.what);
    if (c.cut) {
      ASSERT_EQ(seg.components.size(), 1u) << "the glow alone";
      EXPECT_LT(seg.components[0].npix, n / 2);
      EXPECT_GT(seg.components[0].y0, 100u);
    } else {
      ASSERT_EQ(seg.components.size(), 1u);
      EXPECT_EQ(seg.components[0].npix, n) << "measured whole";
    }
  }
}

// The drawing is judged by its lines, not by what touches them: a box of 7 px lines whose inner
// edges hold the sky's detections (a noisier copy: the component fills 45 % of its box) is
// still cut, and the meteor inside it measured alone; so is a low box of 7 px lines whose corner
// a star's glow touches from below and beside (the glow stretches the component down, so that the box's foot
// lies in the component's inner half: the outline is judged on the drawing's own extent); a
// broad streak slanted across its box (long runs along rows and columns in its middle) is no
// drawing.
TEST(SegmentMask, ADrawingIsItsOutlineWhateverTouchesIt) {
  {
    Scene s(400, 200);
    for (std::uint64_t y = 40; y < 70; ++y)
      for (std::uint64_t x = 100; x < 250; ++x)
        if (y < 47 || y >= 63 || x < 107 || x >= 243) s.set(x, y, 1.0f);
    for (int y = 67; y <= 89; ++y)  // the glow, touching the box's foot at its corner
      for (int x = 81; x <= 103; ++x)
        if ((x - 92) * (x - 92) + (y - 78) * (y - 78) <= 121)
          s.set(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), 0.6f);
    std::uint64_t meteor = 0;
    for (int k = 0; k < 100; ++k)  // the meteor, from the box's inner side into its inside
      for (int w = 0; w < 2; ++w, ++meteor)
        s.set(static_cast<std::uint64_t>(107 + k), static_cast<std::uint64_t>(48 + k / 10 + w), 0.5f);
    const auto seg = s.segment();
    std::uint64_t largest = 0, streak = 0;
    for (const auto& c : seg.components) {
      largest = std::max(largest, c.npix);
      if (c.x0 >= 107 && c.y1 < 63) streak = c.npix;
    }
    EXPECT_LT(largest, 2 * meteor) << "cut as a drawing";
    EXPECT_EQ(streak, meteor) << "the meteor measured alone";
  }
  {
    Scene s(400, 200);
    auto put = [&](std::uint64_t x, std::uint64_t y, float v) { s.set(x, y, v); };
    for (std::uint64_t y = 40; y < 100; ++y)
      for (std::uint64_t x = 100; x < 250; ++x) {
        const bool line = y < 47 || y >= 93 || x < 107 || x >= 243;
        // Speckles along the inner edges: every other pixel of the three rows (columns) inside.
        const bool speckle = !line && (y < 50 || y >= 90 || x < 110 || x >= 240) && (x + y) % 2 == 0;
        if (line || speckle) put(x, y, 1.0f);
      }
    for (int k = 0; k < 60; ++k)  // the meteor, from one side of the box into its inside
      for (int w = 0; w < 2; ++w) put(static_cast<std::uint64_t>(115 + 2 * k), static_cast<std::uint64_t>(52 + k / 2 + w), 0.5f);
    std::uint64_t n = 0;
    for (std::uint8_t m : s.mask) n += m;
    ASSERT_GT(20 * n, 7 * 150u * 60u) << "the box's fill passes 35 %";
    const auto seg = s.segment();
    ASSERT_FALSE(seg.components.empty());
    for (const auto& c : seg.components) EXPECT_LT(c.npix, n / 4) << "cut as a drawing";
  }
  {
    Scene s(400, 200);
    std::uint64_t n = 0;
    for (std::uint64_t y = 40; y < 80; ++y)
      for (std::uint64_t x = 100; x < 220; ++x) {
        // A band 22 px across at about 18 degrees.
        const float d = std::fabs((static_cast<float>(y) - 40.0f) * 0.951f - (static_cast<float>(x) - 100.0f) * 0.309f);
        if (d < 11.0f) s.set(x, y, 1.0f), ++n;
      }
    const auto seg = s.segment();
    ASSERT_EQ(seg.components.size(), 1u);
    EXPECT_EQ(seg.components[0].npix, n) << "measured whole";
  }
}

// A drawn line is the drawing also where its runs are broken or frayed: a thick line raises its
// tile's noise, the filter leaves some of its pixels below the threshold, and the filter and a
// compression spread its edge into the next row. Cases at both sides of each bound, beside a box of
// 5 px lines with a meteor inside: a fragment of the line's last row, cut from the rest of its row
// by a gap, lies on the line and is no source, also with a few pixels of the row just inside it;
// reaching two rows inside the line (the sky beside the drawing) it is measured. A run along the
// row just inside the line (its fringe) is the drawing from 12 px on: with a row of the same length
// below it, only that row is measured; a shorter run is the sky's, measured with the row below it.
TEST(SegmentMask, TheFragmentsAndTheFringeOfADrawnLineAreTheDrawing) {
  struct C {
    const char* what;
    bool gap;                // the line's last row broken at x 120..123
    std::uint64_t run;       // pixels from x = 105 along each of the rows inside the line
    std::uint64_t rows;      // how many rows inside the line (from the one beside it)
    std::uint64_t fragment;  // the pixels measured apart from the meteor, in rows 44 to 46
  } cases[] = {
      {"a fragment of the line alone", true, 0, 0, 0},
      {"a fragment of the line and 8 px of the row inside it", true, 8, 1, 0},
      {"a fragment of the line and 8 px of the two rows inside it", true, 8, 2, 31},
      {"a fringe of 12 px beside the line and a row of 12 px inside it", false, 12, 2, 12},
      {"runs of 11 px along the two rows inside the line", false, 11, 2, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(400, 200);
    for (std::uint64_t y = 40; y < 100; ++y)
      for (std::uint64_t x = 100; x < 250; ++x) {
        const bool line = y < 45 || y >= 95 || x < 105 || x >= 245;
        const bool gap = c.gap && y == 44 && x >= 120 && x < 124;
        if (line && !gap) s.set(x, y, 1.0f);
      }
    for (std::uint64_t y = 45; y < 45 + c.rows; ++y)
      for (std::uint64_t x = 105; x < 105 + c.run; ++x) s.set(x, y, 0.5f);
    std::uint64_t meteor = 0;
    for (int k = 0; k < 80; ++k)  // the meteor, from the box's inner side into its inside
      for (int w = 0; w < 2; ++w, ++meteor)
        s.set(static_cast<std::uint64_t>(105 + k), static_cast<std::uint64_t>(55 + k / 4 + w), 0.5f);
    const auto seg = s.segment();
    std::uint64_t streak = 0, fragment = 0, others = 0;
    for (const auto& comp : seg.components) {
      if (comp.y0 >= 55 && comp.y1 < 95) streak = comp.npix;
      else if (comp.y0 >= 44 && comp.y1 <= 46) fragment = comp.npix;
      else ++others;
    }
    EXPECT_EQ(streak, meteor) << "the meteor measured alone";
    EXPECT_EQ(fragment, c.fragment);
    EXPECT_EQ(others, 0u);
  }
}

// The ridge's step along a streak: a line in one colour holds its value (step 0); one that
// carries noise steps by about the noise (here +-0.05 on a sky whose tiles say 0.01).
TEST(BuildDetectionRecords, RidgeStepOfADrawnLineAndOfANoisyOne) {
  for (const bool noisy : {false, true}) {
    Scene s(200, 100);
    for (std::uint64_t x = 40; x < 140; ++x)
      for (std::uint64_t y = 49; y <= 51; ++y) {
        const float wobble = noisy ? (x % 2 == 0 ? 0.05f : -0.05f) : 0.0f;
        s.set(x, y, (y == 50 ? 1.0f : 0.5f) + wobble);
      }
    // The frame's range reaches 2: nothing here is saturated.
    const auto seg = pipeline::segment_mask(s.mask, s.frame, s.w, s.h, s.mean, s.tx, s.ty, 64, 0.0f, 2.0f);
    const auto src =
        pipeline::build_detection_records(seg.components, s.mean, s.sigma, s.tx, s.ty, 64, 0.0f, 2.0f, s.w, s.h);
    ASSERT_EQ(src.size(), 1u);
    SCOPED_TRACE(noisy ? "noisy" : "drawn");
    if (noisy)
      EXPECT_GT(src[0].ridge_roughness, 1.0f);
    else
      EXPECT_EQ(src[0].ridge_roughness, 0.0f);
  }
}
