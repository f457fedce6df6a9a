// The frame call of a video session on the CPU: the size check, the warm-up, the blobs (their
// fill, threshold, cut to 128 and overlay), the association gate, retirement, the shake search,
// times that do not increase and times that are not finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "support/video_clip.hpp"
#include "video/video.hpp"

namespace frame_test {

namespace {

using video::Blob;
using video::Track;
using video::VideoSession;

VideoSession cpu_session(std::size_t w, std::size_t h) {
  auto s = VideoSession::create(w, h, std::nullopt, true);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return std::move(*s);
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> f(n);
  for (auto& v : f) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  return f;
}

video::FrameResult push(VideoSession& s, const std::vector<std::uint8_t>& f, float t) {
  auto r = s.push_frame(f, t);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : video::FrameResult{};
}

// A session past its warm-up whose pixels sit at 20 with the variance below the floor: a pixel
// at 20 + d (d > 14) then raises excess d exactly.
VideoSession settled(std::size_t w, std::size_t h) {
  VideoSession s = cpu_session(w, h);
  const std::vector<std::uint8_t> flat(w * h, 20);
  for (int k = 0; k < 40; ++k) push(s, flat, 40.0f * k);
  return s;
}

TEST(VideoFrame, AWrongSizeChangesNothingNotEvenTheShadowWatch) {
  VideoSession s = cpu_session(64, 64);
  auto r = s.push_frame(std::vector<std::uint8_t>(100, 7), 5.0f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Frame 100 octets, attendu 4096");
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.shadow.frames_seen, 0u);
  EXPECT_EQ(s.t_first_ms, 0.0f);
  EXPECT_EQ(s.mean[0], 0.0f);
  EXPECT_TRUE(s.auth.prev_small.empty());
  EXPECT_EQ(s.auth.noise_count[0], 0u);
}

TEST(VideoFrame, TheWarmUpAnswersNothing) {
  VideoSession s = cpu_session(64, 64);
  for (int k = 0; k < 15; ++k) {
    const auto r = push(s, noise(64 * 64, 100 + k), 33.0f * k);
    EXPECT_EQ(r.blobs, 0u) << k;
    EXPECT_EQ(r.tracks, 0u) << k;
    EXPECT_TRUE(r.overlay.empty()) << k;
  }
  EXPECT_EQ(s.frames, 15u);
  EXPECT_EQ(s.t_first_ms, 0.0f);
  EXPECT_EQ(s.t_last_ms, 33.0f * 14);
  // Noise samples and the shake comparison run during the warm-up: 14 comparisons of 15 frames.
  EXPECT_EQ(s.auth.compared_frames, 14u);
  std::uint64_t samples = 0;
  for (auto c : s.auth.noise_count) samples += c;
  EXPECT_EQ(samples, 15u * 20 * 20);  // the grid 2, 5, ..., 59 in both directions
}

// Excess values placed by hand on a session past its warm-up.
struct Spot {
  std::size_t x, y;
  std::uint8_t e;
};

TEST(VideoBlobs, ThresholdAndConnectivity) {
  const struct {
    const char* what;
    std::vector<Spot> spots;
    std::vector<Blob> blobs;
  } cases[] = {
      {"one pixel", {{10, 10, 200}}, {}},
      {"15 + 15 is F = 30", {{10, 10, 15}, {11, 10, 15}}, {}},
      {"15 + 16 is F = 31", {{10, 10, 15}, {11, 10, 16}}, {{(10 * 15 + 11 * 16) / 31.0f, 10, 31}}},
      {"one above the other", {{5, 7, 40}, {5, 8, 40}}, {{5, 7.5f, 80}}},
      {"corner neighbours are two groups", {{10, 10, 200}, {11, 11, 200}}, {}},
      {"an L of three", {{0, 0, 10}, {1, 0, 10}, {1, 1, 20}}, {{0.75f, 0.5f, 40}}},
      {"raster order", {{50, 3, 40}, {51, 3, 40}, {2, 9, 90}, {2, 10, 90}}, {{50.5f, 3, 80}, {2, 9.5f, 180}}},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(64, 64);
    s.frames = 15;
    for (const Spot& p : c.spots) s.excess[p.y * 64 + p.x] = p.e;
    const auto got = s.find_blobs();
    ASSERT_EQ(got.size(), c.blobs.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].x, c.blobs[i].x) << c.what;
      EXPECT_FLOAT_EQ(got[i].y, c.blobs[i].y) << c.what;
      EXPECT_EQ(got[i].flux, c.blobs[i].flux) << c.what;
    }
  }
}

// Two-pixel spots of flux 40 + i on a 16-pixel grid, in raster order, on a settled 320 x 240 clip.
std::vector<std::uint8_t> spots_frame(int count) {
  std::vector<std::uint8_t> f(320 * 240, 20);
  for (int i = 0; i < count; ++i) {
    const std::size_t x = 4 + 16 * (i % 20), y = 4 + 16 * (i / 20);
    f[y * 320 + x] = static_cast<std::uint8_t>(40 + i);  // excess 20 + i
    f[y * 320 + x + 1] = 40;                              // excess 20
  }
  return f;
}

