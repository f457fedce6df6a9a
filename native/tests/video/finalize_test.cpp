// The end of a video analysis: duration and frame rate, retirement of the open tracks, the
// order and counts of the events, each authenticity indicator's thresholds on counters set
// here, the four summaries, the stack summary, and a second finalize.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/video_json.hpp"
#include "platform/numbers.hpp"
#include "video/video.hpp"

namespace finalize_test {

namespace {

using nlohmann::json;
using video::Track;
using video::VideoSession;

VideoSession cpu_session(std::size_t w = 320, std::size_t h = 240) {
  auto s = VideoSession::create(w, h, std::nullopt, true);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

// A session whose clock gives 25 frames per second, on a 10-degree field (its hand-built
// movers at the sky's rates: the satellite 1.6 degrees a second, the meteor 10).
VideoSession clocked_session() {
  auto s = cpu_session();
  s.fov_deg = 10;
  s.frames = 251;
  s.t_first_ms = 0;
  s.t_last_ms = 10000;
  return s;
}

// n points from (x0, y0) at 40 ms steps, each step (dx, dy), flux f(i).
template <class F>
Track line_track(std::uint32_t id, std::size_t n, float x0, float y0, float dx, float dy, F flux) {
  Track t;
  t.id = id;
  for (std::size_t i = 0; i < n; ++i)
    t.points.push_back({40.0f * i, x0 + dx * i, y0 + dy * i, flux(i)});
  return t;
}
Track steady(std::uint32_t id, std::size_t n, float x0, float y0, float dx, float dy) {
  return line_track(id, n, x0, y0, dx, dy, [](std::size_t) { return 100.0f; });
}

Track of_class(const std::string& cls, std::uint32_t id) {
  if (cls == "fixe") return steady(id, 20, 100, 100, 0.1f, 0);
  if (cls == "meteore") return steady(id, 8, 20, 20, 12, 4);
  if (cls == "satellite") return steady(id, 30, 20, 50, 2, 0.5f);
  if (cls == "avion")
    return line_track(id, 150, 20, 80, 0.8f, 0, [](std::size_t i) { return i % 25 < 3 ? 160.0f : 40.0f; });
  if (cls == "proche") {
    Track t;
    t.id = id;
    for (int i = 0; i < 30; ++i) {
      const float a = 0.1f * i;
      t.points.push_back({40.0f * i, 160 + 40 * std::cos(a), 120 + 40 * std::sin(a), 100});
    }
    return t;
  }
  // a_revoir: slow and nearly straight, zigzagging 2.5 px about its line, steady flux.
  Track t = steady(id, 40, 30, 200, 2, 0);
  for (std::size_t i = 0; i < t.points.size(); ++i) t.points[i][2] += i % 2 ? 2.5f : -2.5f;
  return t;
}

TEST(DisplayNumbers, TwoAndNoDecimals) {
  const std::pair<double, const char*> two[] = {{0.85f, "0.85"}, {1.5, "1.50"}, {0.125, "0.13"}, {-0.125, "-0.13"},
                                                {-0.004, "0.00"}, {99.999, "100.00"}, {0.11f, "0.11"}};
  for (const auto& [x, t] : two) EXPECT_EQ(hc::two_decimals(x), t) << x;
  const std::pair<double, const char*> none[] = {{25.0, "25"}, {27.5, "28"}, {-0.4, "0"}, {-2.5, "-3"}, {0.0, "0"}};
  for (const auto& [x, t] : none) EXPECT_EQ(hc::no_decimals(x), t) << x;
  EXPECT_EQ(hc::two_decimals(std::nan("")), "NaN");
}

TEST(VideoFinalize, AnEmptySessionGivesACompleteReport) {
  auto s = cpu_session();
  const json r = lib::video_report_json(s.finalize());
  EXPECT_EQ(r["frames"], 0);
  EXPECT_EQ(r["duration_s"].get<double>(), 0.0010000000474974513);
  EXPECT_EQ(r["fps_estimate"].get<double>(), 999.9999389648438);
  EXPECT_EQ(r["events"], json::array());
  EXPECT_EQ(r["counts"], json::object());
  EXPECT_EQ(r["authenticity"]["indicators"], json::array());
  EXPECT_EQ(r["authenticity"]["measurable"], 0);
  EXPECT_EQ(r["authenticity"]["atypical"], 0);
  EXPECT_EQ(r["authenticity"]["summary"],
            "Indices d'authenticité non mesurables sur cette vidéo (trop courte ou trop compressée).");
  EXPECT_TRUE(r["stack"].is_null());
  EXPECT_EQ(r["engine"], "cpu");
  EXPECT_EQ(r["width"], 320);
  EXPECT_EQ(r["height"], 240);
  EXPECT_EQ(r["fov_deg"], 65.0);
  EXPECT_EQ(r["fov_deg_estimate"], 65.0);
  EXPECT_FALSE(r["shadow"]["checked"].get<bool>());
  EXPECT_EQ(r["note"],
            "Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. "
            "La vitesse en °/s dépend du champ estimé de la caméra.");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"authenticity", "counts", "duration_s", "engine", "events", "fov_deg",
                                            "fov_deg_estimate", "fps_estimate", "frames", "height", "note", "shadow",
                                            "stack", "time_scale", "width"}));
  EXPECT_EQ(r["time_scale"], (json{{"accelerated", false}, {"factor", 1.0}, {"field_deg_per_s", 0.0}, {"judged", false}}));
  s.enable_stack();
  EXPECT_EQ(lib::video_report_json(s.finalize())["stack"], (json{{"available", false}, {"n_skipped", 0}, {"n_used", 0}}));
}

// The field's places over a clip, one per frame at 25 frames/s from 1 s on: `n` places over
// `seconds`, moving `px` along (0.6, 0.8) steadily, each moved by `across` px across the motion
// (alternately either way) and, from the share `step_at` of the clip on, by `step` px more.
video::FieldDrift drift_of(std::size_t n, float seconds, float px, float across = 0, float step_at = 2, float step = 0,
                           float stop_at = 2) {
  video::FieldDrift d;
  for (std::size_t i = 0; i < n; ++i) {
    const float u = static_cast<float>(i) / static_cast<float>(n - 1);
    const float a = px * std::fmin(u, stop_at) + (u >= step_at ? step : 0.0f);
    const float c = i % 2 ? across : -across;
    video::add_drift_sample(d, 1000 + 1000 * seconds * u, {10 + 0.6f * a + 0.8f * c, 10 + 0.8f * a - 0.6f * c});
  }
  return d;
}

