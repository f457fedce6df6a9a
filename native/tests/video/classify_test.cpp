// Classification of hand-built tracks: the class rules and their bounds, straightness, the blink
// search (gates, frame-clock bins, lag ranges, the dense shortcut, the 0.4 bound, the label), the
// angular rate, the thinning of points and the event's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "lib/labels.hpp"
#include "lib/video_json.hpp"
#include "video/video.hpp"

namespace {

using video::Track;
using Point = std::array<float, 4>;

// The event's class sentence, as the reply writes it.
std::string label(const video::VideoEvent& e) { return lib::event_label(e.kind, e.blink.freq_hz); }
// The class sentence of the decision on measures m.
std::string label_of(const video::TrackMeasures& m) {
  return lib::event_label(video::class_decision(m).second, m.freq_hz);
}

// n points, one every step_ms from t = 0, position and flux from the index.
Track track(std::size_t n, float step_ms, const std::function<std::array<float, 3>(std::size_t)>& at) {
  Track t;
  t.id = 7;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [x, y, f] = at(i);
    t.points.push_back({static_cast<float>(i) * step_ms, x, y, f});
  }
  return t;
}

// Out along x for 50 px and back to `end`: first and last points `end` apart, on one line.
Track out_and_back(float end) {
  return track(21, 100, [&](std::size_t i) -> std::array<float, 3> {
    const float x = i <= 10 ? 5.0f * static_cast<float>(i) : 50.0f - (50.0f - end) * static_cast<float>(i - 10) / 10.0f;
    return {100 + x, 100, 60};
  });
}

// A light at 30 frames/s blinking on/off with a period of 20 frames (1.5 Hz), moving 1 px a frame.
Track blinker(std::size_t n, float flux_on = 100, float flux_off = 20) {
  return track(n, 1000.0f / 30, [&](std::size_t i) -> std::array<float, 3> {
    return {10.0f + static_cast<float>(i), 50, (i % 20) < 10 ? flux_on : flux_off};
  });
}

TEST(ClassifyTrack, ClassesOfHandBuiltTracks) {
  const struct {
    const char* what;
    Track t;
    std::size_t width;
    float fps;
    const char* cls;
  } cases[] = {
      {"11.9 px apart after a long wander", out_and_back(11.9f), 640, 10, "fixe"},
      {"12.0 px apart", out_and_back(12.0f), 640, 10, "satellite"},
      {"all at one pixel", track(30, 40, [](std::size_t) -> std::array<float, 3> { return {5, 5, 40}; }), 640, 25, "fixe"},
      {"300 px in 1.0 s at width 1280",
       track(31, 1000.0f / 30, [](std::size_t i) -> std::array<float, 3> { return {10.0f + 10.0f * i, 20, 80}; }), 1280, 30,
       "meteore"},
      {"400 px in 3.1 s at width 1280 (6.6 deg/s): too long for a fast meteor",
       track(94, 3100.0f / 93, [](std::size_t i) -> std::array<float, 3> { return {10.0f + 400.0f / 93 * i, 20, 80}; }), 1280,
       30, "satellite"},
      {"400 px in 3.0 s at width 1280 (6.8 deg/s)",
       track(91, 3000.0f / 90, [](std::size_t i) -> std::array<float, 3> { return {10.0f + 400.0f / 90 * i, 20, 80}; }), 1280,
       30, "meteore"},
      {"a half circle", track(40, 100, [](std::size_t i) -> std::array<float, 3> {
         const float a = static_cast<float>(i) * 0.0805f;  // a half circle
         return {200 + 50 * std::cos(a), 200 + 50 * std::sin(a), 60};
       }),
       640, 10, "proche"},
      {"a straight track whose flux varies", track(30, 100, [](std::size_t i) -> std::array<float, 3> {
         return {10.0f + 3 * i, 10, i % 2 ? 100.0f : 30.0f};
       }),
       640, 1.9f, "a_revoir"},
      {"a blinking light", blinker(90), 640, 30, "avion"},
  };
  for (const auto& c : cases) {
    const auto e = video::classify_track(c.t, c.width, 65.0f, c.fps);
    EXPECT_EQ(e.cls, c.cls) << c.what << " (straightness " << e.straightness << ")";
  }
}

// Measures in sky units: a rate in degrees per second, a duration in sky seconds.
video::TrackMeasures measures(float displacement, float seconds, float deg_per_s, float straightness, float flux_cv) {
  video::TrackMeasures m;
  m.displacement = displacement;
  m.duration_s = seconds;
  m.speed = displacement / seconds;
  m.deg_per_s = deg_per_s;
  m.straightness = straightness;
  m.flux_cv = flux_cv;
  return m;
}