TEST(VideoBlobs, TwoHundredBlobsKeepTheBrightestAndFortyKeepRasterOrder) {
  {
    VideoSession s = settled(320, 240);
    const auto r = push(s, spots_frame(200), 2000.0f);
    EXPECT_EQ(r.blobs, 128u);
    EXPECT_EQ(r.tracks, 128u);
    ASSERT_EQ(r.overlay.size(), 32u);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(r.overlay[k][2], static_cast<float>(40 + 199 - k)) << k;
    // The brightest is the last spot: column 19, row 9.
    EXPECT_FLOAT_EQ(r.overlay[0][0], (219.0f * 308 + 20.0f * 309) / 239.0f);
    EXPECT_FLOAT_EQ(r.overlay[0][1], 4 + 16 * 9);
  }
  {
    VideoSession s = settled(320, 240);
    const auto r = push(s, spots_frame(40), 2000.0f);
    EXPECT_EQ(r.blobs, 40u);
    ASSERT_EQ(r.overlay.size(), 32u);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(r.overlay[k][2], static_cast<float>(40 + k)) << k;
  }
}

// A whole-frame flash is one group of every pixel, found without recursion. The sums are 32-bit
// floats in pop order: exact enough at 320 x 240, while at 4 Mpx the centroid drifts by some
// 39 px towards the origin (984.7 for 1023.5), as those sums round.
TEST(VideoBlobs, AWholeFrameFlashIsOneBlobAtTheCentre) {
  const struct {
    std::size_t w, h;
    float tol;
  } cases[] = {{320, 240, 0.1f}, {2048, 2048, 50.0f}};
  for (const auto& c : cases) {
    VideoSession s = settled(c.w, c.h);
    const auto r = push(s, std::vector<std::uint8_t>(c.w * c.h, 250), 2000.0f);
    ASSERT_EQ(r.blobs, 1u) << c.w;
    EXPECT_EQ(r.tracks, 1u);
    EXPECT_NEAR(r.overlay[0][0], (c.w - 1) / 2.0f, c.tol) << c.w;
    EXPECT_NEAR(r.overlay[0][1], (c.h - 1) / 2.0f, c.tol) << c.w;
  }
}

Track still_track(float x, float y, float vx = 0, float vy = 0, std::size_t points = 1) {
  Track t;
  for (std::size_t i = 0; i < points; ++i) t.points.push_back({1000.0f - 33.0f * (points - 1 - i), x, y, 50});
  t.id = 1;
  t.vx = vx;
  t.vy = vy;
  return t;
}

TEST(VideoTracks, TheGate) {
  const struct {
    std::size_t width;
    float vx;
    float dx;
    bool hit;
  } cases[] = {
      {128, 0, 17.9f, true},  {128, 0, 18.0f, false},
      {72, 0, 17.9f, true},   {72, 0, 18.0f, false},  // 0.25 x 72 = 18 does not cut below 18
      {64, 0, 15.9f, true},   {64, 0, 16.0f, false},  // the quarter width caps the gate at 16
      {64, 1, 15.9f, false},  // predicted 33 px ahead: the blob behind is 17.1 px away
      {1280, 1, 33 + 70.7f, true}, {1280, 1, 33 + 70.9f, false},  // 1 px/ms x 33 ms x 1.6 + 18 = 70.8
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(c.width, 64);
    s.frames = 20;
    s.t_last_ms = 1000;
    s.active.push_back(still_track(20, 30, c.vx));
    s.next_track_id = 2;
    s.follow_tracks({{20 + c.dx, 30, 60}}, 1033.0f);
    // The track seen once only guesses its second point: the blob starts a track either way.
    ASSERT_EQ(s.active.size(), 2u) << c.width << " " << c.dx;
    EXPECT_EQ(s.active[1].id, 2u);
    EXPECT_EQ(s.active[1].points.size(), 1u);
    if (c.hit) {
      ASSERT_EQ(s.active[0].points.size(), 2u) << c.width << " " << c.dx;
      EXPECT_EQ(s.active[0].misses, 0u);
      EXPECT_FLOAT_EQ(s.active[0].vx, 0.5f * c.dx / 33.0f + 0.5f * c.vx);
    } else {
      EXPECT_EQ(s.active[0].misses, 1u) << c.width << " " << c.dx;
    }
  }
}

// A blob's shape: a line of excess is a streak along it, 6 px long or more and at least twice as
// spread along as across; a round or short group is none.
TEST(VideoBlobs, AStreakHasItsLengthAndAxis) {
  const struct {
    const char* what;
    int length, thickness;
    bool diagonal;
    float len;  // 0: no streak
  } cases[] = {
      {"20 px along x", 20, 1, false, 20.0f},
      {"20 px along the diagonal", 20, 1, true, 28.3f},
      {"7 px", 7, 1, false, 6.93f},           // a line of n pixels measures sqrt(n^2 - 1)
      {"6 px is too short", 6, 1, false, 0},  // 5.92
      {"11 x 5 px", 11, 5, false, 9.80f},     // spread 10 along, 2 across
      {"11 x 6 px is too broad", 11, 6, false, 0},  // 10 along, 2.92 across: under 4 times
      {"a 5 x 5 square", 5, 5, false, 0},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(64, 64);
    std::vector<std::uint8_t> ex(64 * 64, 0);
    for (int i = 0; i < c.length; ++i)
      for (int k = 0; k < c.thickness; ++k) {
        const int x = 10 + i, y = 10 + (c.diagonal ? i : 0) + k;
        ex[static_cast<std::size_t>(y * 64 + x)] = 50;
        if (c.diagonal) ex[static_cast<std::size_t>(y * 64 + x + 1)] = 50;  // 4-connected
      }
    const auto blobs = s.blobs_in(ex);
    ASSERT_EQ(blobs.size(), 1u) << c.what;
    EXPECT_NEAR(blobs[0].len, c.len, 0.1f) << c.what;
    if (c.len > 0) {
      const float ax = c.diagonal ? 0.7071f : 1.0f, ay = c.diagonal ? 0.7071f : 0.0f;
      EXPECT_NEAR(std::fabs(blobs[0].ax * ax + blobs[0].ay * ay), 1.0f, 0.01f) << c.what;
    }
  }
}

