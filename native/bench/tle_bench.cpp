// Element-set catalogue speed: parse and initialise a synthetic text of 10,000 three-line sets
// (one in eight a 12-hour deep-space orbit) on one core, as every caller of the catalogue does
// for each load. Items are element sets.
#include <benchmark/benchmark.h>

#include <string>

#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

std::string synthetic_text(int sets) {
  std::string text;
  text.reserve(static_cast<std::size_t>(sets) * 170);
  for (int i = 0; i < sets; ++i) {
    auto s = test_support::tle_set(test_support::padded_number(10000u + static_cast<unsigned>(i)),
                                   (i * 37) % 360 + 0.1234, (i * 53) % 360 + 0.5678);
    if (i % 8 == 7) {
      s.line2.replace(52, 11, " 2.00563200");  // a navigation-satellite period: deep space
      s.line2 = test_support::with_check_digit(s.line2.substr(0, 68));
    }
    text += "SAT " + std::to_string(i) + "\r\n" + s.line1 + "\r\n" + s.line2 + "\r\n";
  }
  return text;
}

void BM_ParseAndInitialise(benchmark::State& state) {
  const int sets = static_cast<int>(state.range(0));
  const std::string text = synthetic_text(sets);
  std::size_t n = 0;
  for (auto _ : state) {
    auto cat = tle::parse_tle_text(text, "cache", 0);
    if (!cat) {
      state.SkipWithError(cat.error().c_str());
      return;
    }
    n = cat->satellites.size();
    benchmark::DoNotOptimize(cat->satellites.data());
  }
  state.counters["satellites"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * sets);
}
BENCHMARK(BM_ParseAndInitialise)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