TEST(ClassifyTrack, ATrackIsCutWithinElevenFramesOfTheClipsEndsOrTwoPercentOfTheFramesEdge) {
  // A clip from 0 to 10 s at 25 frames/s on 1280 x 720: 11 frames are 440 ms, 2 % of the width
  // 25.6 px.
  const auto cuts = [](float t0, float x0, float t1, float x1) {
    const std::vector<std::array<float, 4>> p{{t0, x0, 300, 50}, {(t0 + t1) / 2, (x0 + x1) / 2, 300, 80}, {t1, x1, 300, 50}};
    return video::track_cuts(p, 0, 10000, 25, 1280, 720);
  };
  using C = std::pair<bool, bool>;
  EXPECT_EQ(cuts(440, 600, 9560, 700), (C{true, true}));
  EXPECT_EQ(cuts(441, 600, 9559, 700), (C{false, false}));
  EXPECT_EQ(cuts(2000, 25.5f, 5000, 1253.5f), (C{true, true}));
  EXPECT_EQ(cuts(2000, 25.7f, 5000, 1253.3f), (C{false, false}));
}

TEST(ClassifyTrack, TheRuleTableAndItsBoundsInTheSky) {
  using M = video::TrackMeasures;
  const auto with = [](M m, const std::function<void(M&)>& change) {
    change(m);
    return m;
  };
  const auto hump = [](M& m) { m.light.one_hump = true; };
  const auto blinks = [](M& m) { m.periodic = true, m.freq_hz = 1.5f; };
  const auto varies_smoothly = [](M& m) { m.light_varies = true, m.light.smooth = true, m.steady_motion = true; };
  const auto accelerated = [](M& m) { m.clock_known = false; };
  const auto rises_to_cut = [](M& m) { m.light.rises = true, m.cut_end = true; };
  const auto falls_from_cut = [](M& m) { m.light.falls = true, m.cut_start = true; };
  const auto seen_whole = [](M& m) { m.seen_whole = true; };
  const struct {
    const char* what;
    M m;
    const char* cls;
  } cases[] = {
      {"11.9 px, blinking", with(measures(11.9f, 2, 1, 1, 0), blinks), "fixe"},
      {"12 px, blinking", with(measures(12, 2, 1, 1, 0), blinks), "avion"},
      {"5 deg/s for 3 s", measures(300, 3, 5, 0.99f, 0), "meteore"},
      {"4.9 deg/s for 3 s", measures(300, 3, 4.9f, 0.99f, 0), "a_revoir"},
      {"20 deg/s for 3.1 s", measures(300, 3.1f, 20, 0.99f, 0), "a_revoir"},
      {"20 deg/s, straightness 0.979", measures(300, 0.5f, 20, 0.979f, 0), "a_revoir"},
      {"20 deg/s on an accelerated clip", with(measures(300, 0.5f, 20, 1, 0), accelerated), "satellite"},
      {"20 deg/s, a scattered light, on an accelerated clip", with(measures(300, 0.5f, 20, 1, 0.5f), accelerated),
       "a_revoir"},
      {"one hump at 1.6 deg/s for 10 s", with(measures(170, 10, 1.6f, 0.999f, 0.6f), hump), "meteore"},
      {"one hump at 1.5 deg/s", with(measures(170, 4, 1.5f, 0.999f, 0.6f), hump), "a_revoir"},
      {"one hump at 2 deg/s for 10.1 s", with(measures(170, 10.1f, 2, 0.999f, 0.6f), hump), "a_revoir"},
      {"one hump on an accelerated clip", with(with(measures(170, 4, 2, 0.999f, 0.6f), hump), accelerated), "a_revoir"},
      // A fireball cut by the clip or the frame: the part of its hump that was seen.
      {"rising to the clip's end at 1.6 deg/s", with(measures(170, 4, 1.6f, 0.999f, 0.3f), rises_to_cut), "meteore"},
      {"rising to the clip's end at 1.5 deg/s", with(measures(170, 4, 1.5f, 0.999f, 0.3f), rises_to_cut), "satellite"},
      {"rising, seen to its end", with(measures(170, 4, 1.6f, 0.999f, 0.3f), [](M& m) { m.light.rises = true; }),
       "satellite"},
      {"rising to a cut, for 10.1 s", with(measures(170, 10.1f, 2, 0.999f, 0.3f), rises_to_cut), "satellite"},
      {"falling from the clip's start", with(measures(170, 4, 2, 0.999f, 0.3f), falls_from_cut), "meteore"},
      {"falling, seen from its start",
       with(measures(170, 4, 2, 0.999f, 0.3f), [](M& m) { m.light.falls = true, m.cut_end = true; }), "satellite"},
      {"rising from the clip's start", with(measures(170, 4, 2, 0.999f, 0.3f), [](M& m) { m.light.rises = true, m.cut_start = true; }),
       "satellite"},
      // A fireball that flares and breaks up: fast on an unsteady light.
      {"flaring at 5 deg/s for 3.1 s", measures(300, 3.1f, 5, 0.99f, 0.4f), "meteore"},
      {"flaring at 4.9 deg/s for 3.1 s", measures(300, 3.1f, 4.9f, 0.99f, 0.4f), "a_revoir"},
      {"flux_cv 0.39 at 20 deg/s for 3.1 s", measures(300, 3.1f, 20, 0.99f, 0.39f), "a_revoir"},
      {"flaring at 20 deg/s for 10 s", measures(300, 10, 20, 0.99f, 0.6f), "meteore"},
      {"flaring at 20 deg/s for 10.1 s", measures(300, 10.1f, 20, 0.99f, 0.6f), "a_revoir"},
      {"flaring at 20 deg/s, straightness 0.979", measures(300, 3.1f, 20, 0.979f, 0.6f), "a_revoir"},
      {"steady at 4.9 deg/s", measures(50, 3, 4.9f, 0.996f, 0.3f), "satellite"},
      // A faint light seen whole, from where it appeared to where it vanished inside the frame.
      {"seen whole at 1.6 deg/s for 3 s", with(measures(50, 3, 1.6f, 0.999f, 0.3f), seen_whole), "meteore"},
      {"seen whole at 4.9 deg/s, a noisy light", with(measures(50, 2, 4.9f, 0.999f, 0.45f), seen_whole), "meteore"},
      {"seen whole at 1.5 deg/s", with(measures(50, 3, 1.5f, 0.999f, 0.3f), seen_whole), "satellite"},
      {"seen whole at 2 deg/s for 3.1 s", with(measures(50, 3.1f, 2, 0.999f, 0.3f), seen_whole), "satellite"},
      {"seen whole, straightness 0.979", with(measures(50, 2, 3, 0.979f, 0.3f), seen_whole), "a_revoir"},
      {"seen whole on an accelerated clip", with(with(measures(50, 2, 3, 0.999f, 0.3f), seen_whole), accelerated),
       "satellite"},
      {"a smooth trend at 3 deg/s", with(measures(50, 3, 3, 0.996f, 0.6f), varies_smoothly), "satellite"},
      {"a smooth trend at 3.1 deg/s", with(measures(50, 3, 3.1f, 0.996f, 0.6f), varies_smoothly), "a_revoir"},
      {"steady, straightness 0.995", measures(50, 3, 1, 0.995f, 0.1f), "a_revoir"},
      {"flux_cv 0.4, no trend", measures(50, 3, 1, 0.996f, 0.4f), "a_revoir"},
      {"flux_cv 0.6, a smooth trend", with(measures(50, 3, 1, 0.996f, 0.6f), varies_smoothly), "satellite"},
      {"a smooth trend, unsteady motion",
       with(with(measures(50, 3, 1, 0.996f, 0.6f), varies_smoothly), [](M& m) { m.steady_motion = false; }), "a_revoir"},
      {"an accelerated satellite", with(measures(50, 3, 0.8f, 0.999f, 0.1f), accelerated), "satellite"},
      {"straightness 0.969", measures(50, 3, 1, 0.969f, 0.1f), "proche"},
      {"straightness 0.97", measures(50, 3, 1, 0.97f, 0.1f), "a_revoir"},
  };
  for (const auto& c : cases) EXPECT_EQ(video::class_decision(c.m).first, c.cls) << c.what;
  // The label tells the same story as the flux card: steady only when the signature is.
  EXPECT_EQ(label_of(measures(50, 3, 1, 0.999f, 0.1f)),
            "Satellite ou avion lointain probable — trajectoire rectiligne, luminosité stable");
  EXPECT_EQ(label_of(with(measures(50, 3, 1, 0.999f, 0.1f), [](M& m) { m.light_varies = true; })),
            "Satellite ou avion lointain probable — trajectoire rectiligne, vitesse régulière, luminosité variable sans "
            "éclats");
  EXPECT_EQ(label_of(with(measures(170, 4, 2, 0.999f, 0.6f), hump)),
            "Météore probable — bolide lent, sa lumière monte puis s'éteint");
  EXPECT_EQ(label_of(with(measures(20, 2, 1, 1, 0), blinks)),
            "Avion probable — feux à éclats périodiques (≈ 1.5 Hz)");
  EXPECT_EQ(label_of(with(measures(20, 2, 1, 1, 0), [](M& m) { m.periodic = true, m.freq_hz = 0.25f; })),
            "Avion probable — feux à éclats périodiques (≈ 0.3 Hz)");
}