// A faint streak broken where the noise dipped is one blob: pieces drawn along one line whose
// gap is no longer than the shorter piece (a 10 px line's half extent is 4.97 px, so a gap of
// up to 9.9 px between their centres' extents). Round specks, pieces side by side and a speck
// at a streak's end stay apart.
TEST(VideoBlobs, APiecewiseStreakIsOneBlob) {
  struct Rect {
    int x, y, w, h;
  };
  const struct {
    const char* what;
    std::vector<Rect> pieces;
    std::size_t blobs;
  } cases[] = {
      {"two 10 px pieces, 3 px apart", {{10, 20, 10, 1}, {23, 20, 10, 1}}, 1},
      {"9 px apart", {{10, 20, 10, 1}, {29, 20, 10, 1}}, 1},
      {"11 px apart", {{10, 20, 10, 1}, {31, 20, 10, 1}}, 2},
      {"three pieces", {{10, 20, 10, 1}, {23, 20, 10, 1}, {36, 20, 10, 1}}, 1},
      {"side by side, 2 rows apart", {{10, 20, 10, 1}, {14, 22, 10, 1}}, 2},
      {"two round specks 2 px apart", {{10, 20, 3, 3}, {15, 20, 3, 3}}, 2},
      {"a speck at a streak's end", {{10, 20, 10, 1}, {22, 19, 3, 3}}, 2},
      // Two short pieces join a streak whichever end they lie at: the first short piece is
      // tried again once the second has joined the streak.
      {"two 4 px pieces before a 10 px one", {{10, 20, 4, 1}, {17, 20, 4, 1}, {24, 20, 10, 1}}, 1},
      {"the same mirrored", {{10, 20, 10, 1}, {23, 20, 4, 1}, {30, 20, 4, 1}}, 1},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(128, 64);
    std::vector<std::uint8_t> ex(128 * 64, 0);
    for (const Rect& r : c.pieces)
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) ex[static_cast<std::size_t>(y * 128 + x)] = 50;
    const auto blobs = s.blobs_in(ex);
    ASSERT_EQ(blobs.size(), c.blobs) << c.what;
    if (c.blobs == 1) {
      EXPECT_GT(blobs[0].len, 18.0f) << c.what;
      EXPECT_NEAR(std::fabs(blobs[0].ax), 1.0f, 0.01f) << c.what;
    }
  }
}

