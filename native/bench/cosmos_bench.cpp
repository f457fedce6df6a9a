// Galaxy simulation on the CPU device, with 2 workers and with every core: frames of the preset's
// default steps (rotation curve and packing included) for flyby at 300 000 particles (the page's
// default count), spiral at 1 000 000 and the cluster at 8192 (steps/s, pairs/s), and the
// preset load of 1 200 000 particles. The counter cpu_ms is the CPU time of every thread of the
// process per iteration: on a busy machine cpu_ms / workers estimates an idle machine's time.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <time.h>

#include <algorithm>
#include <thread>

#include "bench_support.hpp"
#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"

namespace {

using bench::workers;
using bench::process_cpu_ms;

const char* const kPresets[] = {"flyby", "spiral", "cluster"};

// range(0): preset index, range(1): particles, range(2): workers (0: all).
void BM_Frame(benchmark::State& state) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(2)));
  auto sim = cosmos::create_context_on(cosmos::make_cpu_device());
  auto info = cosmos::init_preset(*sim, kPresets[state.range(0)], static_cast<std::uint64_t>(state.range(1)));
  if (!info) {
    state.SkipWithError(info.error().c_str());
    return;
  }
  std::uint64_t steps = 0;
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    const float t0 = sim->time;
    auto f = cosmos::step_and_pack(*sim, info->steps_default, info->dt_default);
    if (!f) {
      state.SkipWithError(f.error().c_str());
      return;
    }
    steps += static_cast<std::uint64_t>((sim->time - t0) / info->dt_default + 0.5f);
    benchmark::DoNotOptimize(f->data());
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["n"] = static_cast<double>(info->n);
  if (info->mode == "selfgravity")
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(steps) * static_cast<double>(info->n * info->n),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Frame)
    ->ArgNames({"preset", "n", "workers"})
    ->Args({0, 300000, 2})
    ->Args({0, 300000, 0})
    ->Args({1, 1000000, 2})
    ->Args({1, 1000000, 0})
    ->Args({2, 8192, 2})
    ->Args({2, 8192, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Init(benchmark::State& state) {
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(1)));
  auto sim = cosmos::create_context_on(cosmos::make_cpu_device());
  const double cpu0 = process_cpu_ms();
  for (auto _ : state) {
    auto info = cosmos::init_preset(*sim, "collision", static_cast<std::uint64_t>(state.range(0)));
    if (!info) {
      state.SkipWithError(info.error().c_str());
      return;
    }
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Init)->ArgNames({"n", "workers"})->Args({1200000, 2})->Args({1200000, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