TEST(ClassifyTrack, BlinkGates) {
  const auto runs = [](const Track& t, float fps) { return video::classify_track(t, 640, 65, fps).blink; };
  const auto b = runs(blinker(90), 30);
  EXPECT_TRUE(b.periodic);
  EXPECT_FLOAT_EQ(b.freq_hz, 1.5f);
  EXPECT_GT(b.strength, 0.4f);
  const auto e = video::classify_track(blinker(90), 640, 65, 30);
  EXPECT_EQ(label(e), "Avion probable — feux à éclats périodiques (≈ 1.5 Hz)");
  // 11 points, 1.9 frames/s, 0.99 s: no search.
  const Track eleven = track(11, 200, [](std::size_t i) -> std::array<float, 3> { return {10.0f + 5 * i, 5, i % 2 ? 100.0f : 10.0f}; });
  const Track short_one = track(30, 990.0f / 29, [](std::size_t i) -> std::array<float, 3> { return {10.0f + i, 5, i % 4 < 2 ? 100.0f : 10.0f}; });
  for (const auto& [t, fps] : {std::pair{eleven, 30.0f}, std::pair{blinker(90), 1.9f}, std::pair{short_one, 30.0f}}) {
    const auto r = runs(t, fps);
    EXPECT_FALSE(r.periodic);
    EXPECT_EQ(r.freq_hz, 0.0f);
    EXPECT_EQ(r.strength, 0.0f);
  }
}