// A track seen once on a streak looks for its second point along the streak's axis, for a streak
// like its own: 1280 px over 70 degrees at 25 frames/s reaches 80 deg/s, 58.5 px a frame.
TEST(VideoTracks, AStreaksSecondPointAlongItsAxis) {
  const struct {
    const char* what;
    float along, across, turn_deg, len;
    bool hit;
  } cases[] = {
      {"one streak ahead", 30, 0, 0, 30, true},
      {"one streak behind", -30, 0, 0, 30, true},
      {"at the reach", 58.4f, 0, 0, 30, true},
      {"beyond the reach", 58.6f, 0, 0, 30, false},
      {"4.9 px off the line at 29 px", 29, 4.9f, 0, 30, true},   // 2 + 0.1 x 29 = 4.9
      {"5.0 px off the line at 29 px", 29, 5.0f, 0, 30, false},
      {"axis turned 19 degrees", 30, 0, 19, 30, true},
      {"axis turned 21 degrees", 30, 0, 21, 30, false},
      {"twice as long", 40, 0, 0, 60, true},
      {"2.1 times as long", 40, 0, 0, 63, false},
      {"half as long", 30, 0, 0, 15, true},
      {"under half as long", 30, 0, 0, 14.5f, false},
      {"too near: under half a streak", 7, 0, 0, 15, false},  // the young gate (18 px) then takes it
      {"a round blob one streak ahead", 30, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(1280, 720);
    s.fov_deg = 70;
    s.frames = 20;
    s.t_last_ms = 1000;
    Track t = still_track(400, 300);
    t.len = 30, t.ax = 1, t.ay = 0;
    t.points.back()[0] = 1000;
    s.active.push_back(t);
    s.next_track_id = 2;
    const float r = c.turn_deg * 3.14159265f / 180;
    Blob b{400 + c.along, 300 + c.across, 500, c.len, std::cos(r), std::sin(r)};
    s.follow_tracks({b}, 1040.0f);
    ASSERT_GE(s.active.size(), 1u);
    const bool hit = s.active[0].points.size() == 2;
    EXPECT_EQ(hit, c.hit || std::hypot(c.along, c.across) < 18.0f) << c.what;
    if (hit && c.hit) {
      EXPECT_FLOAT_EQ(s.active[0].vx, c.along / 40.0f) << c.what;  // the whole step
      // Both points are streaks along the step when they are about as long as it.
      if (c.across == 0 && c.turn_deg == 0 && std::fabs(c.along) == 30) EXPECT_EQ(s.active[0].streaks, 0b11u) << c.what;
    }
  }
}

// A fast light's track (its last point a streak along its motion) takes a round blob (its
// faint tail) on its line within two frames only; a streak counts along its step when it is
// no longer than 1.6 steps, however short (a light that ends during the exposure).
TEST(VideoTracks, AFastLightsTrackTakesItsTailOnItsLineOnly) {
  const struct {
    const char* what;
    float along, across, len;
    float t_ms;         // the frame's time (the track's last point at 1000 ms, 40 ms a frame)
    bool last_streak;   // the track's last point a streak
    bool taken;
    bool streak;        // the new point counts as a streak along the step
    float last_across = 0;  // the last point's offset across the line of the streaks before it
  } cases[] = {
      {"round, on the line, next frame", 30, 0, 0, 1040, true, true, false},
      {"round, 4.9 px off at 29 px", 29, 4.9f, 0, 1040, true, true, false},  // 2 + 0.1 x 29 = 4.9
      {"round, 5.0 px off at 29 px", 29, 5.0f, 0, 1040, true, false, false},
      {"round, on the line, two frames on", 60, 0, 0, 1080, true, true, false},
      {"round, on the line, three frames on", 90, 0, 0, 1120, true, false, false},
      // A quarter of its 30 px step ahead at least: its tail begins where its last streak ended.
      {"round, on the line, 7 px ahead", 7, 0, 0, 1040, true, false, false},
      {"round, on the line, 8 px ahead", 8, 0, 0, 1040, true, true, false},
      {"round, on the line, 5 px behind", -5, 0, 0, 1040, true, false, false},
      // A round last point 8 px off the line of the streaks before it is no part of their light
      // (2 px + a tenth of its 30 px from the nearest, 5 px): the track keeps its gate. On the
      // line it is the light's, and the light keeps to its line.
      {"round, 10 px off, after a round point off the light's line", 30, 10, 0, 1040, false, true, false, 8},
      {"round, 10 px off, after a round point on the light's line", 30, 10, 0, 1040, false, false, false, 0},
      {"a streak 8 px long", 30, 0, 8, 1040, true, true, true},
      {"a streak 1.6 steps long", 30, 0, 48, 1040, true, true, true},
      {"a streak 1.7 steps long", 30, 0, 51, 1040, true, true, false},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(1280, 720);
    s.fov_deg = 70;
    s.frames = 20;
    s.t_last_ms = c.t_ms - 40;
    Track t;
    for (int i = 0; i < 4; ++i) t.points.push_back({880.0f + 40 * i, 310.0f + 30 * i, 300, 500});
    t.points.back()[2] += c.last_across;
    t.id = 1, t.vx = 0.75f, t.vy = 0, t.len = 30, t.ax = 1, t.ay = 0;
    t.streaks = c.last_streak ? 0b1111 : 0b0111;
    s.active.push_back(t);
    s.next_track_id = 2;
    s.follow_tracks({Blob{400 + c.along, 300 + c.across, 500, c.len, 1, 0}}, c.t_ms);
    ASSERT_GE(s.active.size(), 1u);
    EXPECT_EQ(s.active[0].points.size() == 5, c.taken) << c.what;
    if (c.taken) EXPECT_EQ((s.active[0].streaks >> 4) & 1u, c.streak ? 1u : 0u) << c.what;
  }
  // A light of 18 px a frame or less keeps its gate about its prediction: a round blob 10 px off
  // its line is taken at 17.6 px a frame, not at 18.4.
  for (const float step : {17.6f, 18.4f}) {
    VideoSession s = cpu_session(1280, 720);
    s.fov_deg = 70;
    s.frames = 20;
    s.t_last_ms = 1000;
    Track t;
    for (int i = 0; i < 4; ++i) t.points.push_back({880.0f + 40 * i, 310.0f + step * i, 300, 500});
    t.id = 1, t.vx = step / 40, t.vy = 0, t.len = step, t.ax = 1, t.ay = 0, t.streaks = 0b1111;
    s.active.push_back(t);
    s.next_track_id = 2;
    s.follow_tracks({Blob{t.points.back()[1] + step, 310, 500, 0, 1, 0}}, 1040);
    EXPECT_EQ(s.active[0].points.size() == 5, step < 18) << step;
  }
}

// A track moving vx px/ms whose last point, at 1000 ms, is at (x, y).
Track moving_track(std::uint32_t id, float x, float y, float vx, std::size_t points) {
  Track t;
  for (std::size_t i = 0; i < points; ++i)
    t.points.push_back({1000.0f - 33.0f * static_cast<float>(points - 1 - i), x - vx * 33.0f * static_cast<float>(points - 1 - i), y, 50});
  t.id = id;
  t.vx = vx;
  return t;
}

// Which blob (by its flux, 0 for none) each track, by id, holds after one frame at 1033 ms, and
// how many tracks the frame started.
TEST(VideoTracks, TheAssociationOverAllPairs) {
  const struct {
    const char* what;
    std::vector<Track> tracks;
    std::vector<Blob> blobs;
    std::vector<float> held;  // per track in id order
    std::size_t born;
  } cases[] = {
      // The light 10 px a frame ahead of a confirmed track (three points) is its own, though a
      // track seen once lies nearer to it and comes first in the list.
      {"confirmed first", {moving_track(2, 58, 50, 0, 1), moving_track(1, 50, 50, 10.0f / 33, 3)}, {{60, 50, 31}}, {31, 0}, 0},
      // Predicted at 50 and 57: the blob at 55 fits the second track best, the one at 44 is left
      // to the first (taken in list order, the first would hold 55 and push the second to 44).
      {"best fit", {moving_track(1, 46.7f, 50, 0.1f, 3), moving_track(2, 53.7f, 50, 0.1f, 3)},
       {{55, 50, 31}, {44, 50, 32}}, {32, 31}, 0},
      // Equal fits: the older track, then the earlier blob.
      {"older track", {moving_track(2, 40, 50, 0, 3), moving_track(1, 60, 50, 0, 3)}, {{50, 50, 31}}, {31, 0}, 0},
      {"earlier blob", {moving_track(1, 50, 50, 0, 3)}, {{45, 50, 31}, {55, 50, 32}}, {31}, 1},
      // Young tracks (one or two points) guess: each the blob nearest to it, shared, and every
      // guessed blob starts a track too; a blob a confirmed track holds is no longer theirs.
      {"shared guess", {moving_track(1, 50, 50, 0, 1), moving_track(2, 60, 50, 0, 2)}, {{55, 50, 31}}, {31, 31}, 1},
      {"nearest guess", {moving_track(1, 50, 50, 0, 1), moving_track(2, 52, 50, 0, 1)},
       {{45, 50, 31}, {55, 50, 32}, {51, 58, 33}}, {31, 32}, 3},
      {"guess after confirmed", {moving_track(1, 40, 50, 0.3f, 4), moving_track(2, 51, 50, 0, 1)},
       {{50, 50, 31}, {60, 50, 32}}, {31, 32}, 1},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(128, 128);
    s.frames = 20;
    s.t_last_ms = 1000;
    s.active = c.tracks;
    s.next_track_id = 10;
    s.follow_tracks(c.blobs, 1033.0f);
    std::vector<float> held(c.held.size(), -1);
    std::size_t born = 0;
    for (const Track& t : s.active) {
      if (t.id >= 10) {
        ++born;
        continue;
      }
      held[t.id - 1] = t.misses == 0 ? t.points.back()[3] : 0.0f;
    }
    EXPECT_EQ(held, c.held) << c.what;
    EXPECT_EQ(born, c.born) << c.what;
  }
}

// A track that missed frames is looked for where its motion has carried it since its last
// point, and its speed is measured over that time.
TEST(VideoTracks, APredictionCarriesOverMissedFrames) {
  for (const int missed : {0, 2, 5}) {
    VideoSession s = cpu_session(256, 128);
    s.frames = 20;
    s.t_last_ms = 1000.0f + 33.0f * static_cast<float>(missed);
    s.active = {moving_track(1, 40, 50, 0.3f, 6)};
    s.active[0].misses = static_cast<std::uint32_t>(missed);
    const float t = s.t_last_ms + 33.0f;
    s.follow_tracks({{40 + 0.3f * (t - 1000.0f), 50, 31}}, t);
    ASSERT_EQ(s.active.size(), 1u) << missed;
    EXPECT_EQ(s.active[0].misses, 0u) << missed;
    EXPECT_NEAR(s.active[0].vx, 0.3f, 1e-5f) << missed;
  }
}

TEST(VideoTracks, TimesThatDoNotIncreaseCountOneMillisecond) {
  for (float t : {1000.0f, 900.0f, 1000.5f}) {
    VideoSession s = cpu_session(128, 128);
    s.frames = 20;
    s.t_last_ms = 1000;
    s.active = {still_track(50, 50)};
    s.follow_tracks({{55, 50, 40}}, t);
    ASSERT_EQ(s.active.size(), 2u);  // the guessed blob starts a track too
    ASSERT_EQ(s.active[0].points.size(), 2u);
    EXPECT_FLOAT_EQ(s.active[0].vx, 2.5f) << t;  // 0.5 x 5 px / 1 ms
  }
}

TEST(VideoTracks, RetirementAtTheEleventhMissAndTheSwapOrder) {
  for (std::size_t points : {5u, 6u}) {
    VideoSession s = cpu_session(128, 128);
    s.frames = 20;
    s.active = {still_track(50, 50, 0, 0, points)};
    for (int k = 1; k <= 10; ++k) s.follow_tracks({}, 1000.0f + 33 * k);
    ASSERT_EQ(s.active.size(), 1u);
    EXPECT_EQ(s.active[0].misses, 10u);
    s.follow_tracks({}, 1400.0f);
    EXPECT_TRUE(s.active.empty());
    EXPECT_EQ(s.finished.size(), points == 6 ? 1u : 0u) << points;
  }
  // The last track moves into the freed place and is examined there.
  auto named = [](std::uint32_t id, std::uint32_t misses) {
    Track t = still_track(10.0f * id, 100, 0, 0, 6);
    t.id = id;
    t.misses = misses;
    return t;
  };
  const struct {
    std::vector<std::uint32_t> misses;
    std::vector<std::uint32_t> active, finished;
  } cases[] = {
      {{10, 0, 0}, {3, 2}, {1}},
      {{10, 0, 10}, {2}, {1, 3}},
      {{0, 10, 0, 0}, {1, 4, 3}, {2}},
      {{0, 0, 10}, {1, 2}, {3}},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(128, 128);
    s.frames = 20;
    for (std::size_t i = 0; i < c.misses.size(); ++i) s.active.push_back(named(static_cast<std::uint32_t>(i + 1), c.misses[i]));
    s.follow_tracks({}, 2000.0f);
    std::vector<std::uint32_t> a, f;
    for (const auto& t : s.active) a.push_back(t.id);
    for (const auto& t : s.finished) f.push_back(t.id);
    EXPECT_EQ(a, c.active);
    EXPECT_EQ(f, c.finished);
  }
}

// A textured frame moved right by `dx` frame pixels.
std::vector<std::uint8_t> shifted(const std::vector<std::uint8_t>& f, std::size_t w, std::size_t h, std::size_t dx) {
  std::vector<std::uint8_t> g(f.size(), 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = dx; x < w; ++x) g[y * w + x] = f[y * w + x - dx];
  return g;
}

TEST(VideoShake, SameFramesAndAShiftOfTwoReducedPixels) {
  const auto f = noise(128 * 128, 7);
  {
    VideoSession s = cpu_session(128, 128);
    push(s, f, 0);
    EXPECT_EQ(s.auth.compared_frames, 0u);
    push(s, f, 33);
    EXPECT_EQ(s.auth.compared_frames, 1u);
    EXPECT_EQ(s.auth.same_frames, 1u);
    EXPECT_TRUE(s.auth.shake.empty());
    EXPECT_EQ(s.auth.small_w, 32u);
    EXPECT_EQ(s.auth.small_h, 32u);
  }
  {
    VideoSession s = cpu_session(128, 128);
    push(s, f, 0);
    push(s, shifted(f, 128, 128, 8), 33);
    EXPECT_EQ(s.auth.compared_frames, 1u);
    EXPECT_EQ(s.auth.same_frames, 0u);
    ASSERT_EQ(s.auth.shake.size(), 1u);
    EXPECT_EQ(s.auth.shake[0][0], 2.0f);
    EXPECT_EQ(s.auth.shake[0][1], 0.0f);
  }
  {
    // Unrelated frames: no shift beats the zero shift by a clear margin, but its score is far
    // above 0.12 grey level, so the frame is not a same frame; and a picture without structure
    // gives no shift either: every shift scores alike.
    VideoSession s = cpu_session(128, 128);
    push(s, std::vector<std::uint8_t>(128 * 128, 10), 0);
    push(s, std::vector<std::uint8_t>(128 * 128, 12), 33);
    EXPECT_EQ(s.auth.same_frames, 0u);
    EXPECT_TRUE(s.auth.shake.empty());
    EXPECT_EQ(s.auth.flat_frames, 1u);
  }
}

TEST(VideoShake, ARepeatIsJudgedAgainstTheCameraNoise) {
  // Bounds: under 120 thousandths when the noise is unmeasured; under a tenth of 564 s once it
  // is (s = 0.5: 28.2).
  const struct {
    std::uint64_t score;
    float sigma;
    bool repeat;
  } rows[] = {{0, 0, true}, {119, 0, true}, {120, 0, false}, {0, 0.5f, true},
              {28, 0.5f, true}, {29, 0.5f, false}, {112, 2.0f, true}, {113, 2.0f, false}};
  for (const auto& r : rows)
    EXPECT_EQ(video::repeats_previous(r.score, r.sigma), r.repeat) << r.score << " at " << r.sigma;
}

// A still camera on a still, textured sky with a faint temporal noise (0.25 grey level) whose
// frames are rounded to whole grey levels: the codec's way, `frozen` of the 8 x 8 blocks of
// each frame repeat the previous frame's exactly; with `repeat`, every other frame is the
// previous one whole.
std::vector<std::vector<std::uint8_t>> still_sky(std::size_t w, std::size_t h, int n, double frozen, bool repeat) {
  std::vector<double> base(w * h);
  std::uint32_t seed = 11;
  auto uniform = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (static_cast<double>(seed >> 8) + 0.5) / 16777216.0;
  };
  for (auto& b : base) b = 30 + 40 * uniform();
  std::vector<std::vector<std::uint8_t>> out;
  for (int k = 0; k < n; ++k) {
    if (repeat && k % 2 == 1) {
      out.push_back(out.back());
      continue;
    }
    std::vector<std::uint8_t> f(w * h);
    for (std::size_t i = 0; i < f.size(); ++i) {
      const double g = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
      f[i] = static_cast<std::uint8_t>(std::lround(base[i] + 0.25 * g));
    }
    if (!out.empty())
      for (std::size_t by = 0; by < h; by += 8)
        for (std::size_t bx = 0; bx < w; bx += 8)
          if (uniform() < frozen)
            for (std::size_t y = by; y < by + 8; ++y)
              for (std::size_t x = bx; x < bx + 8; ++x) f[y * w + x] = out.back()[y * w + x];
    out.push_back(std::move(f));
  }
  return out;
}