TEST(VideoFinalize, TheClipsTimeScaleFromTheFieldsDrift) {
  // 1280 px over 64 degrees: 20 px a degree. The sky turns 0.00418 degree a second at most,
  // 0.0836 px a second here.
  const float sky_px_s = video::kSiderealDegPerS * 20;
  const struct {
    const char* what;
    video::FieldDrift drift;
    bool accelerated;
  } cases[] = {
      {"12.1 px at 10.1 times the sky", drift_of(100, 12.1f / (10.1f * sky_px_s), 12.1f), true},
      {"11.9 px at 10.1 times the sky: a creep", drift_of(100, 11.9f / (10.1f * sky_px_s), 11.9f), false},
      {"12.1 px at 9.9 times the sky", drift_of(100, 12.1f / (9.9f * sky_px_s), 12.1f), false},
      {"6 px over 8 s: a creep", drift_of(200, 8, 6), false},
      {"16 places", drift_of(16, 2, 40), true},
      {"15 places", drift_of(15, 2, 40), false},
      {"over 1 s", drift_of(40, 1.0f, 40), true},
      {"over 0.98 s", drift_of(40, 0.98f, 40), false},
      {"4.9 px rms off the fit of 40 px", drift_of(100, 5, 40, 4.9f), true},
      {"5.1 px rms off the fit of 40 px", drift_of(100, 5, 40, 5.1f), false},
      {"knocked 20 px at mid-clip", drift_of(200, 8, 0, 0, 0.5f, 20), false},
      {"a drift that stops for its last quarter", drift_of(200, 8, 40, 0, 2, 0, 0.7f), false},
      {"dithered: 3 px either way, no drift", drift_of(200, 8, 0, 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(video::time_scale(c.drift, 1280, 64).accelerated, c.accelerated) << c.what;
  // The factor is the drift over the sky's rate; 60 times for a x60 timelapse.
  EXPECT_NEAR(video::time_scale(drift_of(250, 10, 60 * sky_px_s * 10), 1280, 64).factor, 60.0f, 0.1f);
  EXPECT_EQ(video::time_scale(drift_of(200, 8, 6), 1280, 64).factor, 1.0f);
  // Never measured: the clip runs at its own clock.
  EXPECT_FALSE(video::time_scale(video::FieldDrift{}, 1280, 64).accelerated);
  // Judged from 16 places over 1 s, sped up or not; too few or too short a span is not judged.
  const std::pair<video::FieldDrift, bool> judged[] = {{drift_of(16, 2, 40), true},   {drift_of(15, 2, 40), false},
                                                       {drift_of(40, 1.0f, 40), true}, {drift_of(40, 0.98f, 40), false},
                                                       {drift_of(200, 8, 6), true},   {video::FieldDrift{}, false}};
  for (const auto& [d, j] : judged) EXPECT_EQ(video::time_scale(d, 1280, 64).judged, j) << d.samples.size();
  // A long clip is kept whole in at most 512 places, first to last.
  const video::FieldDrift longer = drift_of(5000, 200, 1000);
  EXPECT_LE(longer.samples.size(), video::kDriftSamples);
  EXPECT_GE(longer.samples.size(), video::kDriftSamples / 2);
  EXPECT_EQ(longer.samples.front()[0], 1000.0f);
  EXPECT_GT(longer.samples.back()[0], 1000.0f + 200000.0f * 0.99f);
  EXPECT_NEAR(video::time_scale(longer, 1280, 64).factor, 1000.0f / 200 / sky_px_s, 0.5f);
}

TEST(VideoFinalize, DurationAndFrameRate) {
  const float nan = std::nanf("");
  const struct {
    std::uint32_t frames;
    float t0, t1;
    double d, fps;
  } cases[] = {
      {0, 0, 0, 0.001f, 1.0f / 0.001f},
      {1, 500, 500, 0.001f, 1.0f / 0.001f},
      {2, 0, 40, 0.04f, 1.0f / 0.04f},
      {3, 100, 40, 0.001f, 2.0f / 0.001f},  // backwards: clamped
      {5, 0, nan, 0.001f, 4.0f / 0.001f},
  };
  for (const auto& c : cases) {
    const auto r = video::frame_rate(c.frames, c.t0, c.t1);
    EXPECT_EQ(r.duration_s, static_cast<float>(c.d)) << c.frames;
    EXPECT_EQ(r.fps, static_cast<float>(c.fps)) << c.frames;
  }
  EXPECT_EQ(video::frame_rate(2, 0, 40).fps, 25.0f);
  auto s = cpu_session();
  s.frames = 2;
  s.t_last_ms = 40;
  const json r = lib::video_report_json(s.finalize());
  EXPECT_EQ(r["duration_s"].get<double>(), static_cast<double>(0.04f));
  EXPECT_EQ(r["fps_estimate"].get<double>(), 25.0);
}

TEST(VideoFinalize, OpenTracksOfSixPointsBecomeEvents) {
  auto s = clocked_session();
  s.active.push_back(steady(1, 5, 20, 50, 2, 0.5f));
  s.active.push_back(steady(2, 6, 20, 90, 2, 0.5f));
  const json r = lib::video_report_json(s.finalize());
  EXPECT_TRUE(s.active.empty());
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["id"], 2);
  EXPECT_EQ(r["events"][0]["n_points"], 6);
  // Finalize again: the same single event, not a second copy.
  EXPECT_EQ(lib::video_report_json(s.finalize())["events"], r["events"]);
}

TEST(VideoFinalize, APeekAnswersWhatFinalizeWouldAndMovesNoTrack) {
  auto s = clocked_session();
  s.finished.push_back(of_class("proche", 1));
  s.finished.push_back(of_class("satellite", 2));
  s.active.push_back(steady(3, 5, 20, 50, 2, 0.5f));
  s.active.push_back(steady(4, 8, 20, 90, 2, 0.5f));
  const json peeked = lib::video_report_json(s.peek());
  EXPECT_EQ(s.finished.size(), 2u);
  ASSERT_EQ(s.active.size(), 2u);
  EXPECT_EQ(s.active[0].points.size(), 5u);  // a short open track is still followed
  EXPECT_EQ(peeked, lib::video_report_json(s.finalize()));
  EXPECT_EQ(peeked["events"].size(), 3u);
}

TEST(VideoFinalize, EventsInTheOrderOfInterestAndCounted) {
  auto s = clocked_session();
  const char* finished[] = {"fixe", "proche", "a_revoir", "avion", "meteore", "satellite"};
  std::uint32_t id = 1;
  for (const char* c : finished) s.finished.push_back(of_class(c, id++));
  s.finished.push_back(of_class("satellite", id++));  // a second satellite, later in the list
  const json r = lib::video_report_json(s.finalize());
  std::vector<std::string> classes;
  std::vector<int> ids;
  for (const auto& e : r["events"]) classes.push_back(e["class"]), ids.push_back(e["id"]);
  EXPECT_EQ(classes, (std::vector<std::string>{"a_revoir", "meteore", "avion", "satellite", "satellite", "proche",
                                               "fixe"}));
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 4, 6, 7, 2, 1}));
  EXPECT_EQ(r["counts"], (json{{"a_revoir", 1}, {"avion", 1}, {"fixe", 1}, {"meteore", 1}, {"proche", 1},
                               {"satellite", 2}}));

  auto t = clocked_session();
  t.finished = {of_class("avion", 1), of_class("fixe", 2), of_class("avion", 3)};
  EXPECT_EQ(lib::video_report_json(t.finalize())["counts"], (json{{"avion", 2}, {"fixe", 1}}));
}

