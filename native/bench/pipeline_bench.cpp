// Detection pipeline speed: CPU stages on the 3200 x 2100 demo sky, a 50 Mpx and a 130 Mpx
// frame with 2 workers and with every core; the demo generator; the whole analysis
// (stages, extraction, report and PNG previews) on the demo sky. Items are pixels (Mpx/s).
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <map>
#include <thread>

#include "pipeline/pipeline.hpp"

namespace {

const std::vector<float>& frame(std::uint64_t w, std::uint64_t h) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<float>> cache;
  auto& f = cache[{w, h}];
  if (f.empty()) f = pipeline::generate_demo_sky(w, h, "satellite");
  return f;
}

std::size_t workers(std::int64_t arg) {
  return arg > 0 ? static_cast<std::size_t>(arg) : std::max(1u, std::thread::hardware_concurrency());
}

void BM_CpuStages(benchmark::State& state) {
  const auto w = static_cast<std::uint64_t>(state.range(0)), h = static_cast<std::uint64_t>(state.range(1));
  const auto& f = frame(w, h);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(2)));
  const auto pv = pipeline::preview_size(w, h);
  const pipeline::AnalysisParams p;
  for (auto _ : state) {
    auto out = pipeline::run_cpu_stages(f, w, h, p, pv.width, pv.height);
    benchmark::DoNotOptimize(out.max_snr);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w * h));
  state.counters["workers"] = static_cast<double>(workers(state.range(2)));
}
BENCHMARK(BM_CpuStages)
    ->Args({3200, 2100, 2})
    ->Args({3200, 2100, 0})
    ->Args({10000, 5000, 2})
    ->Args({10000, 5000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CpuStages)->Args({13000, 10000, 0})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DemoSky(benchmark::State& state) {
  for (auto _ : state) {
    auto f = pipeline::generate_demo_sky(3200, 2100, "candidat");
    benchmark::DoNotOptimize(f.data());
  }
  state.SetItemsProcessed(state.iterations() * 3200 * 2100);
}
BENCHMARK(BM_DemoSky)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeFrame(benchmark::State& state) {
  const auto& f = frame(3200, 2100);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(0)));
  pipeline::AnalysisParams p;
  p.force_cpu = true;
  for (auto _ : state) {
    auto r = pipeline::analyze_frame(f, 3200, 2100, "bench", nullptr, p);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetItemsProcessed(state.iterations() * 3200 * 2100);
}
BENCHMARK(BM_AnalyzeFrame)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