TEST(VideoShake, ACodecRepeatingStaticBlocksIsNoRepeatedFrame) {
  const struct {
    double frozen;
    bool repeat;
    std::uint32_t min_same, max_same;  // of 39 compared frames
  } cases[] = {
      {0.65, false, 0, 3},   // the still sky through a codec: a few frames by chance at most
      {0.65, true, 19, 39},  // and the same with every other frame repeated whole
      {0.0, true, 19, 39},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(128, 128);
    const auto frames = still_sky(128, 128, 40, c.frozen, c.repeat);
    for (std::size_t k = 0; k < frames.size(); ++k) push(s, frames[k], 40.0f * static_cast<float>(k));
    EXPECT_GT(s.noise_sigma, 0.15f);
    EXPECT_EQ(s.auth.compared_frames, 39u);
    // Most frames differ by less than 0.12 grey level on the reduced frames, the fixed rule's bound.
    std::uint32_t under = 0;
    for (std::size_t k = 1; k < frames.size(); ++k)
      under += video::frame_sad(video::reduce_frame(frames[k - 1], 128, 128), video::reduce_frame(frames[k], 128, 128), 32,
                                32) < video::kSameFrameScore;
    if (!c.repeat) EXPECT_GE(under, 25u) << s.noise_sigma << " " << s.auth.same_frames;
    EXPECT_GE(s.auth.same_frames, c.min_same) << c.frozen << (c.repeat ? " repeated" : "");
    EXPECT_LE(s.auth.same_frames, c.max_same) << c.frozen << (c.repeat ? " repeated" : "") << " noise " << s.noise_sigma;
  }
}