// Noise bins from (bin, count, sigma).
video::AuthenticitySamples noise(std::initializer_list<std::array<double, 3>> bins) {
  video::AuthenticitySamples a;
  for (const auto& b : bins) {
    const auto i = static_cast<std::size_t>(b[0]);
    a.noise_count[i] = static_cast<std::uint64_t>(b[1]);
    a.noise_sumsq[i] = b[2] * b[2] * b[1];
  }
  return a;
}

std::optional<json> indicator(const json& block, const std::string& id) {
  for (const auto& i : block["indicators"])
    if (i["id"] == id) return i;
  return std::nullopt;
}

TEST(Authenticity, SensorNoiseThresholds) {
  const struct {
    video::AuthenticitySamples a;
    const char* status;  // nullptr: absent
    const char* detail_start;
  } cases[] = {
      {noise({{{1, 3000, 1.5}}, {{2, 3000, 1.6}}}), nullptr, ""},
      {noise({{{1, 3000, 1.5}}, {{2, 3000, 1.6}}, {{3, 2000, 1.7}}}), nullptr, ""},  // 2000 is not above 2000
      // A noise flattened below 0.9 grey level (compression, denoising) measures nothing.
      {noise({{{1, 3000, 0.85}}, {{2, 3000, 0.80}}, {{3, 2001, 0.90}}}), "non_mesurable", "niveau σ ≈ 0.85 — bruit aplati"},
      {noise({{{0, 5000, 1.5}}, {{1, 5000, 1.5}}, {{2, 5000, 1.5}}}), "atypique", "niveau σ ≈ 1.50, corrélation bruit/luminance 0.00"},
      {noise({{{1, 5000, 1.4}}, {{2, 5000, 1.5}}, {{3, 5000, 1.6}}}), "coherent", "niveau σ ≈ 1.50, corrélation bruit/luminance 1.00"},
      // A strong noise of one level in the dark and in the light is no photon noise.
      {noise({{{1, 5000, 2.5}}, {{2, 5000, 2.5}}, {{3, 5000, 2.5}}}), "atypique", "niveau σ ≈ 2.50, corrélation bruit/luminance 0.00"},
      {noise({{{1, 5000, 3.0}}, {{2, 5000, 2.0}}, {{5, 5000, 2.5}}}), "atypique", "niveau σ ≈ 2.50"},
      // Correlated but hardly rising (under 10 % from the darkest bin to the brightest).
      {noise({{{1, 5000, 2.45}}, {{2, 5000, 2.5}}, {{3, 5000, 2.6}}}), "atypique", "niveau σ ≈ 2.52, corrélation bruit/luminance 0.98"},
      {noise({{{1, 5000, 2.2}}, {{2, 5000, 2.5}}, {{3, 5000, 2.8}}}), "coherent", "niveau σ ≈ 2.50, corrélation bruit/luminance 1.00"},
  };
  for (const auto& c : cases) {
    const json b = lib::authenticity_json(video::authenticity_report(c.a));
    const auto i = indicator(b, "bruit_capteur");
    ASSERT_EQ(i.has_value(), c.status != nullptr) << b.dump();
    if (!i) {
      EXPECT_EQ(b["measurable"], 0);
      continue;
    }
    EXPECT_EQ((*i)["status"], c.status) << b.dump();
    EXPECT_EQ((*i)["label"], "Bruit de capteur");
    const std::string d = (*i)["detail"];
    EXPECT_EQ(d.rfind(c.detail_start, 0), 0u) << d;
    const bool counted = std::string(c.status) != "non_mesurable";
    EXPECT_TRUE(d.ends_with(counted ? " — une vraie caméra bruite davantage dans les zones claires (bruit de photons)"
                                    : " — bruit aplati par la compression ou le débruitage, indice inutilisable"))
        << d;
    EXPECT_EQ(b["measurable"], counted ? 1 : 0);
    EXPECT_EQ(b["atypical"], std::string(c.status) == "atypique" ? 1 : 0);
  }
}

TEST(Authenticity, SensorNoiseCorrelationNearTheBound) {
  // A rise of 20 % whose middle bin dips: r falls as the dip deepens; at or above 0.5 the
  // noise follows the light, below it does not.
  auto with_dip = [](double dip) {
    return noise({{{1, 5000, 2.0}}, {{2, 5000, 2.2 - dip}}, {{3, 5000, 2.4}}});
  };
  const json follows = lib::authenticity_json(video::authenticity_report(with_dip(0.1)));  // r 0.96
  const json wanders = lib::authenticity_json(video::authenticity_report(with_dip(0.7)));  // r 0.44
  EXPECT_EQ((*indicator(follows, "bruit_capteur"))["status"], "coherent") << follows.dump();
  EXPECT_EQ((*indicator(wanders, "bruit_capteur"))["status"], "atypique") << wanders.dump();
}

video::AuthenticitySamples shifts(std::size_t n, float mean_dx, float jitter) {
  video::AuthenticitySamples a;
  for (std::size_t i = 0; i < n; ++i) a.shake.push_back({mean_dx + (i % 2 ? jitter : -jitter), 0.0f});
  return a;
}

