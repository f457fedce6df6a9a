// Stacking maths: alignment stars (border, ties, cap), matching (ties, identity, a turned and
// shifted frame, a scaled one), the warp's untouched last row and column, the stretch.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "stackmath/stackmath.hpp"

namespace {

using stackmath::AlignStar;
using stackmath::Similarity;

// A synthetic star: its centre in pixels, which may fall between pixels, and the grey levels its
// peak adds to the background.
struct Point {
  double x, y, peak;
};

// Gaussian stars (sigma 1.2 px) on a background of 12 grey levels.
std::vector<std::uint8_t> render(std::size_t w, std::size_t h, const std::vector<Point>& stars) {
  std::vector<float> f(w * h, 12.0f);
  // The box runs from 5 px before the floored centre to 6 px after it, so it reaches at least 5 px
  // on both sides of a fractional centre. At that distance a peak of 230 still adds about 0.04
  // grey levels, so the cut is lost in the rounding.
  for (const Point& s : stars) {
    const int cx = int(std::floor(s.x)), cy = int(std::floor(s.y));
    for (int y = cy - 5; y <= cy + 6; ++y)
      for (int x = cx - 5; x <= cx + 6; ++x) {
        // The size is cast to int because x and y go negative for stars near the top or left edge;
        // an unsigned comparison would turn those into huge values.
        if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) continue;
        const double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
        // 1.44 is sigma squared (1.2 x 1.2). Light is added, so overlapping stars sum up before
        // the rounding.
        f[y * w + x] += float(s.peak * std::exp(-0.5 * d2 / 1.44));
      }
  }
  std::vector<std::uint8_t> out(w * h);
  // The cap at 255 comes before the narrowing, otherwise a bright overlap would wrap round to a
  // dark value.
  for (std::size_t i = 0; i < f.size(); ++i) out[i] = std::uint8_t(std::lround(std::min(f[i], 255.0f)));
  return out;
}

// About 80 stars on a jittered 40 px grid, peaks 60..230.
std::vector<Point> field(std::size_t w, std::size_t h) {
  std::vector<Point> s;
  // The fixed seed gives the same field for the same size on every call, so separate calls can be
  // compared.
  std::uint32_t r = 99;
  auto rnd = [&] {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The upper 24 bits divided by 2^24 give
    // a value in [0, 1).
    r = r * 1664525u + 1013904223u;
    return double(r >> 8) / 16777216.0;
  };
  // The grid steps are 52 px across and 48 px down, with up to 14 px of jitter, so neighbours stay
  // at least 38 px apart along a row and 34 px between rows: no two centres share a 32 px cell. A
  // 640 x 480 frame gets 12 x 9 = 108 stars. The braces evaluate left to right, which fixes the
  // order of the three draws.
  for (double y = 30; y < double(h) - 30; y += 48)
    for (double x = 30; x < double(w) - 30; x += 52) s.push_back({x + 14 * rnd(), y + 14 * rnd(), 60 + 170 * rnd()});
  return s;
}

// Same convention as the warp's reference loop below: a and b hold the cosine and sine (times the
// scale, if there is one), and the shift is added after the turn.
Point map(const Point& p, double a, double b, double tx, double ty) {
  return {a * p.x - b * p.y + tx, b * p.x + a * p.y + ty, p.peak};
}

TEST(AlignmentStars, BorderPixelsYieldNothingHoweverBright) {
  // A star's brightest pixel needs two pixels between it and the frame's edge indices on the low
  // side and x + 2 < 64 on the high side: 2 and 61 pass, 1 and 62 do not.
  for (auto [x, expect] : {std::pair{1, 0u}, std::pair{2, 1u}, std::pair{61, 1u}, std::pair{62, 0u}}) {
    std::vector<std::uint8_t> f(64 * 64, 10);
    f[40 * 64 + x] = 255;
    EXPECT_EQ(stackmath::find_alignment_stars(f, 64, 64, 32, 60).size(), expect) << "x " << x;
  }
  std::vector<std::uint8_t> f(64 * 64, 10);
  f[40 * 64 + 40] = 34;  // mean 10 (integer quotient), 34 < 10 + 25
  EXPECT_TRUE(stackmath::find_alignment_stars(f, 64, 64, 32, 60).empty());
  // 35 is exactly mean + 25, so the threshold is inclusive. The neighbours sit at the mean and
  // weigh nothing, which makes the centroid exactly (40, 40) and the flux 35 - 10 = 25.
  f[40 * 64 + 40] = 35;
  auto s = stackmath::find_alignment_stars(f, 64, 64, 32, 60);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].x, 40.0f);
  EXPECT_EQ(s[0].y, 40.0f);
  EXPECT_EQ(s[0].flux, 25.0f);
}

