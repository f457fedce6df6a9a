// Cost of one synchronous command through the dispatcher and the reply serialisation.
#include <benchmark/benchmark.h>

#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/reply.hpp"

static void BM_RadiantStatus(benchmark::State& st) {
  for (auto _ : st) {
    auto j = lib::radiant_status(1723420800000.0, 45, 5);
    benchmark::DoNotOptimize(lib::to_json_text(j));
  }
}
BENCHMARK(BM_RadiantStatus);

BENCHMARK_MAIN();