TEST(Authenticity, MicroShakeThresholds) {
  const std::string smooth = "amplitude de tremblement ";
  const struct {
    video::AuthenticitySamples a;
    const char* status;
    int measurable;
    const char* detail;
  } cases[] = {
      {shifts(19, 0.06f, 0.11f), nullptr, 0, ""},
      {shifts(20, 0.06f, 0.11f), "atypique", 1, "amplitude de tremblement 0.11 px (échelle réduite)"},
      {shifts(20, 0.06f, 0.2f), "coherent", 1, "amplitude de tremblement 0.20 px (échelle réduite)"},
      {shifts(20, 0.0f, 0.05f), "non_mesurable", 0, "caméra parfaitement immobile — trépied probable, indice inutilisable"},
      {shifts(20, 0.0f, 0.3f), "coherent", 1, "amplitude de tremblement 0.30 px"},
  };
  for (const auto& c : cases) {
    const json b = lib::authenticity_json(video::authenticity_report(c.a));
    const auto i = indicator(b, "tremblement");
    ASSERT_EQ(i.has_value(), c.status != nullptr) << b.dump();
    EXPECT_EQ(b["measurable"], c.measurable);
    if (!i) continue;
    EXPECT_EQ((*i)["status"], c.status);
    EXPECT_EQ((*i)["label"], "Micro-tremblement de la prise de vue");
    const std::string d = (*i)["detail"];
    EXPECT_EQ(d.rfind(c.detail, 0), 0u) << d;
    EXPECT_EQ(b["atypical"], std::string(c.status) == "atypique" ? 1 : 0);
  }
  const json tripod = lib::authenticity_json(video::authenticity_report(shifts(30, 0.0f, 0.0f)));
  EXPECT_EQ(tripod["summary"], "Indices d'authenticité non mesurables sur cette vidéo (trop courte ou trop compressée).");
  EXPECT_EQ(tripod["indicators"].size(), 1u);
  // Frames too bare of stars and edges to give a shift: listed as not measurable, from 20 on.
  for (std::uint32_t bare : {19u, 20u}) {
    video::AuthenticitySamples a = shifts(5, 0.0f, 0.5f);
    a.flat_frames = bare;
    const json b = lib::authenticity_json(video::authenticity_report(a));
    const auto i = indicator(b, "tremblement");
    ASSERT_EQ(i.has_value(), bare == 20u) << b.dump();
    EXPECT_EQ(b["measurable"], 0);
    if (!i) continue;
    EXPECT_EQ((*i)["status"], "non_mesurable");
    EXPECT_EQ((*i)["detail"], "trop peu d'étoiles ou de contrastes pour suivre la prise de vue — indice inutilisable");
  }
}

TEST(Authenticity, CadenceThresholds) {
  const struct {
    std::uint32_t compared, same;
    const char* status;
    const char* detail;
  } cases[] = {
      {19, 10, nullptr, ""},
      {40, 10, "coherent", "25 % de frames quasi identiques"},
      {40, 11, "atypique", "28 % de frames quasi identiques"},
      {20, 0, "coherent", "0 % de frames quasi identiques"},
  };
  for (const auto& c : cases) {
    video::AuthenticitySamples a;
    a.compared_frames = c.compared;
    a.same_frames = c.same;
    const json b = lib::authenticity_json(video::authenticity_report(a));
    const auto i = indicator(b, "cadence");
    ASSERT_EQ(i.has_value(), c.status != nullptr);
    if (!i) continue;
    EXPECT_EQ((*i)["status"], c.status);
    EXPECT_EQ((*i)["label"], "Cadence des images");
    EXPECT_EQ((*i)["detail"], std::string(c.detail) +
                                  " — un taux élevé suggère une cadence artificielle (interpolation ou génération)");
  }
}

TEST(Authenticity, TheFourSummariesAndTheOrder) {
  auto three = [](bool noise_bad, bool shake_bad, bool cadence_bad) {
    auto a = shifts(20, 0.06f, shake_bad ? 0.11f : 0.2f);
    // Photon noise rises with the light; a flat one does not.
    for (std::size_t i : {1, 2, 3}) {
      const double sigma = noise_bad ? 3.0 : 3.0 + 0.4 * static_cast<double>(i);
      a.noise_count[i] = 5000;
      a.noise_sumsq[i] = sigma * sigma * 5000;
    }
    a.compared_frames = 40;
    a.same_frames = cadence_bad ? 20 : 2;
    return lib::authenticity_json(video::authenticity_report(a));
  };
  const json none = three(false, false, false);
  std::vector<std::string> order;
  for (const auto& i : none["indicators"]) order.push_back(i["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"bruit_capteur", "tremblement", "cadence"}));
  EXPECT_EQ(none["summary"], "3/3 indices cohérents avec une vraie caméra. Aucune anomalie de synthèse relevée — ce "
                             "n'est pas une preuve d'authenticité, mais rien ne cloche.");
  EXPECT_EQ(three(false, true, false)["summary"],
            "1 indice atypique sur 3 mesurables. Peut s'expliquer par un fort retraitement (compression, "
            "stabilisation, débruitage) — à recouper avant de conclure.");
  const json two = three(true, false, true);
  EXPECT_EQ(two["atypical"], 2);
  EXPECT_EQ(two["summary"], "2 indices atypiques sur 3 mesurables — profil compatible avec une vidéo générée par IA ou "
                            "lourdement retraitée. Aucun indice n'est une preuve : demander le fichier original.");
  // One indicator measured and coherent is no camera profile; two are.
  for (const int m : {1, 2}) {
    video::AuthenticitySamples a;
    a.compared_frames = 40;
    a.same_frames = 2;
    if (m == 2)
      for (std::size_t i : {1, 2, 3}) a.noise_count[i] = 5000, a.noise_sumsq[i] = std::pow(3.0 + 0.4 * i, 2) * 5000;
    const json j = lib::authenticity_json(video::authenticity_report(a));
    ASSERT_EQ(j["measurable"], m);
    EXPECT_EQ(j["summary"], m == 1 ? "1 seul indice mesurable, cohérent avec une vraie caméra — trop peu pour un profil "
                                     "de caméra : rien ne cloche, mais rien n'est établi."
                                   : "2/2 indices cohérents avec une vraie caméra. Aucune anomalie de synthèse relevée — "
                                     "ce n'est pas une preuve d'authenticité, mais rien ne cloche.");
  }
  EXPECT_EQ(none["note"], "Analyse expérimentale : indices physiques (bruit de photons, tremblement, cohérence du ciel, "
                          "cadence). Une compression forte peut masquer ou imiter ces signaux.");
}

TEST(VideoFinalize, StackSummaryAvailableFromTenFrames) {
  for (std::uint32_t n : {9u, 10u}) {
    auto s = cpu_session();
    s.enable_stack();
    s.stack->n_used = n;
    s.stack->n_skipped = 3;
    EXPECT_EQ(lib::video_report_json(s.finalize())["stack"], (json{{"available", n >= 10}, {"n_skipped", 3}, {"n_used", n}}));
  }
}

}  // namespace

namespace {

// Points at 40 ms steps from (x0, y0), step (dx, dy), each moved by up to +-j px on both axes
// (a fixed pseudo-random sequence).
std::vector<std::array<float, 4>> jittered(std::size_t n, float x0, float y0, float dx, float dy, float j,
                                           std::uint32_t seed = 7) {
  std::vector<std::array<float, 4>> p;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f * 2 - 1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const float ox = j * next(), oy = j * next();
    p.push_back({40.0f * static_cast<float>(i), x0 + dx * static_cast<float>(i) + ox, y0 + dy * static_cast<float>(i) + oy, 100});
  }
  return p;
}

// What of a track becomes its event: the ends it took by chance are left out, and a chain of
// specks is no event however long; real lights keep their points.
TEST(VideoFinalize, AnEventIsTheSmoothCoreOfItsTrack) {
  // A meteor of 8 points, 12 px a frame, met by a speck 14 px before it and followed by the
  // specks its gate took after it (the track's prediction ran on).
  std::vector<std::array<float, 4>> meteor = jittered(8, 100, 100, 12, 4, 0.2f);
  for (auto& q : meteor) q[0] += 40;
  meteor.insert(meteor.begin(), {0, 90, 110, 30});
  const float ahead[][2] = {{210, 120}, {235, 150}, {250, 119}, {290, 161}, {300, 140}, {345, 170}};
  for (std::size_t k = 0; k < 6; ++k) meteor.push_back({360.0f + 40 * k, ahead[k][0], ahead[k][1], 30});
  // A chain of specks: each somewhere within 18 px of the last.
  std::vector<std::array<float, 4>> chain = jittered(30, 200, 200, 0, 0, 0);
  std::uint32_t seed = 3;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float a = static_cast<float>(seed >> 8) / 16777216.0f * 6.2832f;
    chain[i][1] = chain[i - 1][1] + 12 * std::cos(a), chain[i][2] = chain[i - 1][2] + 12 * std::sin(a);
  }
  // A short straight track that zigzags across its line: 19 points 3 px apart along x,
  // alternately 2.4 px either side. Straight (0.98), scatter 4.8 px, but a path 1.9 times its chord.
  std::vector<std::array<float, 4>> zigzag;
  for (int i = 0; i < 19; ++i) zigzag.push_back({40.0f * i, 100 + 3.0f * i, 100 + (i % 2 ? 2.4f : -2.4f), 100});
  std::vector<std::array<float, 4>> circle;
  for (int i = 0; i < 30; ++i)
    circle.push_back({40.0f * i, 160 + 40 * std::cos(0.1f * i), 120 + 40 * std::sin(0.1f * i), 100});
  const struct {
    const char* what;
    std::vector<std::array<float, 4>> points;
    std::size_t kept;  // points of the core at least
    bool event;
  } cases[] = {
      {"meteor between chance ends", meteor, 8, true},
      {"twinkling star, +-3 px", jittered(120, 160, 120, 0, 0, 3), 114, true},
      {"slow satellite, 0.5 px a frame +-0.4", jittered(60, 20, 50, 0.5f, 0.1f, 0.4f), 57, true},
      {"bird on a curve", circle, 30, true},
      {"chain of specks", chain, 0, false},
      {"too short once trimmed", std::vector<std::array<float, 4>>(meteor.begin(), meteor.begin() + 6), 0, false},
      {"short straight track zigzagging across its line", zigzag, 19, false},
  };
  for (const auto& c : cases) {
    const auto [a, b] = video::track_core(c.points);
    EXPECT_GE(b - a, c.kept) << c.what;
    const std::span<const std::array<float, 4>> core(c.points.data() + a, b - a);
    EXPECT_EQ(video::consistent_track(core, 25), c.event) << c.what << ": scatter " << video::track_scatter(core);
  }
  // The zigzag's one fault is its path: straightened, it is a light.
  ASSERT_GE(video::track_straightness(zigzag), 0.95f);
  ASSERT_LE(video::track_scatter(zigzag), 5.0f);
  EXPECT_TRUE(video::consistent_track(jittered(19, 100, 100, 3, 0, 0), 25));
  // The chain as a session's track: no event; the meteor's event starts at its first point.
  VideoSession s = clocked_session();
  s.finished.push_back({chain, 1, 0, 0, 0});
  s.finished.push_back({meteor, 2, 0, 0, 0});
  const auto r = s.finalize();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].id, 2u);
  EXPECT_EQ(r.events[0].n_points, 8u);
  EXPECT_EQ(r.events[0].start_ms, 40.0f);
  EXPECT_EQ(r.events[0].cls, "meteore");
  EXPECT_EQ(r.events[0].end_ms, 320.0f);
}

