// The confirmation of a faint light along its line: the change summed along the segment a
// track of streaks predicts in the frame after its last blob or before its first, at both
// sides of its bound in deviations of the sum, off the line, for round points, for a twinkling
// speck on the segment; and a faint fast meteor whose first and last frames give no blob, found
// whole, while a sparkling, twinkling sky confirms no chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/video_clip.hpp"
#include "video/video.hpp"

namespace line_change_test {

namespace {

using video::Blob;
using video::LineSegment;
using video::Track;
using video::VideoSession;

constexpr std::size_t kW = 640, kH = 480;
using Frame = std::vector<std::uint8_t>;

// A flat frame at 30 grey levels with a horizontal stripe `amp` brighter, 3 px either side of
// row y, from x0 to x1 (none when amp is 0), and a speck of `speck` grey levels on 3 x 3 px at
// (sx, y).
Frame frame_with(int amp, float x0, float x1, float y, int speck = 0, float sx = 0) {
  Frame f(kW * kH, 30);
  for (std::size_t r = 0; r < kH; ++r)
    for (std::size_t c = 0; c < kW; ++c) {
      const float fx = static_cast<float>(c), fy = static_cast<float>(r);
      if (amp && std::fabs(fy - y) <= 3.0f && fx >= x0 && fx <= x1) f[r * kW + c] = static_cast<std::uint8_t>(30 + amp);
      if (speck && std::fabs(fy - y) <= 1.0f && std::fabs(fx - sx) <= 1.0f) f[r * kW + c] = static_cast<std::uint8_t>(30 + speck);
    }
  return f;
}

// Frame number k at t_ms, held in the session's ring.
void hold(VideoSession& s, std::int64_t k, float t_ms, const Frame& f) {
  const std::size_t n = kW * kH, slot = static_cast<std::size_t>(k) % video::kRecentFrames;
  if (s.recent.size() != video::kRecentFrames * n) s.recent.assign(video::kRecentFrames * n, 0);
  std::copy(f.begin(), f.end(), s.recent.begin() + static_cast<std::ptrdiff_t>(slot * n));
  s.recent_number[slot] = k;
  s.recent_t[slot] = t_ms;
}

VideoSession session() {
  auto s = VideoSession::create(kW, kH, 70.0f, true);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

// The camera's noise at which a stripe of 2 grey levels on the segment sums to `sigmas`
// deviations of the sum: the sum is 2 N over N pixels, its deviation s sqrt(2 N).
float noise_for(const LineSegment& seg, float sigmas) {
  const Frame lit = frame_with(1, 0, kW, seg.cy), flat = frame_with(0, 0, 0, 0);
  float n = 0;
  video::line_change(lit, flat, kW, kH, seg, 1.0f, &n);
  return 2.0f * n / (std::sqrt(2.0f * n) * sigmas);
}

}  // namespace

// Against one frame the change is line_change's, bit for bit; against the mean of m frames its
// deviation is sqrt(1 + 1 / m) times the camera's noise per pixel (a noise-free sky: the sums
// beside the segment are 0, so the camera's noise alone judges it).
TEST(VideoLineChange, TheChangeAgainstSeveralFramesIsJudgedAgainstTheirMean) {
  const LineSegment seg{300, 300, 0.8f, 0.6f, 4, 1.5f};
  const Frame lit = frame_with(4, 280, 320, 300), flat = frame_with(0, 0, 0, 0);
  Frame brighter = flat, darker = flat;
  for (auto& v : brighter) v = 32;
  for (auto& v : darker) v = 27;
  float one_sum = 0, line_sum = 0;
  const std::uint8_t* one[] = {flat.data()};
  const float one_sig = video::change_against(lit, one, kW, kH, seg, 1.0f, &one_sum);
  const float line_sig = video::line_change(lit, flat, kW, kH, seg, 1.0f, &line_sum);
  EXPECT_EQ(one_sig, line_sig);
  EXPECT_EQ(one_sum, line_sum);
  ASSERT_GT(one_sum, 0.0f);
  const float pixels = one_sum / 4.0f;
  EXPECT_NEAR(one_sig, one_sum / std::sqrt(2.0f * pixels), 1e-4f);
  // Against 27 and 32: a mean of 29.5, the rise 4.5 a pixel on the segment and 0.5 beside it.
  const std::uint8_t* two[] = {darker.data(), brighter.data()};
  float two_sum = 0;
  video::change_against(lit, two, kW, kH, seg, 1.0f, &two_sum);
  EXPECT_NEAR(two_sum, 4.5f * pixels, 1e-3f);
  // Against 30 twice, judged against sqrt(1.5) a pixel.
  const std::uint8_t* same[] = {flat.data(), flat.data()};
  float same_sum = 0;
  const float same_sig = video::change_against(lit, same, kW, kH, seg, 1.0f, &same_sum);
  EXPECT_EQ(same_sum, one_sum);
  EXPECT_NEAR(same_sig, same_sum / std::sqrt(1.5f * pixels), 1e-3f);
  // A missing reference, or none, is no look.
  const std::uint8_t* missing[] = {flat.data(), nullptr};
  EXPECT_EQ(video::change_against(lit, missing, kW, kH, seg, 1.0f), 0.0f);
  EXPECT_EQ(video::change_against(lit, {}, kW, kH, seg, 1.0f), 0.0f);
}

// A slow light's fit holds its last points within 2 px: the second of four lies 0.7 of its
// offset from the fit of all four, so 2.8 px across keeps it (1.96) and 2.92 px (2.04) does not.
// From 5 points on one speck may stray, the others fitted alone; failing that, the last 4 points
// alone. Fewer than 3 points, or all at one time, give none; past 8 points the last 8 are fitted.
TEST(VideoLineChange, ASlowLightsFitHoldsItsLastPointsWithinTwoPixels) {
  auto points = [](std::size_t n, float off, std::vector<std::size_t> at) {
    std::vector<std::array<float, 4>> p;
    for (std::size_t i = 0; i < n; ++i) {
      const bool stray = std::find(at.begin(), at.end(), i) != at.end();
      p.push_back({40.0f * static_cast<float>(i), 100 + 3.0f * static_cast<float>(i), 200 + (stray ? off : 0.0f), 20});
    }
    return p;
  };
  const struct {
    const char* what;
    std::vector<std::array<float, 4>> p;
    bool fitted;
    bool exact;  // the fit leaves the strays out
  } rows[] = {
      {"five on the line", points(5, 0, {}), true, true},
      {"the second of four 2.8 px off", points(4, 2.8f, {1}), true, false},
      {"the second of four 2.92 px off", points(4, 2.92f, {1}), false, false},
      {"a speck 30 px off among five", points(5, 30, {2}), true, true},
      {"two specks among five", points(5, 30, {1, 3}), false, false},
      {"two specks before the last four of eight", points(8, 30, {1, 3}), true, true},
      {"two specks, one among the last four of eight", points(8, 30, {3, 5}), false, false},
      {"two points", points(2, 0, {}), false, false},
      {"specks of 30 px before the last eight", points(12, 30, {1, 2, 3}), true, true},
  };
  for (const auto& r : rows) {
    const auto fit = video::slow_light_fit(r.p, r.p.back()[0] + 40);
    ASSERT_EQ(fit.has_value(), r.fitted) << r.what;
    if (!fit || !r.exact) continue;
    EXPECT_NEAR(fit->x, r.p.back()[1] + 3, 1e-3f) << r.what;
    EXPECT_NEAR(fit->y, 200, 1e-3f) << r.what;
    EXPECT_NEAR(fit->vx, 3.0f / 40, 1e-6f) << r.what;
  }
  const std::vector<std::array<float, 4>> same{{40, 100, 200, 20}, {40, 103, 200, 20}, {40, 106, 200, 20}};
  EXPECT_FALSE(video::slow_light_fit(same, 80).has_value());
}

// A track that meets no blob is looked at where its fit puts it, summed over its footprint
// against the held frames its light had left: a slow light (3 px a frame) is, at 5.9 px a
// frame too; from a streak's least length a frame (6 px) on it is a fast light's, and a light
// so slow (0.45 px a frame) that it stays on its footprint over the frames held is not looked
// at (0.55 px a frame is, against the oldest frame alone). Nor is a track whose last points
// stray from their fit, nor one three frames past its last point.
TEST(VideoLineChange, ASlowLightIsLookedAtWhereItsFitPutsIt) {
  const struct {
    const char* what;
    float px_per_frame;
    float stray;           // the middle point's offset across, px
    std::uint32_t misses;  // frames already missed
    std::size_t refs;      // the held frames the look reads (0: no look)
  } rows[] = {
      {"3 px a frame", 3, 0, 0, 4},
      {"3 px a frame, two frames missed", 3, 0, 2, 4},
      {"3 px a frame, three frames missed", 3, 0, 3, 0},
      {"5.9 px a frame", 5.9f, 0, 0, 4},
      {"6.1 px a frame", 6.1f, 0, 0, 0},
      {"0.55 px a frame", 0.55f, 0, 0, 1},
      {"0.45 px a frame", 0.45f, 0, 0, 0},
      {"3 px a frame, a point 4 px off", 3, 4, 0, 0},
  };
  for (const auto& r : rows) {
    VideoSession s = session();
    const float sigma = 1.0f;
    s.rule.var_floor = sigma * sigma;
    // Frames 20 to 27 at 40 ms; the track's last points in frames 24 to 26, its look in 27.
    const float x27 = 300, y = 300;
    const Frame flat = frame_with(0, 0, 0, 0);
    const Frame lit = frame_with(3, x27 - 2, x27 + 2, y);
    for (int k = 20; k <= 27; ++k) hold(s, k, 40.0f * static_cast<float>(k), k == 27 ? lit : flat);
    Track t;
    t.id = 1, t.vx = r.px_per_frame / 40, t.misses = r.misses;
    const int last = 26 - static_cast<int>(r.misses);
    for (int k = last - 2; k <= last; ++k)
      t.points.push_back({40.0f * static_cast<float>(k), x27 - r.px_per_frame * static_cast<float>(27 - k),
                          y + (k == last - 1 ? r.stray : 0.0f), 20});
    s.look_at_slow_light(t, 27, 40.0f * 27);
    ASSERT_EQ(t.slow_looks.size(), r.refs ? 1u : 0u) << r.what;
    if (!r.refs) continue;
    EXPECT_FLOAT_EQ(t.slow_looks[0][0], 40.0f * 27) << r.what;
    // The same look made by hand over the footprint against the frames it reads.
    const float v = r.px_per_frame;
    const LineSegment seg{x27, y, 1, 0, 0.5f * v + 1.5f, 1.5f};
    std::vector<const std::uint8_t*> refs(r.refs, flat.data());
    EXPECT_NEAR(t.slow_looks[0][1], video::change_against(lit, refs, kW, kH, seg, sigma), 1e-3f) << r.what;
    EXPECT_GT(t.slow_looks[0][1], video::kLineChangeSigma) << r.what;
  }
}

// A track of three streaks along x at 30 px a frame (40 ms), at x = 300, 330 and 360 (t = 1000,
// 1040, 1080 ms), is looked for along its line in the frame after (x = 390) and in the frame
// before (x = 270), each against the frame before it; the segment is 30 px long, 1.5 px either
// side of the line.
TEST(VideoLineChange, AFaintLightsEndsAreConfirmedAlongItsLineAtTheirBound) {
  const LineSegment seg{390, 300, 1, 0, 15, 1.5f};
  const struct {
    const char* what;
    bool before;     // the light in the frame before the first blob (else after the last)
    float sigmas;    // the stripe's sum, in deviations of the sum
    float across;    // the stripe's offset from the line, px
    int speck;       // a twinkling speck's rise on the segment, grey levels, instead of the stripe
    bool streaks;    // the track's three points are streaks along its motion
    bool confirmed;
  } cases[] = {
      {"after, 5.1 sigma", false, 5.1f, 0, 0, true, true},
      {"after, 4.9 sigma", false, 4.9f, 0, 0, true, false},
      {"before, 5.1 sigma", true, 5.1f, 0, 0, true, true},
      {"before, 4.9 sigma", true, 4.9f, 0, 0, true, false},
      {"after, 30 sigma, 6 px off the line", false, 30, 6, 0, true, false},
      {"after, 30 sigma, round points", false, 30, 0, 0, false, false},
      {"before, 30 sigma, round points", true, 30, 0, 0, false, false},
      // A speck of 200 grey levels on 9 pixels of the segment would sum to some 50 deviations
      // of the sum; held to 5 deviations a pixel it is no light along the line.
      {"after, a twinkling speck on the segment", false, 5.1f, 0, 200, true, false},
  };
  for (const auto& c : cases) {
    VideoSession s = session();
    const float sigma = noise_for(seg, c.sigmas);
    s.rule.var_floor = sigma * sigma;
    const Frame flat = frame_with(0, 0, 0, 0);
    const float lx = c.before ? 270 : 390, y = 300 + c.across;
    const Frame lit = c.speck ? frame_with(0, 0, 0, y, c.speck, lx) : frame_with(2, lx - 25, lx + 25, y);
    Track t;
    t.id = 1, t.vx = 0.75f, t.vy = 0, t.len = 28, t.ax = 1, t.ay = 0, t.wid = 0.5f;
    const std::uint64_t bits = c.streaks ? 0b111 : 0;
    if (c.before) {
      // Frames 16 (920 ms) to 20 (1080 ms); the track's third blob comes in frame 20.
      for (int k = 16; k <= 20; ++k) hold(s, k, 920.0f + 40.0f * static_cast<float>(k - 16), k == 17 ? lit : flat);
      for (int i = 0; i < 2; ++i) t.points.push_back({1000.0f + 40.0f * static_cast<float>(i), 300.0f + 30.0f * static_cast<float>(i), 300, 500});
      t.streaks = bits & 0b11;
      s.frames = 20, s.t_last_ms = 1040;
      s.active.push_back(t);
      s.next_track_id = 2;
      s.follow_tracks({Blob{360, 300, 500, c.streaks ? 28.0f : 0.0f, 1, 0, 0.5f}}, 1080);
      ASSERT_GE(s.active.size(), 1u) << c.what;
      const Track& r = s.active[0];
      EXPECT_EQ(r.points.size(), c.confirmed ? 4u : 3u) << c.what;
      if (c.confirmed) {
        EXPECT_FLOAT_EQ(r.points[0][0], 960.0f) << c.what;
        EXPECT_NEAR(r.points[0][1], 270.0f, 0.01f) << c.what;
        EXPECT_EQ(r.streaks, 0b1111u) << c.what;
        EXPECT_EQ(r.line_before, 1u) << c.what;
      }
    } else {
      hold(s, 20, 1080, flat);
      hold(s, 21, 1120, lit);
      for (int i = 0; i < 3; ++i) t.points.push_back({1000.0f + 40.0f * static_cast<float>(i), 300.0f + 30.0f * static_cast<float>(i), 300, 500});
      t.streaks = bits;
      s.frames = 21, s.t_last_ms = 1080;
      s.active.push_back(t);
      s.next_track_id = 2;
      s.follow_tracks({}, 1120);
      ASSERT_EQ(s.active.size(), 1u) << c.what;
      const Track& r = s.active[0];
      EXPECT_EQ(r.points.size(), c.confirmed ? 4u : 3u) << c.what;
      EXPECT_EQ(r.misses, c.confirmed ? 0u : 1u) << c.what;
      if (c.confirmed) {
        EXPECT_NEAR(r.points[3][1], 390.0f, 0.01f) << c.what;
        EXPECT_EQ(r.streaks, 0b1111u) << c.what;
      }
    }
  }
}

// Three points of the light are enough to look along its line: two streaks and a round blob
// in the segment it drew (a faint light's piece, light_line_points); one streak and two round
// blobs are not.
TEST(VideoLineChange, TwoStreaksAndARoundPieceOfTheirLightAreLookedAlong) {
  const LineSegment seg{390, 300, 1, 0, 15, 1.5f};
  const struct {
    const char* what;
    std::uint64_t streaks;
    bool confirmed;
  } rows[] = {
      {"three streaks", 0b111, true},
      {"two streaks, then a round piece", 0b011, true},
      {"a streak, a round piece, a streak", 0b101, true},
      {"one streak, then two round pieces", 0b001, false},
  };
  for (const auto& r : rows) {
    VideoSession s = session();
    const float sigma = noise_for(seg, 30);
    s.rule.var_floor = sigma * sigma;
    hold(s, 20, 1080, frame_with(0, 0, 0, 0));
    hold(s, 21, 1120, frame_with(2, 365, 415, 300));
    Track t;
    t.id = 1, t.vx = 0.75f, t.vy = 0, t.len = 0, t.ax = 1, t.ay = 0, t.wid = 0.5f;
    for (int i = 0; i < 3; ++i) t.points.push_back({1000.0f + 40.0f * static_cast<float>(i), 300.0f + 30.0f * static_cast<float>(i), 300, 500});
    t.streaks = r.streaks;
    s.frames = 21, s.t_last_ms = 1080;
    s.active.push_back(t);
    s.next_track_id = 2;
    s.follow_tracks({}, 1120);
    ASSERT_EQ(s.active.size(), 1u) << r.what;
    EXPECT_EQ(s.active[0].points.size(), r.confirmed ? 4u : 3u) << r.what;
  }
}

// The look goes one frame at a time and stops at the first that shows nothing: after the
// last blob it follows the light two frames at most, and not once a frame was missed.
TEST(VideoLineChange, TheLookAfterTheLastBlobGoesFrameByFrameTwiceAtMost) {
  VideoSession s = session();
  s.rule.var_floor = 1.0f;
  Track t;
  t.id = 1, t.vx = 0.75f, t.vy = 0, t.len = 28, t.ax = 1, t.ay = 0, t.wid = 0.5f, t.streaks = 0b111;
  for (int i = 0; i < 3; ++i) t.points.push_back({1000.0f + 40.0f * static_cast<float>(i), 300.0f + 30.0f * static_cast<float>(i), 300, 500});
  s.active.push_back(t);
  s.next_track_id = 2;
  // A bright stripe along the whole line in every frame after the last blob, against a flat
  // frame each time: frames 21, 22, 23 all show it.
  const Frame flat = frame_with(0, 0, 0, 0), lit = frame_with(40, 0, kW, 300);
  std::size_t points[3] = {};
  for (int k = 21; k <= 23; ++k) {
    hold(s, k - 1, 1000.0f + 40.0f * static_cast<float>(k - 19), flat);
    hold(s, k, 1000.0f + 40.0f * static_cast<float>(k - 18), lit);
    s.frames = static_cast<std::uint32_t>(k), s.t_last_ms = 1000.0f + 40.0f * static_cast<float>(k - 19);
    // The previous frame is flat in the ring: the test places it again before each look.
    s.follow_tracks({}, 1000.0f + 40.0f * static_cast<float>(k - 18));
    points[k - 21] = s.active[0].points.size();
  }
  EXPECT_EQ(points[0], 4u);
  EXPECT_EQ(points[1], 5u);
  EXPECT_EQ(points[2], 5u);  // two at most
  EXPECT_EQ(s.active[0].misses, 1u);
  EXPECT_EQ(s.active[0].line_after, 2u);
}

// The look is one frame's motion long, in the frame that follows the track's pace: a frame
// that comes after a pause of five frames' time (the camera stalled, the file's times jump) is
// not looked along, however bright the line there, before the track's first blob or after its
// last; the same frames at the track's pace are.
TEST(VideoLineChange, AFrameAfterAPauseIsNotLookedAlong) {
  const Frame flat = frame_with(0, 0, 0, 0), lit = frame_with(40, 0, kW, 300);
  for (const float pause : {40.0f, 200.0f}) {
    const bool confirmed = pause == 40.0f;
    {
      VideoSession s = session();
      s.rule.var_floor = 1.0f;
      Track t;
      t.id = 1, t.vx = 0.75f, t.vy = 0, t.len = 28, t.ax = 1, t.ay = 0, t.wid = 0.5f, t.streaks = 0b111;
      for (int i = 0; i < 3; ++i) t.points.push_back({1000.0f + 40.0f * static_cast<float>(i), 100.0f + 30.0f * static_cast<float>(i), 300, 500});
      hold(s, 20, 1080, flat);
      hold(s, 21, 1080 + pause, lit);
      s.frames = 21, s.t_last_ms = 1080;
      s.active.push_back(t);
      s.next_track_id = 2;
      s.follow_tracks({}, 1080 + pause);
      ASSERT_EQ(s.active.size(), 1u) << pause;
      EXPECT_EQ(s.active[0].points.size(), confirmed ? 4u : 3u) << "after, pause " << pause;
    }
    {
      VideoSession s = session();
      s.rule.var_floor = 1.0f;
      // Frame 17 (lit) against frame 16, then frames 18 to 20 at 40 ms; the track's first blob is
      // in frame 18, its third in frame 20.
      hold(s, 16, 1000 - 40 - pause, flat);
      hold(s, 17, 1000 - 40, lit);
      for (int k = 18; k <= 20; ++k) hold(s, k, 1000.0f + 40.0f * static_cast<float>(k - 18), flat);
      Track t;
      t.id = 1, t.vx = 0.75f, t.vy = 0, t.len = 28, t.ax = 1, t.ay = 0, t.wid = 0.5f, t.streaks = 0b11;
      for (int i = 0; i < 2; ++i) t.points.push_back({1000.0f + 40.0f * static_cast<float>(i), 300.0f + 30.0f * static_cast<float>(i), 300, 500});
      s.frames = 20, s.t_last_ms = 1040;
      s.active.push_back(t);
      s.next_track_id = 2;
      s.follow_tracks({Blob{360, 300, 500, 28.0f, 1, 0, 0.5f}}, 1080);
      ASSERT_GE(s.active.size(), 1u) << pause;
      EXPECT_EQ(s.active[0].points.size(), confirmed ? 4u : 3u) << "before, pause " << pause;
    }
  }
}

namespace {

// 30 frames at 15 frames/s, 800 x 450 on a 100-degree field, sky 20 with a noise of 1 grey level,
// `specks` specks of 70 grey levels a frame at random places and, with `twinkle`, 40 stars
// twinkling (each frame its light between 10 and 70 grey levels); with `amps`, a fast meteor in
// frames 16 to 20 at 45 degrees a second (24 px a frame), a streak as long as its step drawn
// during each frame, each frame's peak rise as given (grey levels; the spots 0.5 px apart sum
// to 6 times their own).
std::vector<Frame> sparkling_sky(int specks, bool twinkle, std::uint64_t seed, const std::vector<double>& amps) {
  test_support::ClipRng rng(seed + 100), where(seed), stars(seed + 7);
  std::vector<std::array<double, 2>> star_at;
  for (int k = 0; twinkle && k < 40; ++k) star_at.push_back({10 + stars.uniform() * 780, 10 + stars.uniform() * 430});
  const double step = 45.0 * 800 / 100 / 15;
  std::vector<Frame> out;
  for (std::size_t i = 0; i < 30; ++i) {
    std::vector<test_support::Spot> spots;
    for (int k = 0; k < specks; ++k) spots.push_back({8 + where.uniform() * 784, 8 + where.uniform() * 434, 70, 0.9});
    for (const auto& st : star_at) spots.push_back({st[0], st[1], 10 + 60 * stars.uniform(), 1.1});
    if (!amps.empty() && i >= 16 && i < 16 + amps.size()) {
      const double s0 = step * static_cast<double>(i - 16);
      for (double u = 0; u <= step; u += 0.5)
        spots.push_back({100 + 0.8 * (s0 + u), 80 + 0.6 * (s0 + u), amps[i - 16] / 6.0, 1.2});
    }
    out.push_back(test_support::render_frame(800, 450, 20, 1, spots, rng));
  }
  return out;
}

struct Outcome {
  int meteors = 0, events = 0;
  std::size_t meteor_points = 0;
  int confirmed_tracks = 0;  // tracks with a point confirmed along their line
};

Outcome run(const std::vector<Frame>& frames) {
  auto s = VideoSession::create(800, 450, 100.0f, true);
  EXPECT_TRUE(s.ok());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(s->push_frame(frames[i], 1000.0f / 15 * static_cast<float>(i)).ok());
  Outcome o;
  for (const auto* list : {&s->active, &s->finished})
    for (const Track& t : *list) o.confirmed_tracks += t.line_before + t.line_after > 0;
  const video::VideoReport r = s->finalize();
  for (const auto& e : r.events) {
    ++o.events;
    if (e.cls == "meteore" && std::abs(e.deg_per_s_estimate / 45 - 1) < 0.15) ++o.meteors, o.meteor_points = e.n_points;
  }
  return o;
}

}  // namespace

// A faint fast meteor: five frames, its middle three plain streaks (a rise of 14 grey levels at
// their peak, 14 sigma of the camera's noise) and its first and last faint (2.5 grey levels,
// hardly a pixel of them rising 4.5 sigma, but the streak's 24 px summing far above the bound).
// Only three blobs show, too few for a track of streaks; confirmed along the line, it is one
// meteore: of five points on a quiet sky, of four at least where a twinkling star or a speck
// lies on a faint end's segment. On the same skies without it, no chain is confirmed and no
// event given.
TEST(VideoLineChange, AFaintFastMeteorIsFoundWholeAndASparklingSkyConfirmsNoChain) {
  const struct {
    int specks;
    bool twinkle;
  } skies[] = {{0, false}, {0, true}, {47, true}};
  for (const auto& sky : skies)
    for (const std::uint64_t seed : {12u, 13u, 14u}) {
      char what[64];
      std::snprintf(what, sizeof what, "seed %u, specks %d, twinkling %d", static_cast<unsigned>(seed), sky.specks, sky.twinkle);
      const Outcome m = run(sparkling_sky(sky.specks, sky.twinkle, seed, {2.5, 14, 14, 14, 2.5}));
      EXPECT_EQ(m.meteors, 1) << what;
      if (sky.specks == 0 && !sky.twinkle) EXPECT_EQ(m.meteor_points, 5u) << what;
      else EXPECT_GE(m.meteor_points, 4u) << what;
      EXPECT_LE(m.events, 3) << what;
      const Outcome alone = run(sparkling_sky(sky.specks, sky.twinkle, seed, {}));
      EXPECT_EQ(alone.confirmed_tracks, 0) << what;
      EXPECT_EQ(alone.events, 0) << what;
    }
}

}  // namespace line_change_test
