// The matched filter's width taken from the frame's own stars: the same star field rendered at
// several star sizes, and the same sky halved, each analysed at the default width.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pipeline/pipeline.hpp"

namespace {

struct Field {
  std::vector<float> pixels;
  std::uint64_t width = 0, height = 0;
};

// A grey sky of white noise holding stars on a jittered grid (spacing ten times the widest star
// tested, so that each is alone), each a Gaussian integrated over the pixels, peaks from 10 to
// 120 times the noise.
Field star_field(std::uint64_t side, double spacing, double fwhm) {
  Field f{std::vector<float>(side * side, 0.1f), side, side};
  const double noise = 0.004, s = fwhm / 2.3548;
  std::mt19937 rng(68);
  std::normal_distribution<float> gauss(0.0f, static_cast<float>(noise));
  for (float& v : f.pixels) v += gauss(rng);
  std::uniform_real_distribution<double> jitter(-0.25, 0.25), level(10.0, 120.0);
  const auto cell = [&](double x0, double c) {  // the star's share of one pixel along an axis
    return 0.5 * (std::erf((x0 + 1.0 - c) / (s * std::sqrt(2.0))) - std::erf((x0 - c) / (s * std::sqrt(2.0))));
  };
  const int reach = static_cast<int>(std::ceil(4.0 * s)) + 1;
  for (double gy = spacing / 2; gy + spacing / 2 <= static_cast<double>(side); gy += spacing) {
    for (double gx = spacing / 2; gx + spacing / 2 <= static_cast<double>(side); gx += spacing) {
      const double cx = gx + jitter(rng) * spacing, cy = gy + jitter(rng) * spacing;
      // The peak pixel of a centred star holds cell(0)^2 of its flux.
      const double centre = cell(-0.5, 0.0);
      const double flux = level(rng) * noise / (centre * centre);
      for (int y = static_cast<int>(cy) - reach; y <= static_cast<int>(cy) + reach; ++y) {
        for (int x = static_cast<int>(cx) - reach; x <= static_cast<int>(cx) + reach; ++x) {
          if (x < 0 || y < 0 || x >= static_cast<int>(side) || y >= static_cast<int>(side)) continue;
          f.pixels[static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)] +=
              static_cast<float>(flux * cell(x, cx) * cell(y, cy));
        }
      }
    }
  }
  return f;
}

// Each output pixel the mean of a 2 x 2 block: the same sky at half the scale.
Field halved(const Field& f) {
  Field h{{}, f.width / 2, f.height / 2};
  h.pixels.resize(h.width * h.height);
  for (std::uint64_t y = 0; y < h.height; ++y)
    for (std::uint64_t x = 0; x < h.width; ++x) {
      const std::uint64_t i = 2 * y * f.width + 2 * x;
      h.pixels[y * h.width + x] = 0.25f * (f.pixels[i] + f.pixels[i + 1] + f.pixels[i + f.width] + f.pixels[i + f.width + 1]);
    }
  return h;
}

float filter_width(const Field& f, bool measure) {
  pipeline::AnalysisParams p;
  p.measure_psf = measure;
  p.max_crops = 0;
  p.force_cpu = true;
  p.previews = false;
  auto r = pipeline::analyze_frame(f.pixels, f.width, f.height, "t", nullptr, p);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? r->params.psf_fwhm : -1.0f;
}

struct WidthCase {
  double star_fwhm;
  bool half;
  float lo, hi;  // the width the filter takes
};

TEST(StarWidth, TheFilterFollowsTheFramesStars) {
  const WidthCase cases[] = {
      {1.5, false, 1.5f, 1.7f},  {1.5, true, 1.5f, 1.5f},  // halved to 0.75 px: held at 1.5
      {3.0, false, 3.0f, 3.0f},  {3.0, true, 1.5f, 1.7f},  // about the default: kept exactly
      {6.0, false, 5.2f, 6.8f},  {6.0, true, 3.0f, 3.0f},  // halved to 3 px: the default again
      {0.8, false, 1.5f, 1.5f},  {1.0, false, 1.5f, 1.5f},  // below the clamp
      {12.0, false, 8.0f, 8.0f}, {12.0, true, 5.2f, 6.8f}, // above it, and halved beneath it
  };
  for (const auto& c : cases) {
    const Field whole = star_field(1024, 120.0, c.star_fwhm);
    const float got = filter_width(c.half ? halved(whole) : whole, true);
    EXPECT_GE(got, c.lo) << "stars " << c.star_fwhm << " px" << (c.half ? " halved" : "");
    EXPECT_LE(got, c.hi) << "stars " << c.star_fwhm << " px" << (c.half ? " halved" : "");
  }
}

TEST(StarWidth, AGivenWidthIsKept) {
  EXPECT_EQ(filter_width(star_field(512, 120.0, 6.0), false), 3.0f);
}

TEST(StarWidth, TooFewStarsKeepTheGivenWidth) {
  // Four stars are no measure of the frame: the filter stays at the width asked for.
  EXPECT_EQ(filter_width(star_field(240, 120.0, 6.0), true), 3.0f);
}

struct FollowCase {
  float given, measured, used;
};

TEST(StarWidth, FollowedWidth) {
  const FollowCase cases[] = {
      {3.0f, 0.0f, 3.0f}, {3.0f, 3.59f, 3.0f}, {3.0f, 2.41f, 3.0f}, {3.0f, 3.61f, 3.61f},
      {3.0f, 2.39f, 2.39f}, {3.0f, 1.49f, 1.5f}, {3.0f, 1.51f, 1.51f}, {3.0f, 7.99f, 7.99f}, {3.0f, 8.01f, 8.0f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(pipeline::followed_psf_fwhm(c.given, c.measured), c.used) << c.given << " " << c.measured;
}

}  // namespace