// One light, one event: a shorter track that ran on the same light's blobs (at most of its
// times within 10 px of a longer one's points) is no event of its own; one beside it is.
TEST(VideoFinalize, ASecondTrackOnTheSameLightIsNoEvent) {
  auto line = [](std::uint32_t id, std::size_t from, std::size_t n, float dy) {
    video::Track t;
    for (std::size_t i = from; i < from + n; ++i) t.points.push_back({40.0f * i, 100 + 3.0f * i, 100 + 2.0f * i + dy, 200});
    t.id = id;
    return t;
  };
  for (const float dy : {9.0f, 11.0f}) {
    VideoSession s = clocked_session();
    s.finished.push_back(line(1, 0, 40, 0));
    s.finished.push_back(line(2, 10, 12, dy));
    EXPECT_EQ(s.finalize().events.size(), dy < 10 ? 1u : 2u) << dy;
  }
}

// A fast meteor lasts a few frames: from 4 points on its track is a light when every point is a
// streak along its motion, by the rules of a short track; below 6 points nothing else is.
TEST(VideoFinalize, AFewStreaksAlongTheirMotionAreALight) {
  auto steps = [](std::vector<float> along) {
    std::vector<std::array<float, 4>> p;
    float x = 100;
    for (std::size_t i = 0; i < along.size(); ++i) p.push_back({40.0f * i, x += along[i], 200 + 0.6f * x, 80});
    return p;
  };
  const struct {
    const char* what;
    std::vector<std::array<float, 4>> points;
    std::size_t streaks;
    bool event;
  } cases[] = {
      {"4 streaks", steps({0, 40, 40, 40}), 4, true},
      {"4 points, 3 streaks", steps({0, 40, 40, 40}), 3, false},
      {"3 streaks", steps({0, 40, 40}), 3, false},
      {"5 streaks", steps({0, 40, 40, 40, 40}), 5, true},
      {"5 points, 4 streaks", steps({0, 40, 40, 40, 40}), 4, false},
      // (An uneven pace is a scatter too: 20 px steps keep it under 5 px here.)
      {"a step 0.6 times the longest", steps({0, 20, 12.1f, 20}), 4, true},
      {"a step under 0.6 times the longest", steps({0, 20, 11.9f, 20}), 4, false},
      {"a step back", steps({0, 40, -10, 40}), 4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(video::consistent_track(c.points, 25, c.streaks), c.event) << c.what;
  // Kept at its end from 4 points on only when all are its light's: streaks, or a round blob
  // on their line (a speck 10 px across it is not).
  video::Track t{steps({0, 40, 40, 40}), 1, 1, 0, 0};
  t.streaks = 0b1111;
  EXPECT_TRUE(video::kept_track(t));
  t.streaks = 0b1101;
  EXPECT_TRUE(video::kept_track(t));
  t.points[1][1] += 10.0f * 0.6f / 1.1662f, t.points[1][2] -= 10.0f / 1.1662f;
  EXPECT_FALSE(video::kept_track(t));
  t.streaks = 0b1111;
  EXPECT_TRUE(video::kept_track(t));
  // The streaks of an event are those of its core: a fast meteor whose track took two specks
  // after it is its four streaks.
  VideoSession s = clocked_session();
  video::Track m{steps({0, 40, 40, 40, 10, 60}), 1, 1, 0, 0};
  m.points[4][2] += 30, m.points[5][2] -= 25;
  m.streaks = 0b001111;
  s.finished.push_back(m);
  const auto r = s.finalize();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].n_points, 4u);
  EXPECT_EQ(r.events[0].cls, "meteore");
}