TEST(VideoShake, ScoresInThousandthsOfAGreyLevel) {
  // 16 x 16 reduced frames: the grid is 6 and 9 in each direction, four points.
  std::vector<std::uint8_t> a(256, 0), b(256, 0);
  b[6 * 16 + 6] = 1;  // |0 - 1| at one of four points: 1000 x 1 / 4
  EXPECT_EQ(video::frame_sad(a, b, 16, 16), 250u);
  b[9 * 16 + 9] = 2;
  EXPECT_EQ(video::frame_sad(a, b, 16, 16), 750u);
  EXPECT_EQ(video::shift_score(a, b, 16, 16, 3, 3), 500u);  // prev(6, 6) against cur(9, 9)
  // No grid inside the margin.
  EXPECT_EQ(video::frame_sad(std::vector<std::uint8_t>(144, 0), std::vector<std::uint8_t>(144, 0), 12, 12),
            std::numeric_limits<std::uint64_t>::max());
  const std::vector<std::uint8_t> f{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  // 8 x 4 frame: reduced 2 x 1 = floor((f(0,0) + f(2,0) + f(0,2) + f(2,2)) / 4).
  EXPECT_EQ(video::reduce_frame(f, 8, 4), (std::vector<std::uint8_t>{(0 + 2 + 16 + 18) >> 2, (4 + 6 + 20 + 22) >> 2}));
}

// A dot moving 3 px per frame across a 160 x 120 clip.
std::vector<std::uint8_t> dot_frame(int k) {
  std::vector<std::uint8_t> f(160 * 120, 20);
  if (k >= 20 && k < 60) {
    const std::size_t x = 10 + 3 * (k - 20), y = 60;
    for (std::size_t yy = y; yy < y + 2; ++yy)
      for (std::size_t xx = x; xx < x + 2; ++xx) f[yy * 160 + xx] = 200;
  }
  return f;
}

std::vector<Track> run_clip(const std::vector<float>& times, VideoSession& s) {
  for (std::size_t k = 0; k < times.size(); ++k) push(s, dot_frame(static_cast<int>(k)), times[k]);
  std::vector<Track> all = s.finished;
  all.insert(all.end(), s.active.begin(), s.active.end());
  return all;
}

TEST(VideoTimes, TimesThatAreNotFiniteCountAsThePreviousTime) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> bad(80), good(80);
  for (std::size_t k = 0; k < 80; ++k) bad[k] = good[k] = 33.0f * k;
  for (std::size_t k : {25u, 26u, 40u}) bad[k] = nan, good[k] = good[k - 1];
  bad[41] = -inf, good[41] = good[40];
  bad[50] = inf, good[50] = good[49];
  VideoSession a = cpu_session(160, 120), b = cpu_session(160, 120);
  const auto ta = run_clip(bad, a), tb = run_clip(good, b);
  ASSERT_FALSE(ta.empty());
  ASSERT_EQ(ta.size(), tb.size());
  for (std::size_t i = 0; i < ta.size(); ++i) {
    EXPECT_EQ(ta[i].id, tb[i].id);
    ASSERT_EQ(ta[i].points.size(), tb[i].points.size());
    for (std::size_t j = 0; j < ta[i].points.size(); ++j) {
      EXPECT_EQ(ta[i].points[j], tb[i].points[j]) << i << " " << j;
      for (float v : ta[i].points[j]) EXPECT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(ta[i].vx, tb[i].vx);
  }
  EXPECT_EQ(a.t_last_ms, b.t_last_ms);
  EXPECT_EQ(a.shadow.history.size(), b.shadow.history.size());
  for (std::size_t i = 0; i < a.shadow.history.size(); ++i) EXPECT_EQ(a.shadow.history[i].t_ms, b.shadow.history[i].t_ms);

  // A first time that is not a number: the session starts at 0.
  VideoSession c = cpu_session(64, 64);
  push(c, std::vector<std::uint8_t>(64 * 64, 9), nan);
  EXPECT_EQ(c.t_first_ms, 0.0f);
  EXPECT_EQ(c.t_last_ms, 0.0f);
  push(c, std::vector<std::uint8_t>(64 * 64, 9), 40.0f);
  EXPECT_EQ(c.t_first_ms, 0.0f);
  EXPECT_EQ(c.t_last_ms, 40.0f);
}

}  // namespace

