// Video session speed on synthetic 1920 x 1080 star fields: the change detection of one frame
// (CPU twin over the worker pool) and the stacking step of one frame (alignment stars, matching,
// warp), with 2 workers and with every core. Items are frames (frames/s). The counter cpu_ms is
// the CPU time of every thread of the process per frame: on a busy machine cpu_ms / workers
// estimates the time per frame of an idle one.
// The classification of one finished track (one core, flux signature included) on its worst
// cases: the blink search at its bound (4096 bins, lags 204 to 2048 at 683 frames/s), the flux
// signature at its bound (4096 samples, 1250 lags), and an ordinary 300-point track.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "lib/video_json.hpp"
#include "support/video_clip.hpp"
#include "video/video.hpp"

namespace {

using bench::workers;
using bench::process_cpu_ms;

// 600 Gaussian stars on a noisy sky of about 18 grey levels, seen through the camera turned by
// `turn` radians about the centre and shifted by (dx, dy) pixels.
std::vector<std::uint8_t> star_field(std::size_t w, std::size_t h, double turn, double dx, double dy,
                                     std::uint32_t noise_seed) {
  std::vector<float> f(w * h);
  std::uint32_t s = noise_seed * 2654435761u + 1;
  for (auto& v : f) {
    s = s * 1664525u + 1013904223u;
    v = 18.0f + 4.0f * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  std::uint32_t r = 4242;
  auto rnd = [&] {
    r = r * 1664525u + 1013904223u;
    return static_cast<double>(r >> 8) / 16777216.0;
  };
  const double c = std::cos(turn), sn = std::sin(turn), cx = w / 2.0, cy = h / 2.0;
  for (int i = 0; i < 600; ++i) {
    const double x0 = rnd() * w, y0 = rnd() * h, peak = 30 + 200 * rnd() * rnd();
    const double x = cx + c * (x0 - cx) - sn * (y0 - cy) + dx, y = cy + sn * (x0 - cx) + c * (y0 - cy) + dy;
    for (int yy = int(y) - 4; yy <= int(y) + 4; ++yy)
      for (int xx = int(x) - 4; xx <= int(x) + 4; ++xx) {
        if (xx < 0 || yy < 0 || xx >= int(w) || yy >= int(h)) continue;
        const double d2 = (xx - x) * (xx - x) + (yy - y) * (yy - y);
        f[yy * w + xx] += static_cast<float>(peak * std::exp(-0.5 * d2 / 1.6));
      }
  }
  std::vector<std::uint8_t> out(w * h);
  for (std::size_t i = 0; i < f.size(); ++i) out[i] = static_cast<std::uint8_t>(std::clamp(f[i], 0.0f, 255.0f));
  return out;
}

// Eight frames of a slowly drifting, slightly shaking camera.
const std::vector<std::vector<std::uint8_t>>& frames(std::size_t w, std::size_t h) {
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<std::vector<std::uint8_t>>> cache;
  auto& v = cache[{w, h}];
  if (v.empty())
    for (int k = 0; k < 8; ++k)
      v.push_back(star_field(w, h, 0.0004 * k, 0.6 * k, -0.4 * k + (k % 2), static_cast<std::uint32_t>(k)));
  return v;
}

void BM_ChangeDetection(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const auto& fs = frames(w, h);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(2)));
  auto s = video::VideoSession::create(w, h, std::nullopt, true);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  std::size_t k = 0;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    const auto& f = fs[k++ % fs.size()];
    (void)s->seed_first_frame(f, 0.0f);
    (void)s->detect_change(f);
    ++s->frames;
    benchmark::DoNotOptimize(s->excess.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangeDetection)
    ->ArgNames({"w", "h", "workers"})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StackStep(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const auto& fs = frames(w, h);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(2)));
  auto s = video::VideoSession::create(w, h, std::nullopt, true);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  s->enable_stack();
  s->stack_frame(fs[0]);  // the reference
  if (s->stack->n_used != 1) {
    state.SkipWithError("the synthetic field gave no reference frame");
    return;
  }
  std::size_t k = 1;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    s->stack_frame(fs[k++ % fs.size()]);
    benchmark::DoNotOptimize(s->stack->sum.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
  state.counters["used"] = s->stack->n_used;
  state.counters["skipped"] = s->stack->n_skipped;
}
BENCHMARK(BM_StackStep)
    ->ArgNames({"w", "h", "workers"})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A blinking light (on/off, 1.5 Hz) drifting along x: n points at fps frames/s.
video::Track blinking_track(std::size_t n, float fps) {
  video::Track t;
  t.id = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const float ts = static_cast<float>(i) / fps;
    const bool on = std::fmod(ts * 1.5f, 1.0f) < 0.5f;
    t.points.push_back({ts * 1000.0f, 10.0f + 0.05f * static_cast<float>(i), 200.0f, on ? 120.0f : 30.0f});
  }
  return t;
}