TEST(ClassifyTrack, FrameClockBins) {
  // k = (t - t0) / 1000 x fps rounded half away from zero; below t0 to bin 0; the brightest wins.
  const std::vector<Point> pts = {{1000, 0, 0, 5}, {1050, 0, 0, 7}, {950, 0, 0, 9}, {1100, 0, 0, 3}, {1100, 0, 0, 4}, {1151, 0, 0, 8}};
  const auto bins = video::frame_clock_bins(pts, 0.15f, 10);  // B = floor(1.5) + 1 = 2
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_EQ(bins[0], 9.0f);  // 5, and 9 from before t0
  EXPECT_EQ(bins[1], 7.0f);  // 0.5 rounds to 1, 1.51 to 2, beyond B
  EXPECT_EQ(video::frame_clock_bins(pts, 1000.0f, 30).size(), 4096u);
}

TEST(ClassifyTrack, LagRanges) {
  const struct {
    float fps;
    std::size_t lmin, lmax;
  } cases[] = {{30, 9, 89}, {25, 7, 75}, {10, 3, 30}, {2, 2, 6}};
  for (const auto& c : cases) {
    const auto [lo, hi] = video::blink_lag_range(c.fps, 4096);
    EXPECT_EQ(lo, c.lmin) << c.fps;
    EXPECT_EQ(hi, c.lmax) << c.fps;
  }
  EXPECT_EQ(video::blink_lag_range(30, 41).second, 20u);  // B / 2 caps it
}

TEST(ClassifyTrack, TheDenseAndSteadyShortcut) {
  // 100 points over 4 s at 25 frames/s: every bin filled. flux 90 / 110 (cv 0.1) stops before
  // any lag; 70 / 130 (cv 0.3) searches.
  auto alternating = [](float lo, float hi) {
    return track(100, 4000.0f / 99, [=](std::size_t i) -> std::array<float, 3> { return {10.0f + i, 5, (i / 5) % 2 ? hi : lo}; });
  };
  const auto steady = video::classify_track(alternating(90, 110), 640, 65, 25);
  EXPECT_NEAR(steady.flux_cv, 0.1f, 1e-6f);
  EXPECT_EQ(steady.blink.strength, 0.0f);
  EXPECT_EQ(steady.blink.freq_hz, 0.0f);
  const auto searched = video::classify_track(alternating(70, 130), 640, 65, 25);
  EXPECT_GT(searched.blink.strength, 0.4f);
  EXPECT_FLOAT_EQ(searched.blink.freq_hz, 2.5f);  // 10 frames at 25 frames/s
}

