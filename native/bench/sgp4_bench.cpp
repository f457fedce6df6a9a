// SGP4 throughput on one thread: 1,000 near-Earth satellites over 1,440 minutes, one at a time
// and through the lane batch (items = propagations); deep-space sets one by one; and
// initialisations per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sgp4/sgp4.hpp"

namespace sgp4 = sgp4;

namespace {

// Element sets of our own making: near-Earth (periods under 225 min) or deep space.
std::vector<sgp4::ElementSet> make_sets(std::size_t n, bool deep, unsigned seed) {
  std::mt19937_64 rng(seed);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::vector<sgp4::ElementSet> sets;
  for (std::size_t i = 0; i < n; ++i) {
    sgp4::ElementSet s;
    s.catalogue_number = 10000 + i;
    s.epoch = sgp4::epoch_from_tle(24, 100 + static_cast<int>(i % 200), u(0.0, 1.0));
    s.bstar = u(1e-5, 8e-4);
    s.inclination_deg = u(0.0, 110.0);
    s.raan_deg = u(0.0, 360.0);
    s.arg_perigee_deg = u(0.0, 360.0);
    s.mean_anomaly_deg = u(0.0, 360.0);
    if (deep) {
      const int kind = static_cast<int>(i % 3);
      s.mean_motion = kind == 0 ? u(0.99, 1.01) : kind == 1 ? u(1.98, 2.02) : u(2.2, 5.0);
      s.eccentricity = kind == 0 ? u(0.0001, 0.01) : kind == 1 ? u(0.6, 0.74) : u(0.01, 0.7);
    } else {
      s.mean_motion = u(11.5, 16.0);
      s.eccentricity = u(0.0001, 0.05);
    }
    sets.push_back(s);
  }
  return sets;
}

std::vector<sgp4::Constants> init_all(const std::vector<sgp4::ElementSet>& sets) {
  std::vector<sgp4::Constants> out;
  for (const auto& s : sets) {
    const auto c = sgp4::initialise(s);
    if (c.ok()) out.push_back(c.value);
  }
  return out;
}

constexpr int kMinutes = 1440;

void BM_Sgp4Scalar(benchmark::State& state) {
  const auto sats = init_all(make_sets(1000, false, 1));
  for (auto _ : state) {
    double sum = 0;
    for (int m = 0; m < kMinutes; ++m)
      for (const auto& c : sats) sum += sgp4::propagate(c, m).value.r[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMinutes * static_cast<std::int64_t>(sats.size()));
}
BENCHMARK(BM_Sgp4Scalar)->Unit(benchmark::kMillisecond);

void BM_Sgp4Batch(benchmark::State& state) {
  const auto sats = init_all(make_sets(1000, false, 1));
  const sgp4::Batch batch = sgp4::make_batch(sats);
  std::vector<double> minutes(sats.size());
  sgp4::States out;
  for (auto _ : state) {
    double sum = 0;
    for (int m = 0; m < kMinutes; ++m) {
      std::fill(minutes.begin(), minutes.end(), static_cast<double>(m));
      sgp4::propagate_batch(batch, minutes, out);
      sum += out.x[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMinutes * static_cast<std::int64_t>(sats.size()));
}
BENCHMARK(BM_Sgp4Batch)->Unit(benchmark::kMillisecond);

// One satellite at every minute of the day, for each of the 1,000.
void BM_Sgp4BatchTimes(benchmark::State& state) {
  const auto sats = init_all(make_sets(1000, false, 1));
  std::vector<double> minutes(kMinutes);
  for (int m = 0; m < kMinutes; ++m) minutes[m] = m;
  sgp4::States out;
  for (auto _ : state) {
    double sum = 0;
    for (const auto& c : sats) {
      sgp4::propagate_times(c, minutes, out);
      sum += out.x[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMinutes * static_cast<std::int64_t>(sats.size()));
}
BENCHMARK(BM_Sgp4BatchTimes)->Unit(benchmark::kMillisecond);

// 100 deep-space sets (24 h, 12 h resonant and other high orbits) over the same day.
void BM_Sgp4DeepSpace(benchmark::State& state) {
  const auto sats = init_all(make_sets(100, true, 2));
  for (auto _ : state) {
    double sum = 0;
    for (int m = 0; m < kMinutes; ++m)
      for (const auto& c : sats) sum += sgp4::propagate(c, m).value.r[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMinutes * static_cast<std::int64_t>(sats.size()));
}
BENCHMARK(BM_Sgp4DeepSpace)->Unit(benchmark::kMillisecond);

// The same 100 deep-space sets over a day that starts range(0) days after their epochs, the
// minutes in order: each call from the epoch (range(1) = 0, the plain propagation) or going on
// with the carried resonance integration (range(1) = 1).
void BM_Sgp4DeepSpaceAged(benchmark::State& state) {
  const auto sats = init_all(make_sets(100, true, 2));
  const double start = static_cast<double>(state.range(0)) * 1440.0;
  const bool carried = state.range(1) != 0;
  std::vector<sgp4::Resonance> carry(sats.size());
  for (auto _ : state) {
    double sum = 0;
    std::fill(carry.begin(), carry.end(), sgp4::Resonance{});
    for (std::size_t i = 0; i < sats.size(); ++i)
      for (int m = 0; m < kMinutes; ++m) {
        const double t = start + m;
        sum += (carried ? sgp4::propagate(sats[i], t, carry[i]) : sgp4::propagate(sats[i], t)).value.r[0];
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMinutes * static_cast<std::int64_t>(sats.size()));
  state.SetLabel(carried ? "carried" : "from the epoch");
}
BENCHMARK(BM_Sgp4DeepSpaceAged)
    ->ArgsProduct({{1, 30, 270, 3650}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2);

void BM_Sgp4Initialise(benchmark::State& state) {
  const auto near = make_sets(1000, false, 1);
  const auto deep = make_sets(100, true, 2);
  const auto& sets = state.range(0) ? deep : near;
  for (auto _ : state)
    for (const auto& s : sets) benchmark::DoNotOptimize(sgp4::initialise(s).code);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sets.size()));
  state.SetLabel(state.range(0) ? "deep space" : "near Earth");
}
BENCHMARK(BM_Sgp4Initialise)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
