// The video session on the CPU: its start (sizes, field of view, engine), the change-detection
// rule and its warm-up, the pool's split, the first frame's seeding, and the stack's side.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "video/video.hpp"

namespace session_test {

namespace {

using video::VideoSession;

VideoSession cpu_session(std::size_t w, std::size_t h) {
  auto s = VideoSession::create(w, h, std::nullopt, true);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return std::move(*s);
}

// The change-detection steps of one frame, as the frame call runs them, then the frame counted.
void run_frame(VideoSession& s, std::span<const std::uint8_t> f, float t_ms) {
  ASSERT_TRUE(s.check_frame_size(f).ok());
  s.watch_shadow(f, t_ms);
  ASSERT_TRUE(s.seed_first_frame(f, t_ms).ok());
  ASSERT_TRUE(s.detect_change(f).ok());
  s.stack_frame(f);
  s.t_last_ms = t_ms;
  ++s.frames;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> f(n);
  for (auto& v : f) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  return f;
}

TEST(VideoStart, SizesAreCheckedWithoutOverflow) {
  const std::size_t big = std::size_t(1) << 32;
  const struct {
    std::size_t w, h;
    bool ok;
  } cases[] = {{64, 64, true},   {2100, 2000, true},  {2000, 2100, true}, {63, 480, false}, {480, 63, false},
               {2050, 2049, false}, {2048, 2051, false}, {big, big, false}, {std::numeric_limits<std::size_t>::max(), 2, false},
               {0, 0, false}};
  for (const auto& c : cases) {
    auto s = VideoSession::create(c.w, c.h, std::nullopt, true);
    EXPECT_EQ(s.ok(), c.ok) << c.w << " x " << c.h;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "Dimensions vidéo invalides (64px min, ~4 Mpx max)");
      continue;
    }
    const std::size_t n = c.w * c.h;
    EXPECT_EQ(s->engine, "cpu");
    EXPECT_EQ(s->mean, std::vector<float>(n, 0.0f));
    EXPECT_EQ(s->var, std::vector<float>(n, 100.0f));
    EXPECT_EQ(s->excess.size(), n);
    EXPECT_EQ(s->visited.size(), n);
    EXPECT_EQ(s->shadow.sum.size(), n);
    EXPECT_FALSE(s->stack.has_value());
    EXPECT_EQ(s->frames, 0u);
    EXPECT_EQ(s->next_track_id, 1u);
  }
}

TEST(VideoStart, FieldOfViewDefaultsAndClamps) {
  const struct {
    std::optional<float> in;
    float out;
  } cases[] = {{std::nullopt, 65.0f}, {5.0f, 10.0f}, {170.0f, 150.0f}, {90.0f, 90.0f}, {10.0f, 10.0f}, {150.0f, 150.0f}};
  for (const auto& c : cases) {
    auto s = VideoSession::create(64, 64, c.in, true);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->fov_deg, c.out) << (c.in ? *c.in : -1.0f);
  }
}

TEST(VideoStart, WithoutAUsableDriverTheSessionRunsOnTheCpu) {
  auto s = VideoSession::create(64, 64, std::nullopt, false);
  ASSERT_TRUE(s.ok());
  if (s->engine == "cuda") GTEST_SKIP() << "a usable NVIDIA device is present here";
  EXPECT_EQ(s->engine, "cpu");
  EXPECT_FALSE(s->gpu.has_value());
}