TEST(AlignmentStars, EqualFluxesKeepCellOrderAndTheCapDropsThe61st) {
  const std::size_t W = 640, H = 480;  // 20 x 15 cells
  std::vector<std::uint8_t> f(W * H, 0);
  // One star per cell in row order, 61 in all, the last in row 3, column 0. A cell's mean is 200 /
  // 1024, which the integer quotient makes 0, so the fluxes are exactly equal and the order rests
  // on the sort being stable.
  for (std::size_t c = 0; c < 61; ++c) f[((c / 20) * 32 + 16) * W + (c % 20) * 32 + 16] = 200;
  f[(14 * 32 + 5) * W + 19 * 32 + 5] = 100;  // a fainter star in the last cell
  auto s = stackmath::find_alignment_stars(f, W, H, 32, 60);
  ASSERT_EQ(s.size(), 60u);
  for (std::size_t c = 0; c < 60; ++c) {
    EXPECT_EQ(s[c].x, float((c % 20) * 32 + 16)) << c;
    EXPECT_EQ(s[c].y, float((c / 20) * 32 + 16)) << c;
  }
  // With room for 100, all 62 stars come back and the fainter one, though in the last cell, sorts
  // to the end with its flux of 100.
  EXPECT_EQ(stackmath::find_alignment_stars(f, W, H, 32, 100).back().flux, 100.0f);
  // Cells cut at the edge: a 70 x 40 frame has 3 x 2 cells, the last ones 6 and 8 px wide.
  std::vector<std::uint8_t> g(70 * 40, 0);
  // The star's cell holds 6 x 8 = 48 px, so its mean is 90 / 48 = 1. The dark neighbours fall
  // below that mean and must be clamped to weight 0 to leave x at exactly 66.
  g[35 * 70 + 66] = 90;
  auto e = stackmath::find_alignment_stars(g, 70, 40, 32, 60);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].x, 66.0f);
}

// The cell rule pixel by pixel, as written: the fast search must find the same stars.
std::vector<AlignStar> literal_stars(const std::vector<std::uint8_t>& f, std::size_t w, std::size_t h) {
  std::vector<AlignStar> out;
  for (std::size_t cy = 0; cy < h; cy += 32)
    for (std::size_t cx = 0; cx < w; cx += 32) {
      std::uint64_t sum = 0, npx = 0;
      std::size_t bx = cx, by = cy;
      // Starting from the first pixel and replacing on strictly greater values makes the first
      // maximum in row order win a tie.
      std::uint8_t best = f[cy * w + cx];
      for (std::size_t y = cy; y < std::min(cy + 32, h); ++y)
        for (std::size_t x = cx; x < std::min(cx + 32, w); ++x) {
          sum += f[y * w + x];
          ++npx;
          if (f[y * w + x] > best) best = f[y * w + x], bx = x, by = y;
        }
      const float mean = float(sum / npx);
      // The border rule looks at the brightest pixel alone: when it is too close to the edge the
      // whole cell is dropped, with no second choice. It also keeps the 3 x 3 window below inside
      // the frame.
      if (!(float(best) >= mean + 25.0f) || bx < 2 || by < 2 || bx + 2 >= w || by + 2 >= h) continue;
      float F = 0, sx = 0, sy = 0;
      // The window may reach into the neighbouring cells, but the mean subtracted is still that of
      // the star's own cell.
      for (std::size_t y = by - 1; y <= by + 1; ++y)
        for (std::size_t x = bx - 1; x <= bx + 1; ++x) {
          const float wt = std::max(float(f[y * w + x]) - mean, 0.0f);
          F += wt;
          sx += wt * float(x);
          sy += wt * float(y);
        }
      if (F > 1.0f) out.push_back({sx / F, sy / F, F});
    }
  // Stable, so equal fluxes stay in cell order; the cut to 60 must follow the sort to keep the
  // brightest.
  std::stable_sort(out.begin(), out.end(), [](const AlignStar& a, const AlignStar& b) { return a.flux > b.flux; });
  if (out.size() > 60) out.resize(60);
  return out;
}