TEST(ClassifyTrack, BlinkVerdictFromTheAutocorrelation) {
  const float P = 1.0f / 30;
  const std::vector<float> exactly{0.1f, 0.4f, 0.3f}, above{0.1f, 0.41f, 0.37f}, negative{-0.2f, -0.1f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> with_nan{nan, 0.5f, 0.45f};
  const auto b1 = video::blink_from_autocorr(exactly, 9, P);
  EXPECT_FALSE(b1.periodic);
  EXPECT_EQ(b1.strength, 0.4f);
  EXPECT_FLOAT_EQ(b1.freq_hz, 1.0f / (P * 10));  // the frequency found is kept
  const auto b2 = video::blink_from_autocorr(above, 9, P);
  EXPECT_TRUE(b2.periodic);
  EXPECT_FLOAT_EQ(b2.freq_hz, 1.0f / (P * 10));  // 0.37 < 0.88 x 0.41: lag 10, not 11
  const auto b3 = video::blink_from_autocorr(negative, 9, P);
  EXPECT_EQ(b3.strength, 0.0f);
  EXPECT_EQ(b3.freq_hz, 0.0f);
  const auto b4 = video::blink_from_autocorr(with_nan, 9, P);
  EXPECT_EQ(b4.strength, 0.5f);
  EXPECT_FLOAT_EQ(b4.freq_hz, 1.0f / (P * 10));
  // The fold itself: v = (1, -1, 1, -1), V = 1: a(2) = 2 / 2 = 1, a(1) = -3 / 3.
  const std::vector<float> v{1, -1, 1, -1};
  EXPECT_EQ(video::autocorr_fold(v, 1.0f, 1, 2), (std::vector<float>{-1.0f, 1.0f}));
}

TEST(ClassifyTrack, TheFoldAddsEachLagInOrder) {
  // Lags computed four to a pass give the bits of the plain definition, tails included.
  std::vector<float> v(37);
  std::uint32_t seed = 3;
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  for (const auto& [lo, hi] : {std::pair<std::size_t, std::size_t>{2, 18}, {2, 36}, {5, 7}, {9, 9}}) {
    const auto a = video::autocorr_fold(v, 0.3f, lo, hi);
    ASSERT_EQ(a.size(), hi - lo + 1);
    for (std::size_t l = lo; l <= hi; ++l) {
      float s = 0;
      for (std::size_t k = 0; k + l < v.size(); ++k) s += v[k] * v[k + l];
      EXPECT_EQ(a[l - lo], s / (static_cast<float>(v.size() - l) * 0.3f)) << l;
    }
  }
}

TEST(ClassifyTrack, MotionMeasures) {
  // 128 px in 1 s at width 1280 and 65 degrees: 6.5 degrees per second.
  const Track t = track(11, 100, [](std::size_t i) -> std::array<float, 3> { return {100.0f + 12.8f * i, 40, 50}; });
  const auto e = video::classify_track(t, 1280, 65, 10);
  EXPECT_FLOAT_EQ(e.speed_px_s, 128.0f);
  EXPECT_FLOAT_EQ(e.deg_per_s_estimate, 6.5f);
  EXPECT_FLOAT_EQ(e.displacement_px, 128.0f);
  EXPECT_NEAR(e.path_px, 128.0f, 1e-3f);
  EXPECT_FLOAT_EQ(e.straightness, 1.0f);
  EXPECT_EQ(e.flux_cv, 0.0f);
  // A single point and equal times: duration 0.001 s.
  const Track one = track(1, 0, [](std::size_t) -> std::array<float, 3> { return {3, 4, 0.0005f}; });
  const auto o = video::classify_track(one, 640, 65, 30);
  EXPECT_EQ(o.duration_s, 0.001f);
  EXPECT_EQ(o.path_px, 0.0f);
  EXPECT_EQ(o.straightness, 1.0f);
  EXPECT_EQ(o.flux_cv, 0.0f);  // flux_mean not above 0.001
  EXPECT_EQ(o.cls, "fixe");
}

TEST(ClassifyTrack, PointsAreThinned) {
  const std::pair<std::size_t, std::size_t> cases[] = {{599, 599}, {1199, 1199}, {1200, 600}, {1800, 600}, {1, 1}};
  for (const auto& [n, rows] : cases) {
    const Track t = track(n, 10, [](std::size_t i) -> std::array<float, 3> { return {static_cast<float>(i), 0, 30}; });
    const auto e = video::classify_track(t, 640, 65, 30);
    ASSERT_EQ(e.points.size(), rows) << n;
    EXPECT_EQ(e.n_points, n);
    if (n == 1200) {  // every second point from the first
      EXPECT_EQ(e.points[1][0], 20.0f);
    }
  }
}

TEST(ClassifyTrack, EventJson) {
  auto e = video::classify_track(blinker(150), 640, 65, 30);
  e.points[0][1] = std::numeric_limits<float>::quiet_NaN();
  const auto j = lib::video_event_json(e);
  const char* keys[] = {"blink", "class", "deg_per_s_estimate", "displacement_px", "duration_s", "end_ms", "flux_cv",
                        "flux_mean", "flux_signature", "id", "label", "n_points", "path_px", "points", "speed_px_s",
                        "start_ms", "straightness"};
  ASSERT_EQ(j.size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j.begin().key(), "blink");  // sorted
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["n_points"], 150);
  EXPECT_EQ(j["end_ms"].get<double>(), static_cast<double>(149 * (1000.0f / 30)));  // the float widened
  EXPECT_TRUE(j["points"][0][1].is_null());
  EXPECT_EQ(j["points"][0].size(), 4u);
  EXPECT_EQ(j["blink"]["periodic"], true);
  EXPECT_EQ(j["blink"]["freq_hz"].get<double>(), 1.5);
  EXPECT_EQ(j["flux_signature"]["analyzed"], true);
  EXPECT_EQ(lib::event_point_row({1.5f, 0.1f, -2, std::numeric_limits<float>::infinity()}),
            (nlohmann::json{1.5, static_cast<double>(0.1f), -2.0, nullptr}));
}

}  // namespace