TEST(ChangeDetection, TheRuleOnOnePixel) {
  const struct {
    const char* name;
    float mean, var;
    std::uint8_t x;
    bool warmup;
    std::uint8_t excess;
  } cases[] = {
      {"seeded pixel in warm-up", 100, 100, 100, true, 0},
      {"rise of 20.7 truncates to 20", 79.3f, 9, 100, false, 20},
      {"rise of 15 beats the floor", 100, 5, 115, false, 15},
      {"rise of exactly 14 does not", 100, 5, 114, false, 0},
      {"rise of 50 beats 4.5 sigma of 10", 100, 100, 150, false, 50},
      {"rise of 44 does not", 100, 100, 144, false, 0},
      {"darkening never counts", 200, 9, 0, false, 0},
      {"warm-up hides any rise", 0, 9, 255, true, 0},
      {"full rise", 0, 9, 255, false, 255},
      {"saturates at 255", -100, 9, 255, false, 255},
  };
  for (const auto& c : cases) {
    float m = c.mean, v = c.var;
    std::uint8_t e = 77, x = c.x;
    video::ema_detect_cpu({&m, 1}, {&v, 1}, {&e, 1}, {&x, 1}, c.warmup);
    EXPECT_EQ(e, c.excess) << c.name;
    const float d = float(c.x) - c.mean;
    EXPECT_EQ(m, c.mean + 0.06f * d) << c.name;
    EXPECT_EQ(v, c.var + 0.06f * (d * d - c.var)) << c.name;
  }
  // The shortest of the four lists bounds the run.
  std::vector<float> m(4, 0.0f), v(4, 9.0f);
  std::vector<std::uint8_t> e(4, 9), f(3, 200);
  video::ema_detect_cpu(m, v, e, f, false);
  EXPECT_EQ(e, (std::vector<std::uint8_t>{200, 200, 200, 9}));
  EXPECT_EQ(m[3], 0.0f);
}

TEST(ChangeDetection, SeedingWarmUpAndTheMinimumRise) {
  VideoSession s = cpu_session(64, 64);
  std::vector<std::uint8_t> f(64 * 64, 100);
  run_frame(s, f, 0);
  EXPECT_EQ(s.mean, std::vector<float>(f.size(), 100.0f));
  EXPECT_EQ(s.var, std::vector<float>(f.size(), 94.0f));
  // Warm-up frames: whatever they hold, no excess; the model still moves.
  for (int k = 1; k < 15; ++k) {
    auto g = k % 2 ? noise(f.size(), k) : f;
    run_frame(s, g, 40.0f * k);
    EXPECT_EQ(s.excess, std::vector<std::uint8_t>(f.size(), 0)) << "frame " << k;
  }
  // A fresh pixel history: seed again on a session whose pixels stay at 100.
  VideoSession c = cpu_session(64, 64);
  run_frame(c, f, 0);
  for (int k = 1; k <= 37; ++k) run_frame(c, f, 40.0f * k);
  EXPECT_GE(c.var[0], 9.0f);  // 94 * 0.94^37 = 9.5
  EXPECT_NEAR(c.var[0], 94.0 * std::pow(0.94, 37), 1e-3);
  run_frame(c, f, 40.0f * 38);
  EXPECT_LT(c.var[0], 9.0f);  // 94 * 0.94^38 = 8.95
  // From here sigma is floored at 3, 4.5 sigma is 13.5 and min_delta decides: a rise of 15
  // raises excess, a rise of 14 does not.
  auto rise = f;
  rise[10] = 115;
  rise[20] = 114;
  run_frame(c, rise, 40.0f * 39);
  EXPECT_EQ(c.excess[10], 15);
  EXPECT_EQ(c.excess[20], 0);
  std::size_t lit = 0;
  for (auto e : c.excess) lit += e != 0;
  EXPECT_EQ(lit, 1u);
}

