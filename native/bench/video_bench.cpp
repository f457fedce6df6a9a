// Video session speed on synthetic 1920 x 1080 star fields: the change detection of one frame
// (CPU twin over the worker pool) and the stacking step of one frame (alignment stars, matching,
// warp), with 2 workers and with every core. Items are frames (frames/s). The counter cpu_ms is
// the CPU time of every thread of the process per frame: on a busy machine cpu_ms / workers
// estimates the time per frame of an idle one.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "video/video.hpp"

namespace {

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::size_t workers(std::int64_t arg) {
  return arg > 0 ? static_cast<std::size_t>(arg) : std::max(1u, std::thread::hardware_concurrency());
}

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

}  // namespace

BENCHMARK_MAIN();