namespace {

// A light moving 2 px a frame at 25 frames/s whose flux is base + amp * f(t), t in seconds.
Track light_curve(float seconds, const std::function<float(float)>& flux) {
  const std::size_t n = static_cast<std::size_t>(std::lround(seconds * 25)) + 1;
  return track(n, 40, [&](std::size_t i) -> std::array<float, 3> {
    return {10.0f + 2.0f * static_cast<float>(i), 50, flux(static_cast<float>(i) * 0.04f)};
  });
}

TEST(ClassifyTrack, OneSmoothHumpOfLightDoesNotBlink) {
  // Humps of 2, 3 and 4.3 s (a fireball's rise and fall) and a satellite's single 1 s flare
  // correlate with themselves at short lags; none repeats, so none is periodic.
  const float pi = 3.14159265f;
  const struct {
    const char* what;
    Track t;
  } cases[] = {
      {"2 s hump", light_curve(2.0f, [&](float t) { return 10 + 200 * std::sin(pi * t / 2.0f); })},
      {"3 s hump", light_curve(3.0f, [&](float t) { return 10 + 200 * std::sin(pi * t / 3.0f); })},
      {"4.3 s hump", light_curve(4.3f, [&](float t) { return 10 + 200 * std::sin(pi * t / 4.3f); })},
      {"6 s track with a 1 s flare", light_curve(6.0f, [&](float t) {
         return 60 + (t > 2.5f && t < 3.5f ? 150 * std::sin(pi * (t - 2.5f)) : 0.0f);
       })},
  };
  for (const auto& c : cases) {
    const auto e = video::classify_track(c.t, 640, 65, 25);
    EXPECT_FALSE(e.blink.periodic) << c.what << " strength " << e.blink.strength << " at " << e.blink.freq_hz;
    EXPECT_NE(e.cls, "avion") << c.what;
  }
}

TEST(ClassifyTrack, StrobesAreStillFoundOnAHump) {
  // A 1 Hz strobe (3 bright frames in 25) over a steady light, and the same strobe on a light
  // that rises and falls over 8 s: both blink at 1 Hz.
  const float pi = 3.14159265f;
  const auto strobe = [](float t) { return std::fmod(t, 1.0f) < 0.115f ? 120.0f : 0.0f; };
  const Track flat = light_curve(8.0f, [&](float t) { return 40 + strobe(t); });
  const Track humped = light_curve(8.0f, [&](float t) { return 20 + 80 * std::sin(pi * t / 8.0f) + strobe(t); });
  for (const Track* t : {&flat, &humped}) {
    const auto e = video::classify_track(*t, 640, 65, 25);
    EXPECT_TRUE(e.blink.periodic) << e.blink.strength;
    EXPECT_NEAR(e.blink.freq_hz, 1.0f, 0.05f);
    EXPECT_EQ(e.cls, "avion");
  }
}

TEST(ClassifyTrack, TheFireballOfTheRealClipDoesNotBlink) {
  // The reference track of the shared meteor-camera clip: one smooth hump of light over 4.1 s.
  const std::string path = HC_TESTDATA_DIR "/realvideo/vid01_reference_track.json";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << "no " << path;
  const auto ref = nlohmann::json::parse(in).at(0);
  const auto& tt = ref["tt"];
  const auto& flux = ref["flux"];
  ASSERT_EQ(tt.size(), flux.size());
  const float x0 = ref["x0"], y0 = ref["y0"], x1 = ref["x1"], y1 = ref["y1"];
  const float t0 = tt.front(), t1 = tt.back();
  Track t;
  for (std::size_t i = 0; i < tt.size(); ++i) {
    const float ti = tt[i], f = (ti - t0) / (t1 - t0);
    t.points.push_back({ti * 1000.0f, x0 + (x1 - x0) * f, y0 + (y1 - y0) * f, flux[i].get<float>()});
  }
  const auto e = video::classify_track(t, 1280, 70, 25);
  EXPECT_FALSE(e.blink.periodic) << e.blink.strength << " at " << e.blink.freq_hz << " Hz";
  EXPECT_NE(e.cls, "avion") << label(e);
  EXPECT_NE(e.flux_signature.shape, lightcurve::Shape::periodic);
}

}  // namespace