// The variance floor (9: sigma 3) keeps the k sigma term at 13.5 at least, just under min_delta
// (14): on a still pixel a rise just past 14 counts, which a floor above (14 / 4.5)^2 = 9.68
// would refuse, and a rise of 13.6 beats the floored 13.5 but not min_delta. Above 9.82 the
// pixel's own sigma refuses that rise of 14.1. Where the floor alone decides is a variance
// below zero, which has no sigma: floored, a rise is judged as on a still pixel.
TEST(ChangeDetection, TheVarianceFloorKeepsKSigmaUnderMinDelta) {
  const struct {
    const char* name;
    float mean, var;
    std::uint8_t x;
    std::uint8_t excess;
  } cases[] = {
      {"still pixel, rise of 14.1", 99.9f, 0, 114, 14},
      {"variance at the floor, rise of 14.1", 99.9f, 9, 114, 14},
      {"variance of 8, rise of 14.1", 99.9f, 8, 114, 14},
      {"still pixel, rise of 13.6", 100.4f, 0, 114, 0},
      {"variance of 10, rise of 14.1", 99.9f, 10, 114, 0},
      {"variance below zero, rise of 14.1", 99.9f, -4, 114, 14},
      {"variance below zero, rise of 13.6", 100.4f, -4, 114, 0},
      {"variance below zero, rise of 200", 50, -1, 250, 200},
  };
  for (const auto& c : cases) {
    float m = c.mean, v = c.var;
    std::uint8_t e = 77, x = c.x;
    video::ema_detect_cpu({&m, 1}, {&v, 1}, {&e, 1}, {&x, 1}, false);
    EXPECT_EQ(e, c.excess) << c.name;
  }
}

// The rule follows the camera's measured noise s: the variance floored at s^2 and the least
// rise k s, never under 3 grey levels; neither above the fixed floors (9 and 14), which hold
// until the noise is measured.
TEST(ChangeDetection, TheRuleFollowsTheMeasuredNoise) {
  const struct {
    float s, var_floor, min_delta;
  } cases[] = {
      {0, 9, 14},           // not measured
      {0.5f, 0.25f, 3.0f},  // 2.25 under the floor of 3
      {0.66f, 0.4356f, 3.0f},
      {0.67f, 0.4489f, 3.015f},
      {0.9f, 0.81f, 4.05f},
      {1, 1, 4.5f},
      {3, 9, 13.5f},
      {3.1f, 9, 13.95f},
      {3.12f, 9, 14},  // 14.04: min_delta caps it
      {10, 9, 14},
  };
  for (const auto& c : cases) {
    const video::DetectRule r = video::detect_rule(c.s);
    EXPECT_FLOAT_EQ(r.var_floor, c.var_floor) << c.s;
    EXPECT_FLOAT_EQ(r.min_delta, c.min_delta) << c.s;
  }
  // On a still pixel of a quiet camera (s = 0.5): a rise of 3.1 counts, 2.9 does not, and a
  // pixel whose own deviation is 2 needs more than 9.
  const struct {
    float mean, var;
    std::uint8_t x, excess;
  } pixels[] = {{100.9f, 0, 104, 3}, {101.1f, 0, 104, 0}, {90.9f, 4, 100, 9}, {91.1f, 4, 100, 0}};
  for (const auto& p : pixels) {
    float m = p.mean, v = p.var;
    std::uint8_t e = 77, x = p.x;
    video::ema_detect_cpu({&m, 1}, {&v, 1}, {&e, 1}, {&x, 1}, false, video::detect_rule(0.5f));
    EXPECT_EQ(e, p.excess) << p.mean << " " << p.var;
  }
}

// The camera's noise is measured from the 8th frame on, as the median deviation of a sparse
// sample of its pixels; frames that never vary leave it unmeasured, and the fixed rule on.
TEST(ChangeDetection, TheCamerasNoiseIsMeasured) {
  for (const double sd : {0.0, 0.7, 2.0}) {
    VideoSession s = cpu_session(320, 240);
    std::uint64_t seed = 5;
    auto gauss = [&] {
      auto u = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(seed >> 11) + 0.5) / 9007199254740992.0;
      };
      return std::sqrt(-2 * std::log(u())) * std::cos(6.283185307 * u());
    };
    for (int k = 0; k < 40; ++k) {
      std::vector<std::uint8_t> f(320 * 240);
      for (auto& p : f) p = static_cast<std::uint8_t>(std::lround(std::clamp(60 + sd * gauss(), 0.0, 255.0)));
      run_frame(s, f, 40.0f * k);
      if (k == 6) EXPECT_EQ(s.noise_sigma, 0.0f) << sd;
    }
    // Rounding to whole grey levels adds 1/12 to the variance.
    EXPECT_NEAR(s.noise_sigma, std::sqrt(sd * sd + (sd > 0 ? 1.0 / 12 : 0.0)), 0.1 * sd + 0.01) << sd;
    EXPECT_EQ(s.rule.min_delta, video::detect_rule(s.noise_sigma).min_delta) << sd;
  }
}

