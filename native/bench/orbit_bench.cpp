// Trajectory commands on the largest inputs the page sends, on one core: an orbit fit of a
// 5000-point track, a triangulation of two 5000-point tracks, and the slowest dark flight
// (every mass runs the full hour: 60 km, thrown upwards at 8 km/s).
#include <benchmark/benchmark.h>

#include <cmath>

#include "lib/orbit_json.hpp"

namespace {

std::vector<orbit::SkyPoint> long_track() {
  std::vector<orbit::SkyPoint> t;
  for (int i = 0; i < 5000; ++i) t.push_back({40 + 0.01 * i, 20 + 0.004 * i, 1.7e12 + 10.0 * i});
  return t;
}

std::vector<orbit::Bearing> bearings(double az0) {
  std::vector<orbit::Bearing> t;
  for (int i = 0; i < 5000; ++i) t.push_back({az0 + 0.002 * i, 40 - 0.003 * i, 1.7e12 + 2.0 * i});
  return t;
}

void BM_OrbitFit5000(benchmark::State& st) {
  const auto track = long_track();
  for (auto _ : st) benchmark::DoNotOptimize(lib::orbit_fit_json(orbit::orbit_fit(track, 45, 5)));
}
BENCHMARK(BM_OrbitFit5000)->Unit(benchmark::kMillisecond);

void BM_Triangulate5000(benchmark::State& st) {
  const auto a = bearings(60), b = bearings(300);
  for (auto _ : st) benchmark::DoNotOptimize(lib::triangulation_json(orbit::triangulate_tracks(a, 45, 5, b, 45, 6, 2.5)));
}
BENCHMARK(BM_Triangulate5000)->Unit(benchmark::kMillisecond);

void BM_DarkFlightSlowest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(lib::strewn_field_json(orbit::dark_flight(45, 5, 60, {0, 0, 8000}, {})));
}
BENCHMARK(BM_DarkFlightSlowest)->Unit(benchmark::kMillisecond);

void BM_DarkFlightReference(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(lib::strewn_field_json(orbit::dark_flight(45, 5, 25, {3000, 0, -2000}, {})));
}
BENCHMARK(BM_DarkFlightReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