// A faint fast light shows as round pieces where the noise lifts it: a round blob is the
// light's when it lies in the segment the light drew in its frame, on the line of the track's
// streaks. Here 4 points 40 ms apart along (1, 0.6), 46.65 px a frame, streaks at 0, 2 and 3:
// point 1 may lie 0.65 of a frame's motion (30.3 px) along and 2 px + a tenth of its distance
// from the nearest streak (6.66 px) across.
TEST(VideoFinalize, ARoundBlobInTheSegmentOfItsLightIsTheLights) {
  const float ux = 1.0f / 1.1662f, uy = 0.6f / 1.1662f;
  auto track = [&](float step_x, float along, float across, std::uint64_t streaks) {
    video::Track t;
    for (int i = 0; i < 4; ++i) t.points.push_back({40.0f * i, 100 + step_x * i, 200 + 0.6f * step_x * i, 20});
    t.points[1][1] += along * ux - across * uy, t.points[1][2] += along * uy + across * ux;
    t.streaks = streaks;
    return t;
  };
  const struct {
    const char* what;
    video::Track t;
    bool round_is_light;
  } rows[] = {
      {"on its place", track(40, 0, 0, 0b1101), true},
      {"29.8 px ahead", track(40, 29.8f, 0, 0b1101), true},
      {"30.8 px ahead", track(40, 30.8f, 0, 0b1101), false},
      {"29.8 px behind", track(40, -29.8f, 0, 0b1101), true},
      {"30.8 px behind", track(40, -30.8f, 0, 0b1101), false},
      {"6.4 px across", track(40, 0, 6.4f, 0b1101), true},
      {"6.9 px across", track(40, 0, -6.9f, 0b1101), false},
      // A frame's motion of 6.4 px is a streak's least length or more; 5.2 px is not.
      {"6.4 px a frame", track(5.5f, 0, 0, 0b1101), true},
      {"5.2 px a frame", track(4.5f, 0, 0, 0b1101), false},
      {"one streak", track(40, 0, 0, 0b1000), false},
  };
  for (const auto& r : rows) {
    const std::uint64_t light = video::light_line_points(r.t);
    EXPECT_EQ((light >> 1) & 1u, r.round_is_light ? 1u : 0u) << r.what;
    EXPECT_EQ(light & r.t.streaks, r.t.streaks) << r.what;  // the streaks are always the light's
  }
  // A track of 4 whose round blob ran 11 px (in x) ahead: its steps lurch (51, 29, 40 px), but
  // from streak to streak it keeps its pace.
  std::vector<std::array<float, 4>> p = track(40, 11.0f / ux, 0, 0b1101).points;
  EXPECT_FALSE(video::consistent_track(p, 25, 4));
  EXPECT_TRUE(video::consistent_track(p, 25, 4, 0b0010));
  // A round blob is no licence to lurch between the streaks: a streak 20 px behind its place.
  p[2][1] -= 20.0f;
  p[2][2] -= 0.6f * 20.0f;
  EXPECT_FALSE(video::consistent_track(p, 25, 4, 0b0010));
}

// A faint streak's centroid slips along its line as its visible part changes: a track of
// streaks (half its points or more) gets kStreakAlongShare (0.15) of a frame's motion for each
// centroid's slip along its line; round specks chained by chance get none.
TEST(VideoConsistency, AStreaksCentroidMaySlipAlongItsLine) {
  // 6 points 40 ms and 40 px apart on (0.8, 0.6), every other one `slip` px ahead and the rest
  // as far behind: each inner point is 2 slip from its neighbours' line at their pace, and the
  // leeway is 0.15 x 40 x 2 = 12 px, the scatter at most 5 px beyond it.
  auto slipping = [](float slip) {
    std::vector<std::array<float, 4>> p;
    for (int i = 0; i < 6; ++i) {
      const float s = 40.0f * static_cast<float>(i) + (i % 2 ? slip : -slip);
      p.push_back({40.0f * static_cast<float>(i), 100 + 0.8f * s, 100 + 0.6f * s, 80});
    }
    return p;
  };
  const struct {
    const char* what;
    float slip;
    std::size_t streaks;
    bool event;
  } rows[] = {
      {"6 streaks slipping 8.4 px", 8.4f, 6, true},   {"6 streaks slipping 8.6 px", 8.6f, 6, false},
      {"3 streaks of 6 slipping 8.4 px", 8.4f, 3, true}, {"2 streaks of 6 slipping 8.4 px", 8.4f, 2, false},
      {"round points slipping 8.4 px", 8.4f, 0, false}, {"round points slipping 2.4 px", 2.4f, 0, true},
  };
  for (const auto& r : rows) EXPECT_EQ(video::consistent_track(slipping(r.slip), 25, r.streaks), r.event) << r.what;
  // Across the line a streak's centroid gets no leeway: 2.6 px either way is 5.2 px off.
  std::vector<std::array<float, 4>> across = slipping(0);
  for (std::size_t i = 0; i < across.size(); ++i) {
    const float o = i % 2 ? 2.6f : -2.6f;
    across[i][1] -= 0.6f * o, across[i][2] += 0.8f * o;
  }
  EXPECT_FALSE(video::consistent_track(across, 25, 6));
  EXPECT_NEAR(video::track_scatter(across, true), 5.2f, 0.01f);
}