TEST(ChangeDetection, TheSixteenthFrameIsTheFirstThatCanRaiseExcess) {
  VideoSession s = cpu_session(64, 64);
  std::vector<std::uint8_t> dark(64 * 64, 10), spot = dark, late = dark;
  spot[33 * 64 + 31] = 250;  // in frame 14, the last of the warm-up
  late[20 * 64 + 40] = 250;  // in frame 15
  for (int k = 0; k < 15; ++k) {
    run_frame(s, k == 14 ? spot : dark, 40.0f * k);
    EXPECT_EQ(s.excess, std::vector<std::uint8_t>(dark.size(), 0)) << k;
  }
  run_frame(s, late, 40.0f * 15);
  EXPECT_EQ(s.excess[20 * 64 + 40], 240);
}

// A dim noisy background with one pixel in a hundred flashing at 250.
std::vector<std::uint8_t> flashes(std::size_t n, std::uint32_t seed) {
  auto f = noise(n, seed);
  for (auto& v : f) v = v < 3 ? 250 : static_cast<std::uint8_t>(20 + (v & 3));
  return f;
}

TEST(ChangeDetection, OneWorkerAndManyAgreeBitForBit) {
  auto run = [](std::size_t workers) {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers);
    VideoSession s = cpu_session(640, 480);
    std::vector<std::uint8_t> excess_sum(640 * 480, 0);
    for (int k = 0; k < 24; ++k) {
      run_frame(s, flashes(640 * 480, 7 + k), 33.0f * k);
      for (std::size_t i = 0; i < excess_sum.size(); ++i) excess_sum[i] ^= s.excess[i];
    }
    return std::tuple(s.mean, s.var, excess_sum);
  };
  const auto one = run(1), many = run(8);
  EXPECT_TRUE(one == many);
  std::size_t raised = 0;
  for (auto e : std::get<2>(one)) raised += e != 0;
  EXPECT_GT(raised, 1000u) << "noise frames do raise excess after the warm-up";
}