namespace {

TEST(VideoField, TheShiftOfAStarFieldAndNoneWithoutOne) {
  // 40 stars moved by a whole-pixel shift are found at that shift; a still field gives (0, 0);
  // a frame of noise, and one bright light moving alone, give none.
  test_support::ClipRng place(5);
  const auto stars = test_support::star_field(320, 240, 40, place);
  const auto moved = [&](int dx, int dy) {
    auto s = stars;
    for (auto& p : s) p.x += dx, p.y += dy;
    return s;
  };
  test_support::ClipRng rng(9);
  const auto before = test_support::render_frame(320, 240, 20, 2, stars, rng);
  for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{{0, 0}, {2, 1}, {-1, 0}, {0, -3}, {4, 4}, {-4, 2}}) {
    const auto after = test_support::render_frame(320, 240, 20, 2, moved(dx, dy), rng);
    const auto s = video::field_shift(before, after, 320, 240);
    ASSERT_TRUE(s.has_value()) << dx << "," << dy;
    EXPECT_EQ(*s, (std::array<int, 2>{dx, dy}));
  }
  const auto n0 = test_support::render_frame(320, 240, 20, 2, {}, rng), n1 = test_support::render_frame(320, 240, 20, 2, {}, rng);
  EXPECT_FALSE(video::field_shift(n0, n1, 320, 240).has_value());
  const auto l0 = test_support::render_frame(320, 240, 20, 2, {{100, 100, 150}}, rng);
  const auto l1 = test_support::render_frame(320, 240, 20, 2, {{102, 101, 150}}, rng);
  EXPECT_FALSE(video::field_shift(l0, l1, 320, 240).has_value());
}