namespace {

// A straight track at `deg_per_s` across a field of `fov` degrees over `width` px, one point a
// frame at `fps` for `seconds`, its flux from the time in seconds, with a deterministic scatter
// of +-`scatter` (a share of the flux) as compression and the change detection give.
Track sky_track(float deg_per_s, float fov, std::size_t width, float fps, float seconds,
                const std::function<float(float)>& flux, float scatter = 0.15f) {
  const std::size_t n = static_cast<std::size_t>(std::lround(seconds * fps)) + 1;
  const float px_per_s = deg_per_s * static_cast<float>(width) / fov;
  std::uint32_t r = 12345;
  return track(n, 1000.0f / fps, [&](std::size_t i) -> std::array<float, 3> {
    const float t = static_cast<float>(i) / fps;
    r = r * 1664525u + 1013904223u;
    const float u = static_cast<float>(r >> 8) / 16777216.0f * 2.0f - 1.0f;
    return {100.0f + 0.8f * px_per_s * t, 100.0f + 0.6f * px_per_s * t, flux(t) * (1.0f + scatter * u)};
  });
}

TEST(ClassifyTrack, TracksJudgedInTheSky) {
  const float pi = 3.14159265f;
  const auto steady = [](float) { return 80.0f; };
  const struct {
    const char* what;
    Track t;
    std::size_t width;
    float fov, fps;
    video::TimeScale scale;
    const char* cls;
  } cases[] = {
      {"a fireball at 2 deg/s for 4 s, its light rising x20 and falling",
       sky_track(2, 70, 1280, 25, 4, [&](float t) { return 10 + 200 * std::sin(pi * t / 4); }), 1280, 70, 25, {}, "meteore"},
      {"the same at 1.4 deg/s: a satellite's flare",
       sky_track(1.4f, 70, 1280, 25, 4, [&](float t) { return 10 + 200 * std::sin(pi * t / 4); }), 1280, 70, 25, {},
       "satellite"},
      {"a meteor at 20 deg/s for 0.5 s on a 100-degree lens", sky_track(20, 100, 800, 15, 0.5f, steady), 800, 100, 15, {},
       "meteore"},
      {"a meteor at 20 deg/s for 0.5 s on a 40-degree lens", sky_track(20, 40, 1280, 25, 0.5f, steady), 1280, 40, 25, {},
       "meteore"},
      {"a satellite at 0.8 deg/s", sky_track(0.8f, 70, 1280, 25, 8, steady), 1280, 70, 25, {}, "satellite"},
      {"a tumbling satellite at 0.8 deg/s (flux_cv above 0.4)",
       sky_track(0.8f, 70, 1280, 25, 12, [&](float t) { return 60 + 50 * std::sin(2 * pi * t / 4); }, 0.05f), 1280, 70, 25,
       {}, "satellite"},
      {"a satellite fading into the shadow", sky_track(1.0f, 70, 1280, 25, 8, [](float t) { return 150 - 17 * t; }), 1280,
       70, 25, {}, "satellite"},
      {"a satellite at 0.8 deg/s in a x60 timelapse", sky_track(48, 70, 1280, 25, 1.2f, steady), 1280, 70, 25,
       {true, 60, 0.25f}, "satellite"},
      {"the same track at its own clock", sky_track(48, 70, 1280, 25, 1.2f, steady), 1280, 70, 25, {}, "meteore"},
      {"a light that scatters without a trend",
       sky_track(1.0f, 70, 1280, 25, 6, [](float) { return 100.0f; }, 0.9f), 1280, 70, 25, {}, "a_revoir"},
  };
  for (const auto& c : cases) {
    const auto e = video::classify_track(c.t, c.width, c.fov, c.fps, c.scale);
    EXPECT_EQ(e.cls, c.cls) << c.what << ": " << label(e) << " (" << e.deg_per_s_estimate << " deg/s, cv " << e.flux_cv
                            << ")";
    EXPECT_FALSE(e.blink.periodic) << c.what;
  }
  // A blinking aircraft at 1 Hz stays one.
  const Track strobe = sky_track(0.5f, 70, 1280, 25, 8, [](float t) { return std::fmod(t, 1.0f) < 0.12f ? 160.0f : 40.0f; }, 0.05f);
  const auto a = video::classify_track(strobe, 1280, 70, 25);
  EXPECT_EQ(a.cls, "avion") << label(a);
  EXPECT_NEAR(a.blink.freq_hz, 1.0f, 0.05f);
}

TEST(ClassifyTrack, AFaintLightSeenWholeIsAMeteorAndOneCutIsNot) {
  // A faint 3 deg/s light for 1.6 s, its light at the noise's mercy, in a 10 s clip on 1280 x 720
  // (the track starts at 2 s, 100 px from the left edge): seen whole it appeared and vanished in
  // place; begun at the clip's start or at the frame's edge it may be a satellite coming in.
  auto s = video::VideoSession::create(1280, 720, 70.0f, true);
  ASSERT_TRUE(s);
  s->t_first_ms = -2000;
  s->t_last_ms = 8000;
  const Track t = sky_track(3, 70, 1280, 25, 1.6f, [](float) { return 20.0f; }, 0.4f);
  const auto at = [&](float dx, float dt) {
    Track u = t;
    for (auto& p : u.points) p[0] += dt, p[1] += dx;
    return video::classify_track(u, *s, 25).cls;
  };
  EXPECT_EQ(at(0, 0), "meteore");
  EXPECT_EQ(at(-74, 0), "meteore");  // 26 px from the edge: inside
  EXPECT_EQ(at(-75, 0), "satellite");  // 25 px: at the edge (2 % of the width)
  EXPECT_EQ(at(0, -1559), "meteore");  // 441 ms after the clip's start
  EXPECT_EQ(at(0, -1560), "satellite");  // 440 ms: the retirement's 11 frames
  EXPECT_EQ(video::classify_track(t, 1280, 70, 25).cls, "satellite");  // no clip to see it whole in
}

TEST(ClassifyTrack, TheShapeOfTheLight) {
  const float pi = 3.14159265f;
  const auto shape = [](const Track& t) { return video::light_shape(t.points); };
  const Track hump = sky_track(2, 70, 1280, 25, 4, [&](float t) { return 10 + 200 * std::sin(pi * t / 4); });
  EXPECT_TRUE(shape(hump).one_hump);
  EXPECT_TRUE(shape(hump).smooth);
  // A 1 s flare on a 6 s steady track is no hump: too brief.
  const Track flare = sky_track(2, 70, 1280, 25, 6, [&](float t) { return 60 + (t > 2.5f && t < 3.5f ? 150 * std::sin(pi * (t - 2.5f)) : 0.0f); });
  EXPECT_FALSE(shape(flare).one_hump);
  // Two humps are not one.
  const Track two = sky_track(2, 70, 1280, 25, 6, [&](float t) { return 10 + 200 * std::fabs(std::sin(pi * t / 3)); });
  EXPECT_FALSE(shape(two).one_hump);
  // A light that alternates frame by frame has no trend.
  const Track alternating = track(40, 40, [](std::size_t i) -> std::array<float, 3> { return {10.0f + 2 * i, 5, i % 2 ? 100.0f : 30.0f}; });
  EXPECT_FALSE(shape(alternating).smooth);
  EXPECT_FALSE(shape(alternating).one_hump);
  EXPECT_FALSE(video::light_shape(std::span(hump.points).first(7)).one_hump);
  // Motion: steady, or turning back.
  EXPECT_TRUE(video::steady_motion(hump.points));
  EXPECT_FALSE(video::steady_motion(out_and_back(12.0f).points));
}

}  // namespace