TEST(AlignmentStars, TheFastSearchFollowsThePixelOrder) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    // 11 x 7 = 77 cells, the last column 13 px wide and the last row 15 px high, so there can be
    // more candidates than the 60 places.
    const std::size_t W = 333, H = 207;  // cells cut at both edges
    std::vector<std::uint8_t> f(W * H);
    std::uint32_t r = seed;
    for (auto& v : f) {
      r = r * 1664525u + 1013904223u;
      // Many equal maxima per cell: ties decide the star's pixel.
      v = (r >> 28) == 0 ? 90 : static_cast<std::uint8_t>(20 + ((r >> 20) & 15));
    }
    const auto fast = stackmath::find_alignment_stars(f, W, H, 32, 60);
    const auto slow = literal_stars(f, W, H);
    ASSERT_EQ(fast.size(), slow.size()) << seed;
    // Exact float equality: the fast search has to reproduce the centroid sums to the last bit,
    // not just choose the same pixel.
    for (std::size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].x, slow[i].x) << seed << " " << i;
      EXPECT_EQ(fast[i].y, slow[i].y) << seed << " " << i;
      EXPECT_EQ(fast[i].flux, slow[i].flux) << seed << " " << i;
    }
  }
}

TEST(Matching, EqualDistancesGoToTheEarlierFrameStar) {
  std::vector<AlignStar> ref, frame;
  for (int i = 0; i < 6; ++i) {
    const float x = 50.0f + 100.0f * float(i), y = 80.0f + 7.0f * float(i);
    ref.push_back({x, y, 10});
    // The coordinates are whole numbers, exact in float, so both distances are exactly 3 px.
    // Choosing the later star throughout would give tx = -3.
    frame.push_back({x + 3, y, 10});  // the earlier of two stars 3 px away
    frame.push_back({x - 3, y, 10});
  }
  auto m = stackmath::match_similarity(ref, frame, {}, 16.0f);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.pairs, 6u);
  EXPECT_NEAR(m.transform.tx, 3.0f, 1e-4f);
  EXPECT_NEAR(m.transform.ty, 0.0f, 1e-4f);
}

TEST(Matching, AnIdenticalFrameGivesTheIdentity) {
  // The cap leaves 60 of the 108 rendered stars.
  const auto stars = stackmath::find_alignment_stars(render(640, 480, field(640, 480)), 640, 480, 32, 60);
  ASSERT_EQ(stars.size(), 60u);
  auto m = stackmath::match_similarity(stars, stars, {}, 16.0f);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.pairs, 60u);
  EXPECT_EQ(m.transform.a, 1.0f);
  EXPECT_EQ(m.transform.b, 0.0f);
  EXPECT_NEAR(m.transform.tx, 0.0f, 1e-4f);
  EXPECT_NEAR(m.transform.ty, 0.0f, 1e-4f);
}

TEST(Matching, ATurnedAndShiftedFrameIsFoundFromTheIdentity) {
  const std::size_t W = 640, H = 480;
  const auto pts = field(W, H);
  const auto ref = stackmath::find_alignment_stars(render(W, H, pts), W, H, 32, 60);
  for (double sign : {1.0, -1.0}) {
    const double th = sign * std::numbers::pi / 180.0, a = std::cos(th), b = std::sin(th);
    // Turned by 1 degree about the centre, then shifted by 5 px.
    const double cx = W / 2.0, cy = H / 2.0;
    // Turning about the centre c is R(p - c) + c, so the constant part c - Rc joins the shift (3,
    // 4). For +1 degree this gives tx = 7.24 and ty = -1.55. A corner, 400 px from the centre,
    // moves 7 px by the turn and at most 12 px in all, within the 16 px pairing radius.
    const double tx = cx - (a * cx - b * cy) + 3.0, ty = cy - (b * cx + a * cy) + 4.0;
    std::vector<Point> moved;
    for (const Point& p : pts) moved.push_back(map(p, a, b, tx, ty));
    const auto cur = stackmath::find_alignment_stars(render(W, H, moved), W, H, 32, 60);
    auto m = stackmath::match_similarity(ref, cur, {}, 16.0f);
    ASSERT_TRUE(m.ok) << sign;
    // Fewer than 60 pairs are accepted because the turn moves stars into other cells and changes
    // their sampled flux, so the two lists need not hold the same stars.
    EXPECT_GE(m.pairs, 40u);
    EXPECT_NEAR(m.transform.a, std::cos(th), 1e-4);
    // An error of 5e-4 in b is 0.2 px over 400 px, in line with the tolerance on the shift.
    EXPECT_NEAR(m.transform.b, std::sin(th), 5e-4);
    EXPECT_NEAR(m.transform.tx, tx, 0.2);
    EXPECT_NEAR(m.transform.ty, ty, 0.2);
  }
}

