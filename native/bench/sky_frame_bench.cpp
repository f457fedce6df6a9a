// Reading the arguments of analyze_sky_frame for a 3200 x 2100 frame sent as JSON numbers (the
// singles of the demo sky written as a page writes them, about 134 MB of text): the JSON reader
// building a tree and the list reader after it, against the scan of read_json_payload.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

#include "lib/args.hpp"
#include "pipeline/pipeline.hpp"

namespace {

const std::string& request_text() {
  static const std::string text = [] {
    const std::vector<float> sky = pipeline::generate_demo_sky(3200, 2100, "satellite");
    std::string t = "{\"frame\":[";
    t.reserve(sky.size() * 21);
    char buf[64];
    for (std::size_t i = 0; i < sky.size(); ++i) {
      if (i) t += ',';
      t.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<double>(sky[i])).ptr);
    }
    t += "],\"width\":3200,\"height\":2100,\"threshold\":5}";
    return t;
  }();
  return text;
}

void BM_SkyFrameArgs_JsonTree(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    lib::Invocation inv;
    inv.command = "analyze_sky_frame";
    inv.payload.args = lib::json::parse(text, nullptr, false);
    lib::Args a(inv);
    const std::vector<float> frame = a.list<float>("frame", lib::read_f32);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request_text().size()));
}
BENCHMARK(BM_SkyFrameArgs_JsonTree)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkyFrameArgs_Scan(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    lib::Invocation inv;
    inv.command = "analyze_sky_frame";
    if (!lib::read_json_payload(inv.command, text, inv.payload)) state.SkipWithError("not read");
    lib::Args a(inv);
    const std::span<const float> frame = a.f32_list("frame");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request_text().size()));
}
BENCHMARK(BM_SkyFrameArgs_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