namespace {

TEST(ClassifyTrack, APeriodTheBlinkDoesNotSeeIsNoFlashingLightOnTheCard) {
  // A steady dot whose measured light repeats every 5 frames with its place on the pixel grid:
  // the light curve alone finds a 0.2 s period, the blink search none; the event's card shows
  // an irregular light beside a label that does not blink.
  const float pattern[5] = {100, 100, 70, 100, 70};
  const Track t = track(200, 40, [&](std::size_t i) -> std::array<float, 3> {
    return {100.0f + 3.0f * static_cast<float>(i), 50, pattern[i % 5]};
  });
  std::vector<float> times, fluxes;
  for (const auto& p : t.points) times.push_back(p[0]), fluxes.push_back(p[3]);
  const auto raw = lightcurve::flux_signature(times, fluxes);
  ASSERT_EQ(raw.shape, lightcurve::Shape::periodic);
  ASSERT_LT(raw.period_s, 2.0);
  const auto e = video::classify_track(t, 1280, 70, 25);
  EXPECT_FALSE(e.blink.periodic);
  EXPECT_EQ(e.flux_signature.shape, lightcurve::Shape::irregular);
  EXPECT_NE(e.cls, "avion");
  EXPECT_EQ(label(e).find("luminosité stable"), std::string::npos) << label(e);
}

}  // namespace