void BM_ClassifyTrack(benchmark::State& state) {
  // 0: blink search at its bound; 1: flux signature at its bound; 2: 300 points at 30 frames/s.
  const struct {
    std::size_t n;
    float fps;
  } cases[] = {{4100, 683.0f}, {4100, 50.0f}, {300, 30.0f}};
  const auto& c = cases[state.range(0)];
  const video::Track t = blinking_track(c.n, c.fps);
  const float d = (t.points.back()[0] - t.points.front()[0]) / 1000.0f;
  const auto bins = video::frame_clock_bins(t.points, d, c.fps);
  const auto [lmin, lmax] = video::blink_lag_range(c.fps, bins.size());
  for (auto _ : state) {
    auto e = video::classify_track(t, 1920, 65.0f, c.fps);
    benchmark::DoNotOptimize(e.blink.strength);
  }
  state.counters["bins"] = static_cast<double>(bins.size());
  state.counters["lags"] = static_cast<double>(lmax >= lmin ? lmax - lmin + 1 : 0);
  const double dt = std::max(1.0 / c.fps, 0.02);  // the signature's step for evenly spaced frames
  state.counters["samples"] = std::min(std::floor(d / dt) + 1, 4096.0);
  state.counters["acf_lags"] = std::min(std::floor(25.0 / dt), std::floor(state.counters["samples"] / 2));
}
BENCHMARK(BM_ClassifyTrack)->ArgName("case")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Whole frames through push_frame on the clip generator's busy scene (300 stars, noise, three
// moving objects), the session past frame 60 (warm-up, shadow calibration, stack reference)
// before timing. 48 frames are rendered once per size and cycled.
const std::vector<std::vector<std::uint8_t>>& scene(std::size_t w, std::size_t h) {
  static std::map<std::pair<std::size_t, std::size_t>, std::vector<std::vector<std::uint8_t>>> cache;
  auto& v = cache[{w, h}];
  if (v.empty()) {
    test_support::ClipRng rng(11);
    const auto stars = test_support::star_field(w, h, 300, rng);
    for (std::size_t i = 0; i < 48; ++i) v.push_back(test_support::scene_frame(w, h, 45 + i, stars, rng));
  }
  return v;
}

// Times push_frame over the cycled frames, the session already past its warm-up at frame k and
// time t (ms), with the process CPU time per frame as a counter.
void time_pushes(benchmark::State& state, video::VideoSession& s, const std::vector<std::vector<std::uint8_t>>& fs,
                 std::size_t k, float t, float step_ms) {
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    auto r = s.push_frame(fs[k++ % fs.size()], t);
    t += step_ms;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}

void BM_VideoPushFrame(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const bool stack = state.range(2) != 0;
  const auto& fs = scene(w, h);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(3)));
  auto s = video::VideoSession::create(w, h, std::nullopt, true);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  if (stack) s->enable_stack();
  std::size_t k = 0;
  float t = 0;
  for (; k < 61; ++k, t += 40) (void)s->push_frame(fs[k % fs.size()], t);
  if (stack && s->stack->n_used == 0) {
    state.SkipWithError("the scene gave no stack reference");
    return;
  }
  time_pushes(state, *s, fs, k, t, 40);
  if (stack) state.counters["used"] = s->stack->n_used, state.counters["skipped"] = s->stack->n_skipped;
}
BENCHMARK(BM_VideoPushFrame)
    ->ArgNames({"w", "h", "stack", "workers"})
    ->Args({1920, 1080, 0, 2})
    ->Args({1920, 1080, 1, 2})
    ->Args({1280, 720, 0, 2})
    ->Args({1280, 720, 1, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole frames of a sparkling sky through push_frame, where following the tracks costs most: a
// detection camera's 800 x 450 frames, 94 specks of 0.9 px at random places in each (one per
// 3,840 px) over noise, 48 frames rendered once and cycled, the session past frame 60.
void BM_VideoPushFrameSparkling(benchmark::State& state) {
  constexpr std::size_t w = 800, h = 450;
  static const std::vector<std::vector<std::uint8_t>> fs = [] {
    std::vector<std::vector<std::uint8_t>> v;
    test_support::ClipRng rng(11), where(12);
    for (std::size_t i = 0; i < 48; ++i) {
      std::vector<test_support::Spot> spots;
      for (int k = 0; k < 94; ++k) spots.push_back({8 + where.uniform() * (w - 16.0), 8 + where.uniform() * (h - 16.0), 70, 0.9});
      v.push_back(test_support::render_frame(w, h, 20, 2, spots, rng));
    }
    return v;
  }();
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(0)));
  auto s = video::VideoSession::create(w, h, 100.0f, true);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  std::size_t k = 0;
  float t = 0;
  for (; k < 61; ++k, t += 66.7f) (void)s->push_frame(fs[k % fs.size()], t);
  time_pushes(state, *s, fs, k, t, 66.7f);
  state.counters["tracks"] = static_cast<double>(s->active.size());
}
BENCHMARK(BM_VideoPushFrameSparkling)->ArgName("workers")->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The report of a long session: the aircraft clip (315 frames, a 250-point blinking track)
// pushed 4 times over at 320 x 240, then finalize and its reply (repeatable: it only retires
// open tracks).
void BM_VideoFinalize(benchmark::State& state) {
  const auto clip = test_support::make_clip("aircraft");
  auto s = video::VideoSession::create(clip.width, clip.height, std::nullopt, true);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  float t = 0;
  for (int round = 0; round < 4; ++round)
    for (const auto& f : clip.frames) (void)s->push_frame(f.pixels, t), t += 40;
  for (auto _ : state) {
    auto r = lib::video_report_json(s->finalize());
    benchmark::DoNotOptimize(r);
  }
  state.counters["events"] = static_cast<double>(s->finished.size());
  state.counters["frames"] = s->frames;
}
BENCHMARK(BM_VideoFinalize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