// A faint track (median flux 60 or less) is held to a steady pace step by step: every step
// within 40 % + 1.5 px of the median step; a brighter one, or a fixed source, is not. A moving
// track of 20 points or more must hold a point in half the frames it spans.
TEST(VideoConsistency, AFaintTrackKeepsItsPaceAndAMovingOneIsSeenInHalfItsFrames) {
  auto track = [](float flux, std::vector<float> steps, float dy = 0) {
    std::vector<std::array<float, 4>> p{{0, 100, 100, flux}};
    for (float st : steps) p.push_back({p.back()[0] + 40, p.back()[1] + st, p.back()[2] + dy, flux});
    return p;
  };
  const struct {
    const char* what;
    std::vector<std::array<float, 4>> points;
    bool steady;
  } rows[] = {
      {"faint, steady 8 px steps", track(40, {8, 8, 8, 8, 8, 8}), true},
      {"faint, one step 4.7 px over", track(40, {8, 8, 8, 12.7f, 8, 8}), true},
      {"faint, one step 4.9 px over", track(40, {8, 8, 8, 12.9f, 8, 8}), false},
      {"flux 60 is faint", track(60, {8, 8, 8, 17, 8, 8}), false},
      {"flux 61 is not", track(61, {8, 8, 8, 17, 8, 8}), true},
      {"a fixed source", track(40, {3, -3, 5, -4, 2, 1}), true},
      // A lone point 6 px off (a speck taken where the light was not seen) is passed over, one
      // point in ten at most, when its neighbours keep the pace between them (4.7 px here).
      {"a lone stray in 10 points", track(40, {8, 8, 8, 14, 2, 8, 8, 8, 8}), true},
      {"a lone stray in 9 points", track(40, {8, 8, 8, 14, 2, 8, 8, 8}), false},
      {"a stray, its neighbours 4.5 px apart of the pace", track(40, {8, 8, 8, 14, 6.5f, 3.5f, 8, 8, 8}), true},
      {"a stray, its neighbours 5 px apart of the pace", track(40, {8, 8, 8, 14, 7, 3, 8, 8, 8}), false},
      {"two strays in 20 points", track(40, {8, 8, 8, 14, 2, 8, 8, 8, 8, 8, 8, 8, 14, 2, 8, 8, 8, 8, 8}), true},
      {"a lurch of 4.9 px in 12 points", track(40, {8, 8, 8, 12.9f, 8, 8, 8, 8, 8, 8, 8}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(video::faint_track_steady(r.points), r.steady) << r.what;
  // 20 points moving 5 px a frame: in 39 frames (0.51) an event, in 41 (0.49) none; a fixed
  // source blinking over 60 frames still is one.
  auto spread = [](std::size_t span, float step) {
    std::vector<std::array<float, 4>> p;
    for (std::size_t i = 0; i < 20; ++i) {
      const std::size_t f = i == 19 ? span - 1 : i * (span - 1) / 19;
      p.push_back({40.0f * static_cast<float>(f), 100 + step * static_cast<float>(f), 100, 500});
    }
    return p;
  };
  EXPECT_TRUE(video::consistent_track(spread(39, 5), 25));
  EXPECT_FALSE(video::consistent_track(spread(41, 5), 25));
  EXPECT_TRUE(video::consistent_track(spread(60, 0.1f), 25));
}

}  // namespace

// A short track's path is its chord's 1.3 times at most, past a lone speck taken where its
// light was not seen (off its neighbours' line by more than 5 px), one point in ten at most:
// 12 points moving 5 px a frame with one speck 15 px behind along the line are a light, with
// two specks side by side, or one in 9 points, they are not; a point 4 px behind is no speck
// and its path is within the bound anyway.
TEST(VideoConsistency, AShortTracksPathPassesOverALoneSpeck) {
  auto track = [](std::size_t n, std::vector<std::size_t> specks, float back) {
    std::vector<std::array<float, 4>> p;
    for (std::size_t i = 0; i < n; ++i) {
      const bool speck = std::find(specks.begin(), specks.end(), i) != specks.end();
      p.push_back({40.0f * static_cast<float>(i), 100 + 5.0f * static_cast<float>(i) - (speck ? back : 0.0f),
                   100 + (speck ? 3.0f : 0.0f), 500});
    }
    return p;
  };
  const struct {
    const char* what;
    std::vector<std::array<float, 4>> p;
    bool light;
  } rows[] = {
      {"no speck", track(12, {}, 0), true},
      {"a lone speck 15 px behind", track(12, {6}, 15), true},
      {"two specks side by side", track(12, {5, 6}, 15), false},
      {"a lone speck in 9 points", track(9, {4}, 15), false},
      {"a point 4 px behind", track(12, {6}, 4), true},
  };
  for (const auto& r : rows) EXPECT_EQ(video::consistent_track(r.p, 25), r.light) << r.what;
}

// The frames a slow light was seen in though no blob shows it: the looks at its place between
// the track's first and last points, all of them when their significances sum to 5 sqrt(k) or
// more, none otherwise; a look at either end or outside is not counted.
TEST(VideoConsistency, TheLooksAtASlowLightShowItTogether) {
  const struct {
    const char* what;
    std::vector<std::array<float, 2>> looks;
    std::size_t shown;
  } rows[] = {
      {"four at 2.55 (10.2 of 10)", {{100, 2.55f}, {200, 2.55f}, {300, 2.55f}, {400, 2.55f}}, 4},
      {"four at 2.45 (9.8 of 10)", {{100, 2.45f}, {200, 2.45f}, {300, 2.45f}, {400, 2.45f}}, 0},
      {"one at 5.1", {{100, 5.1f}}, 1},
      {"one at 4.9", {{100, 4.9f}}, 0},
      {"a plain one and three of noise", {{100, 9}, {200, 0.3f}, {300, -0.5f}, {400, 0.2f}}, 0},
      {"at the ends and outside", {{0, 9}, {1000, 9}, {1100, 9}}, 0},
      {"none", {}, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(video::frames_shown(r.looks, 0, 1000), r.shown) << r.what;
  // A short track moving 5 px a frame with a point in 10 of its 16 frames (0.63) is no light;
  // with its 2 missed frames that its looks show (12 of 16, 0.75) it is; looks that together
  // fall short of the bar (7.0 of 7.07) or lie outside it add nothing.
  std::vector<std::array<float, 4>> p;
  for (int f : {0, 1, 3, 4, 5, 7, 9, 11, 12, 15})
    p.push_back({40.0f * static_cast<float>(f), 100 + 5.0f * static_cast<float>(f), 100, 500});
  const std::vector<std::array<float, 2>> plain{{80, 3.6f}, {240, 3.6f}}, short_of{{80, 3.5f}, {240, 3.5f}},
      outside{{640, 9}, {680, 9}};
  EXPECT_FALSE(video::consistent_track(p, 25));
  EXPECT_TRUE(video::consistent_track(p, 25, 0, 0, plain));
  EXPECT_FALSE(video::consistent_track(p, 25, 0, 0, short_of));
  EXPECT_FALSE(video::consistent_track(p, 25, 0, 0, outside));
}

namespace {

// A run of n points from frame `from` (25 frames/s) along the line (100, 100) + s (0.8, 0.6),
// s = 5 px a frame, offset `off` px across it and `ahead` px along it, its light f(i).
std::vector<std::array<float, 4>> run(std::size_t from, std::size_t n, float off, float ahead, float (*f)(std::size_t)) {
  std::vector<std::array<float, 4>> p;
  for (std::size_t i = from; i < from + n; ++i) {
    const float s = 5.0f * static_cast<float>(i) + ahead;
    p.push_back({40.0f * static_cast<float>(i), 100 + 0.8f * s - 0.6f * off, 100 + 0.6f * s + 0.8f * off, f(i)});
  }
  return p;
}
float flaring(std::size_t i) { return 50.0f + 20.0f * static_cast<float>(i * i); }
float steady_light(std::size_t) { return 300.0f; }

}  // namespace

// A fireball that breaks up: its pieces meet in time, lie along one line and advance at one
// pace, and their light flares. Each bound on both sides.
TEST(VideoFinalize, ThePiecesOfOneLightAndTheirBounds) {
  // Pieces of frames 0-29 and 30-59: 295 px along the line, a tolerance of 29.5 px.
  const auto first = run(0, 30, 0, 0, flaring);
  const struct {
    const char* what;
    std::vector<std::array<float, 4>> b;
    bool one;
  } cases[] = {
      {"the next run", run(30, 30, 0, 0, flaring), true},
      {"overlapping in time", run(20, 40, 0, 0, flaring), true},
      {"the same blobs at the same times (a second track on the light)", run(0, 30, 0, 0, flaring), false},
      {"11 frames after its last", run(40, 20, 0, 0, flaring), true},
      {"12 frames after its last", run(41, 19, 0, 0, flaring), false},
      {"27 px beside the line", run(30, 30, 27, 0, flaring), true},
      {"at the same time on a line 30 px beside", run(0, 30, 30, 0, flaring), false},
      {"at the same time, 150 px ahead", run(0, 30, 0, 150, flaring), false},
  };
  for (const auto& c : cases) EXPECT_EQ(video::pieces_of_one_light(first, c.b, 25), c.one) << c.what;
  // Steady lights in a row on one line at one pace: a train of satellites.
  const auto steady_first = run(0, 30, 0, 0, steady_light);
  EXPECT_FALSE(video::pieces_of_one_light(steady_first, run(30, 30, 0, 0, steady_light), 25));
}

// The pieces together: one point per time, at the light-weighted centre, with the summed light;
// as events, one fireball, where a satellite train stays two.
TEST(VideoFinalize, AFireballThatBreaksUpIsOneEvent) {
  const auto a = run(0, 30, 0, 0, flaring), b = run(20, 40, 2, 0, flaring);
  const auto joined = video::join_pieces(a, b);
  ASSERT_EQ(joined.size(), 60u);
  EXPECT_EQ(joined[25][3], a[25][3] + b[5][3]);
  EXPECT_NEAR(joined[25][1], (a[25][1] + b[5][1]) / 2, 1e-3);
  for (const bool flares : {true, false}) {
    VideoSession s = clocked_session();
    s.fov_deg = 60;
    s.width = 640;
    Track t1, t2;
    t1.id = 1, t2.id = 2;
    t1.points = run(0, 30, 0, 0, flares ? flaring : steady_light);
    t2.points = run(30, 30, 0, 0, flares ? flaring : steady_light);
    s.finished = {t1, t2};
    const auto r = s.finalize();
    ASSERT_EQ(r.events.size(), flares ? 1u : 2u) << flares;
    if (flares) EXPECT_EQ(r.events[0].cls, "meteore");
  }
}

// A timelapse turns its stars: a track no faster than 3 times the field's drift is a star and
// no event; a satellite is one, and no meteor.
TEST(VideoFinalize, OnATimelapseTheTurningStarsAreNoEvents) {
  video::TimeScale scale;
  scale.judged = scale.accelerated = true;
  scale.field_deg_per_s = 0.1f;  // 2 px a second at 1280 px over 64 degrees
  scale.factor = scale.field_deg_per_s / video::kSiderealDegPerS;
  auto moving = [](float px_s) {
    return line_track(1, 100, 100, 100, px_s * 0.04f, 0, [](std::size_t) { return 100.0f; }).points;
  };
  EXPECT_TRUE(video::turning_star(moving(5.9f), scale, 1280, 64));
  EXPECT_FALSE(video::turning_star(moving(6.1f), scale, 1280, 64));
  video::TimeScale real_time;
  EXPECT_FALSE(video::turning_star(moving(1.0f), real_time, 1280, 64));

  VideoSession s = clocked_session();
  s.width = 1280;
  s.fov_deg = 64;
  s.drift = drift_of(200, 8, 40);  // 5 px a second: a timelapse
  s.finished = {line_track(1, 200, 100, 100, 0.3f, 0.1f, [](std::size_t) { return 100.0f; }),
                line_track(2, 100, 100, 300, 4.0f, 0.5f, [](std::size_t) { return 100.0f; })};
  const auto r = s.finalize();
  ASSERT_TRUE(r.time_scale.accelerated);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].id, 2u);
  EXPECT_NE(r.events[0].cls, "meteore");
}

// A faint satellite at 3 degrees a second (2.2 px a frame at 1280 px over 70 degrees) whose
// track broke into pieces of 1.6 s: each piece comes and goes inside the frame, as a faint
// meteor seen whole does, but the next one runs on its line at its pace, so neither was seen
// whole and neither is a meteore. A piece alone, or one that its neighbour does not continue
// (more than 3 s later, beside its line, ahead of its pace), stays a meteore.
TEST(VideoFinalize, AFaintSatelliteBrokenIntoPiecesIsNoMeteor) {
  const float step = 3.0f * 1280 / 70 / 25;  // px a frame
  auto piece = [&](std::uint32_t id, std::size_t from, float beside, float ahead) {
    Track t;
    t.id = id;
    for (std::size_t i = from; i < from + 40; ++i) {
      const float s = step * static_cast<float>(i) + ahead;
      t.points.push_back({40.0f * static_cast<float>(i), 200 + 0.8f * s - 0.6f * beside, 200 + 0.6f * s + 0.8f * beside,
                          i % 2 ? 30.0f : 50.0f});
    }
    return t;
  };
  const struct {
    const char* what;
    std::optional<Track> next;
    int meteors;
  } cases[] = {
      {"alone", std::nullopt, 1},
      {"continued 0.6 s later", piece(2, 105, 0, 0), 0},
      {"continued 2.9 s later", piece(2, 162, 0, 0), 0},
      {"3.1 s later", piece(2, 167, 0, 0), 2},
      // One line and one pace within a tenth of both pieces' length (206 px here).
      {"0.6 s later, 60 px beside its line", piece(2, 105, 60, 0), 2},
      {"0.6 s later, 200 px ahead of its pace", piece(2, 105, 0, 200), 2},
  };
  for (const auto& c : cases) {
    VideoSession s = cpu_session(1280, 720);
    s.fov_deg = 70;
    s.frames = 251;
    s.t_first_ms = 0;
    s.t_last_ms = 10000;
    s.finished = {piece(1, 50, 0, 0)};
    if (c.next) s.finished.push_back(*c.next);
    const auto r = s.finalize();
    ASSERT_EQ(r.events.size(), c.next ? 2u : 1u) << c.what;
    int meteors = 0;
    for (const auto& e : r.events) meteors += e.cls == "meteore";
    EXPECT_EQ(meteors, c.meteors) << c.what;
    if (c.meteors == 0)
      for (const auto& e : r.events) EXPECT_EQ(e.cls, "satellite") << c.what;
  }
}

}  // namespace finalize_test