TEST(VideoFrame, SizeCheckText) {
  VideoSession s = cpu_session(64, 64);
  std::vector<std::uint8_t> f(100, 0);
  auto r = s.check_frame_size(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Frame 100 octets, attendu 4096");
  EXPECT_TRUE(s.check_frame_size(std::vector<std::uint8_t>(4096)).ok());
}

// Single-pixel stars of brightness 200 on 10, one per 32 px cell from the top-left, `count`
// of them, shifted by (dx, dy).
std::vector<std::uint8_t> stars(std::size_t w, std::size_t h, int count, int dx = 0, int dy = 0) {
  std::vector<std::uint8_t> f(w * h, 10);
  const std::size_t cols = w / 32;
  for (int i = 0; i < count; ++i) {
    const std::size_t x = (i % cols) * 32 + 12 + (i % 5) + dx, y = (i / cols) * 32 + 14 + (i % 3) + dy;
    f[y * w + x] = static_cast<std::uint8_t>(200 - i);
  }
  return f;
}

TEST(VideoStack, ReferenceChoiceUseAndSkip) {
  VideoSession s = cpu_session(256, 128);
  EXPECT_FALSE(video::stack_images(s).has_value());
  s.enable_stack();
  ASSERT_TRUE(s.stack.has_value());
  EXPECT_EQ(s.stack->sum.size(), 256u * 128u);
  EXPECT_EQ(s.stack->transform.a, 1.0f);
  // Seven stars: not a reference, nothing moves.
  s.stack_frame(stars(256, 128, 7));
  EXPECT_TRUE(s.stack->ref_stars.empty());
  EXPECT_EQ(s.stack->n_used, 0u);
  EXPECT_EQ(s.stack->n_skipped, 0u);
  // Eight: the reference, warped with the identity.
  const auto ref = stars(256, 128, 8);
  s.stack_frame(ref);
  EXPECT_EQ(s.stack->ref_stars.size(), 8u);
  EXPECT_EQ(s.stack->n_used, 1u);
  EXPECT_FALSE(video::stack_images(s).has_value());
  EXPECT_FALSE(video::stack_mean_unit(s).has_value());
  // No stars once a reference exists: skipped, the transform kept.
  s.stack_frame(std::vector<std::uint8_t>(256 * 128, 10));
  EXPECT_EQ(s.stack->n_skipped, 1u);
  EXPECT_EQ(s.stack->n_used, 1u);
  // The same frame again: paired star for star, the identity again.
  s.stack_frame(ref);
  EXPECT_EQ(s.stack->n_used, 2u);
  EXPECT_EQ(s.stack->transform.a, 1.0f);
  EXPECT_EQ(s.stack->transform.b, 0.0f);
  EXPECT_NEAR(s.stack->transform.tx, 0.0f, 1e-4f);
  auto img = video::stack_images(s);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 256u);
  EXPECT_EQ(img->n_used, 2u);
  EXPECT_EQ(img->n_skipped, 1u);
  EXPECT_EQ(img->max_u8, s.stack->max);
  auto unit = video::stack_mean_unit(s);
  ASSERT_TRUE(unit.has_value());
  // The identity never reaches the last column and row.
  EXPECT_EQ(unit->pixels[255], 0.0f);
  EXPECT_EQ(unit->pixels[127 * 256 + 5], 0.0f);
  EXPECT_EQ(img->mean_u8[255], 0);
  EXPECT_EQ(unit->pixels[0], 10.0f / 255.0f);
  // A shifted frame is matched and warped back onto the reference grid.
  s.stack_frame(stars(256, 128, 8, 3, -2));
  EXPECT_EQ(s.stack->n_used, 3u);
  EXPECT_NEAR(s.stack->transform.tx, 3.0f, 1e-3f);
  EXPECT_NEAR(s.stack->transform.ty, -2.0f, 1e-3f);
  // enable_stack starts over.
  s.enable_stack();
  EXPECT_EQ(s.stack->n_used, 0u);
  EXPECT_TRUE(s.stack->ref_stars.empty());
}

TEST(VideoStack, APixelPast65535ContributionsKeepsAnExactMean) {
  VideoSession s = cpu_session(64, 64);
  s.enable_stack();
  const std::vector<std::uint8_t> f(64 * 64, 200);
  // As after 65,534 frames of 200 on every pixel the identity reaches.
  for (std::size_t k = 0; k < 64 * 64; ++k) {
    if (k % 64 == 63 || k / 64 == 63) continue;
    s.stack->count[k] = 65534;
    s.stack->sum[k] = 65534.0f * 200.0f;
  }
  s.stack->n_used = 65534;
  for (int i = 0; i < 3; ++i) stackmath::warp_accumulate(f, 64, 64, {}, s.stack->sum, s.stack->max, s.stack->count);
  EXPECT_EQ(s.stack->count[0], 65537u);
  auto unit = video::stack_mean_unit(s);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->pixels[0], 200.0f / 255.0f);
  EXPECT_EQ(unit->pixels[63], 0.0f);
}

TEST(VideoSession, ReleaseFreesTheBuffers) {
  VideoSession s = cpu_session(128, 128);
  s.enable_stack();
  video::release_session(s);
  EXPECT_TRUE(s.mean.empty());
  EXPECT_EQ(s.mean.capacity(), 0u);
  EXPECT_TRUE(s.excess.empty());
  EXPECT_FALSE(s.stack.has_value());
  EXPECT_TRUE(s.shadow.sum.empty());
}

}  // namespace

}  // namespace session_test