TEST(VideoField, TheOffsetFromAKeyFrameToAFractionOfAPixel) {
  // 40 stars moved by fractions of a pixel and by several pixels: the offset from the key frame
  // within 0.1 px; a frame without the stars gives none.
  test_support::ClipRng place(5), rng(9);
  const auto stars = test_support::star_field(320, 240, 40, place);
  const auto key = video::field_key(test_support::render_frame(320, 240, 20, 2, stars, rng), 320, 240, {0, 0});
  ASSERT_GE(key.stars.size(), 8u);
  for (const auto& [dx, dy] : std::vector<std::pair<double, double>>{{0.3, 0.1}, {-0.6, 0.45}, {2.5, -3.2}}) {
    auto moved = stars;
    for (auto& p : moved) p.x += dx, p.y += dy;
    const auto off = key.offset_of(test_support::render_frame(320, 240, 20, 2, moved, rng), 320, 240);
    ASSERT_TRUE(off.has_value()) << dx << "," << dy;
    EXPECT_NEAR((*off)[0], dx, 0.1);
    EXPECT_NEAR((*off)[1], dy, 0.1);
  }
  EXPECT_FALSE(key.offset_of(test_support::render_frame(320, 240, 20, 2, {}, rng), 320, 240).has_value());
}

TEST(VideoField, AKeyStarIsAPointOfLightTenGreyLevelsOverItsRing) {
  // Twelve bright patches 30 grey levels over the sky, each a low cone (one grey level a pixel)
  // whose ring 3 px out is 77: a top 10 over its ring is a star, 9 is the crest of a patch.
  for (const int contrast : {9, 10}) {
    std::vector<std::uint8_t> f(320 * 240, 50);
    for (int k = 0; k < 12; ++k) {
      const int cx = 30 + 60 * (k % 5), cy = 40 + 60 * (k / 5);
      for (int y = cy - 6; y <= cy + 6; ++y)
        for (int x = cx - 6; x <= cx + 6; ++x)
          f[static_cast<std::size_t>(y * 320 + x)] = static_cast<std::uint8_t>(80 - std::max(std::abs(x - cx), std::abs(y - cy)));
      f[static_cast<std::size_t>(cy * 320 + cx)] = static_cast<std::uint8_t>(77 + contrast);
    }
    EXPECT_EQ(video::field_key(f, 320, 240, {0, 0}).stars.size(), contrast >= 10 ? 12u : 0u) << contrast;
  }
}

TEST(VideoField, ALitCloudDriftingDoesNotMoveTheField) {
  // A broad glow (a lit cloud) drifting 1 px a frame across a noisy starless sky: its brightest
  // pixels are noise on a slope, and the field stays where it is.
  std::uint32_t seed = 7;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 29) - 3;
  };
  VideoSession s = cpu_session(320, 240);
  for (int k = 0; k < 40; ++k) {
    std::vector<std::uint8_t> f(320 * 240);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const double r2 = std::pow(x - 100.0 - k, 2) + std::pow(y - 120.0, 2);
        f[static_cast<std::size_t>(y * 320 + x)] =
            static_cast<std::uint8_t>(std::clamp(40.0 + 120.0 * std::exp(-r2 / 800.0) + noise(), 0.0, 255.0));
      }
    push(s, f, 40.0f * k);
  }
  EXPECT_EQ(s.field_shifts, 0u);
  for (const auto& q : s.drift.samples) EXPECT_LT(std::hypot(q[1], q[2]), 1.0f) << q[0];
}

TEST(VideoField, TheModelMovesWithTheField) {
  // A session on a still field of 40 stars, then the field jumps 2 px: the running mean moves
  // with it, so no star rises as a change.
  test_support::ClipRng place(5), rng(3);
  auto stars = test_support::star_field(320, 240, 40, place);
  VideoSession s = cpu_session(320, 240);
  for (int k = 0; k < 40; ++k) push(s, test_support::render_frame(320, 240, 20, 2, stars, rng), 40.0f * k);
  for (auto& p : stars) p.x += 2;
  const auto r = push(s, test_support::render_frame(320, 240, 20, 2, stars, rng), 40.0f * 40);
  EXPECT_EQ(s.field_shifts, 1u);
  EXPECT_EQ(r.blobs, 0u);
}

}  // namespace

}  // namespace frame_test