TEST(Matching, ScaleIsNeverFittedAndAStrongScaleIsRefused) {
  // Four stars 20 px and four 60 px from (100, 100); the frame scaled about that point. The
  // first pass pairs all eight (within 16 px); the fit holds the scale at 1, so the second pass
  // (8 px) keeps the outer four only while they moved less than 8 px.
  std::vector<AlignStar> ref;
  for (int i = 0; i < 8; ++i) {
    // Both rings are squares centred on (100, 100), so scaling about that point leaves their
    // common centre in place and calls for no turn.
    const double r = i < 4 ? 20.0 : 60.0, th = (i % 4) * std::numbers::pi / 2 + (i < 4 ? 0.3 : 1.1);
    ref.push_back({float(100 + r * std::cos(th)), float(100 + r * std::sin(th)), 50});
  }
  // At 1.1 the inner stars move 2 px and the outer ones 6 px, so all eight survive the second
  // pass. At 1.2 they move 4 and 12 px: four pairs remain, and the match is refused.
  for (auto [scale, ok] : {std::pair{1.1f, true}, std::pair{1.2f, false}}) {
    std::vector<AlignStar> frame;
    for (const AlignStar& s : ref) frame.push_back({100 + scale * (s.x - 100), 100 + scale * (s.y - 100), 50});
    auto m = stackmath::match_similarity(ref, frame, {}, 16.0f);
    EXPECT_EQ(m.ok, ok) << scale;
    if (!ok) continue;
    EXPECT_EQ(m.pairs, 8u);
    EXPECT_NEAR(m.transform.a, 1.0f, 1e-6f);
    EXPECT_NEAR(m.transform.b, 0.0f, 1e-6f);
  }
  EXPECT_FALSE(stackmath::match_similarity(ref, {}, {}, 16.0f).ok);
  // Five reference stars are too few, while the six pairs of the tie test above are enough.
  EXPECT_FALSE(stackmath::match_similarity(std::span(ref).first(5), ref, {}, 16.0f).ok);
  // Six pairs all on one point fix no rotation.
  std::vector<AlignStar> same(6, AlignStar{50, 50, 10});
  EXPECT_FALSE(stackmath::match_similarity(same, same, {}, 16.0f).ok);
}

TEST(Warp, TheIdentityLeavesTheLastRowAndColumnUntouched) {
  const std::size_t W = 5, H = 4;
  std::vector<std::uint8_t> f(W * H);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(10 * i);
  std::vector<float> sum(W * H, 0);
  std::vector<std::uint8_t> mx(W * H, 0);
  std::vector<std::uint32_t> cnt(W * H, 0);
  // An empty transform acts as the identity. The three accumulators are added to, not reset, and
  // the second call below relies on that.
  stackmath::warp_accumulate(f, W, H, {}, sum, mx, cnt);
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < W; ++x) {
      const std::size_t k = y * W + x;
      const bool edge = x == W - 1 || y == H - 1;
      EXPECT_EQ(cnt[k], edge ? 0u : 1u) << x << "," << y;
      EXPECT_EQ(sum[k], edge ? 0.0f : float(f[k])) << x << "," << y;
      EXPECT_EQ(mx[k], edge ? 0 : f[k]) << x << "," << y;
    }
  // A half-pixel shift mixes neighbours; the maximum keeps the larger truncated value.
  stackmath::warp_accumulate(f, W, H, {1, 0, 0.5f, 0}, sum, mx, cnt);
  EXPECT_EQ(sum[0], 0.0f + 5.0f);
  EXPECT_EQ(mx[0], 5);
  EXPECT_EQ(cnt[0], 2u);
  EXPECT_EQ(cnt[3], 2u);  // 3.5 < width - 1
  EXPECT_EQ(cnt[4], 0u);  // 4.5 is not
}

TEST(Warp, EqualsTheRuleAsWrittenBitForBit) {
  const std::size_t W = 300, H = 200;  // a row longer than one chunk of the fast loop
  const auto f = render(W, H, field(W, H));
  const Similarity t{std::cos(0.05f), std::sin(0.05f), -6.25f, 4.5f};
  // Non-zero starting values show that the warp adds to what is there. A starting maximum of 40
  // lies above the background of 12, so it has to survive outside the stars. The reference copies
  // are taken before the warp runs.
  std::vector<float> sum(W * H, 1.5f), ref_sum = sum;
  std::vector<std::uint8_t> mx(W * H, 40), ref_max = mx;
  std::vector<std::uint32_t> cnt(W * H, 7), ref_cnt = cnt;
  stackmath::warp_accumulate(f, W, H, t, sum, mx, cnt);
  std::size_t inside = 0;
  for (std::size_t y = 0; y < H; ++y)
    for (std::size_t x = 0; x < W; ++x) {
      // Each output pixel is mapped into the source frame and sampled there. Float sums depend on
      // their order, so rearranging these expressions could break the bit-for-bit comparison.
      const float sx = t.a * float(x) - t.b * float(y) + t.tx, sy = t.b * float(x) + t.a * float(y) + t.ty;
      // The strict upper bounds keep x0 + 1 and y0 + 1 inside the frame.
      if (!(sx >= 0 && sx < float(W - 1) && sy >= 0 && sy < float(H - 1))) continue;
      const float x0 = std::floor(sx), y0 = std::floor(sy), fx = sx - x0, fy = sy - y0;
      auto I = [&](float xx, float yy) { return float(f[std::size_t(yy) * W + std::size_t(xx)]); };
      const float v = I(x0, y0) * (1 - fx) * (1 - fy) + I(x0 + 1, y0) * fx * (1 - fy) + I(x0, y0 + 1) * (1 - fx) * fy +
                      I(x0 + 1, y0 + 1) * fx * fy;
      const std::size_t k = y * W + x;
      ref_sum[k] += v;
      ref_cnt[k] += 1;
      // The sample is clamped, then truncated rather than rounded, before it competes for the
      // maximum.
      ref_max[k] = std::max(ref_max[k], std::uint8_t(std::clamp(v, 0.0f, 255.0f)));
      ++inside;
    }
  // Guards the test itself: the transform must leave a good part of the frame inside and still
  // push some pixels out, so both branches are exercised.
  EXPECT_GT(inside, W * H / 2);
  EXPECT_LT(inside, W * H);
  EXPECT_EQ(sum, ref_sum);
  EXPECT_EQ(cnt, ref_cnt);
  EXPECT_EQ(mx, ref_max);
}

TEST(Warp, OneWorkerAndManyAgreeBitForBit) {
  const std::size_t W = 640, H = 480;
  const auto f = render(W, H, field(W, H));
  const Similarity t{std::cos(0.02f), std::sin(0.02f), 3.3f, -2.7f};
  auto run = [&](std::size_t workers) {
    // The limit holds while gc lives, so it ends with each run and cannot constrain the other one.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers);
    std::vector<float> sum(W * H, 0);
    std::vector<std::uint8_t> mx(W * H, 0);
    std::vector<std::uint32_t> cnt(W * H, 0);
    // Three passes into the same accumulators, so the comparison also covers adding to non-zero
    // sums.
    for (int i = 0; i < 3; ++i) stackmath::warp_accumulate(f, W, H, t, sum, mx, cnt);
    return std::tuple(sum, mx, cnt);
  };
  EXPECT_TRUE(run(1) == run(8));
}

TEST(Stretch, QuantilesSpanAndEmptyImage) {
  EXPECT_EQ(stackmath::stretch_mean_u8(std::vector<float>(6, 0.0f), std::vector<std::uint32_t>(6, 3)),
            std::vector<std::uint8_t>(6, 0));
  // Pixels with a count of 0 have no mean and come out as 0, whatever their sum.
  EXPECT_EQ(stackmath::stretch_mean_u8(std::vector<float>(4, 7.0f), std::vector<std::uint32_t>(4, 0)),
            std::vector<std::uint8_t>(4, 0));
  // Every positive mean equal: the span is 0.001, so the quantile itself gives 0 and a mean
  // 0.001 above it 255.
  std::vector<float> sum = {20, 20, 20, 20.002f, 0};
  // The means are 10, 10, 10 and 10.001; the last pixel has no samples.
  std::vector<std::uint32_t> cnt = {2, 2, 2, 2, 0};
  EXPECT_EQ(stackmath::stretch_mean_u8(sum, cnt), (std::vector<std::uint8_t>{0, 0, 0, 255, 0}));
  // 1000 means 1..1000: lo = the 6th value (index 5), hi = the 999th (index 998).
  std::vector<float> s(1000);
  std::vector<std::uint32_t> c(1000, 1);
  for (int i = 0; i < 1000; ++i) s[i] = float(i + 1);
  const auto out = stackmath::stretch_mean_u8(s, c);
  EXPECT_EQ(out[5], 0);
  // A mean of 5 lies below lo = 6 and is clamped to 0 instead of wrapping round.
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[998], 255);
  // The mean 501 gives 495 / 993 x 255 = 127.1, truncated to 127.
  EXPECT_EQ(out[500], std::uint8_t((501.0f - 6.0f) / (999.0f - 6.0f) * 255.0f));
  // Only the shorter of the two lists is read.
  EXPECT_EQ(stackmath::stretch_mean_u8(s, std::vector<std::uint32_t>(3, 1)).size(), 3u);
}

}  // namespace
