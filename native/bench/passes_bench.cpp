// Local passes and identification over a synthetic catalogue of 10,000 near-Earth sets (one in
// eight a 12-hour deep-space orbit), a few hours after their epoch.
//   BM_IdentifyOneSighting: one identification of a sighting on the parsed catalogue, one thread
//   (the catalogue carries its lanes from one identification to the next).
//   BM_IdentifyFirstOnCatalogue: the same, the catalogue's lanes made again for each one.
//   BM_IdentifyAged: successive sightings 10 s apart on the 14,710 sets nine months old below.
//   BM_ParseAndIdentify: the parse of the catalogue text plus that identification.
//   BM_LocalPasses24h: 24 hours of passes (2,882 samples per satellite) on the worker pool.
//   BM_LocalPasses24hAged: the same over 14,710 sets nine months after their epoch, one in ten
//   a resonant deep-space orbit (geostationary or 12-hour eccentric), as a real catalogue is.
//   BM_LocalPasses90k: 24 hours asked of 90,000 sets, the window the work bound keeps.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <string>

#include "support/tle_text.hpp"
#include "lib/tle_json.hpp"

namespace {

constexpr double kEpochMs = 1'221'955'923'104.0;  // 2008-09-20T12:12:03Z, the sets' epoch
constexpr double kSightingMs = kEpochMs + 3 * 3'600'000.0 + 417;
constexpr double kLat = 48.8, kLon = 2.35, kAz = 123.4, kEl = 35.6;

// Sets turned by their index around an ISS-like orbit; reshape(i, line 2) may change line 2
// (its check digit is written again).
template <class Reshape>
std::string catalogue_text(int sets, Reshape reshape) {
  std::string text;
  for (int i = 0; i < sets; ++i) {
    auto s = test_support::tle_set(test_support::padded_number(10000u + static_cast<unsigned>(i)),
                                   (i * 37) % 360 + 0.1234, (i * 53) % 360 + 0.5678);
    if (reshape(i, s.line2)) s.line2 = test_support::with_check_digit(s.line2.substr(0, 68));
    text += "SAT " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  return text;
}

std::string synthetic_text(int sets) {
  return catalogue_text(sets, [](int i, std::string& line2) {
    if (i % 8 != 7) return false;
    line2.replace(52, 11, " 2.00563200");
    return true;
  });
}

// Resonant deep-space sets among near-Earth ones: every tenth alternately geostationary (mean
// motion 1.0027 rev/day, e = 0.0002) or a 12-hour orbit of e = 0.7 at 63.4 degrees.
std::string aged_text(int sets) {
  return catalogue_text(sets, [](int i, std::string& line2) {
    if (i % 10 != 9) return false;
    const bool geo = i % 20 == 9;
    line2.replace(8, 8, geo ? "  0.0500" : " 63.4000");
    line2.replace(26, 7, geo ? "0002000" : "7000000");
    line2.replace(52, 11, geo ? " 1.00270000" : " 2.00600000");
    return true;
  });
}

const std::string& text() {
  static const std::string t = synthetic_text(10000);
  return t;
}

const tle::TleCatalogue& parsed() {
  static const tle::TleCatalogue c = *tle::parse_tle_text(text(), "cache", kEpochMs);
  return c;
}

tle::Context clock_at(double ms) {
  tle::Context ctx;
  ctx.now_unix_ms = [ms] { return std::int64_t(ms); };
  return ctx;
}

void BM_IdentifyOneSighting(benchmark::State& state) {
  const auto& cat = parsed();
  const auto ctx = clock_at(kSightingMs);
  std::size_t matches = 0;
  for (auto _ : state) {
    auto rec = lib::identification_json(tle::local_identify(cat, kLat, kLon, kSightingMs, kAz, kEl, 6.0, ctx));
    matches = rec["matches"].size();
    benchmark::DoNotOptimize(rec);
  }
  state.counters["satellites"] = double(cat.satellites.size());
  state.counters["matches"] = double(matches);
}
BENCHMARK(BM_IdentifyOneSighting)->Unit(benchmark::kMillisecond);

void BM_IdentifyFirstOnCatalogue(benchmark::State& state) {
  tle::TleCatalogue cat = parsed();
  const auto ctx = clock_at(kSightingMs);
  for (auto _ : state) {
    cat.identify_carry = std::make_shared<tle::IdentifyCarry>();
    auto rec = lib::identification_json(tle::local_identify(cat, kLat, kLon, kSightingMs, kAz, kEl, 6.0, ctx));
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_IdentifyFirstOnCatalogue)->Unit(benchmark::kMillisecond);

void BM_ParseAndIdentify(benchmark::State& state) {
  const auto ctx = clock_at(kSightingMs);
  for (auto _ : state) {
    auto cat = tle::parse_tle_text(text(), "cache", kEpochMs);
    auto rec = lib::identification_json(tle::local_identify(*cat, kLat, kLon, kSightingMs, kAz, kEl, 6.0, ctx));
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_ParseAndIdentify)->Unit(benchmark::kMillisecond);

// 24 hours of passes of `cat` at `now_ms` on range(0) worker threads.
void run_passes(benchmark::State& state, const tle::TleCatalogue& cat, double now_ms) {
  const auto ctx = clock_at(now_ms);
  tbb::task_arena arena(int(state.range(0)));
  std::size_t passes = 0;
  for (auto _ : state) {
    arena.execute([&] {
      auto rec = lib::passes_json(tle::local_passes(cat, kLat, kLon, 24, ctx));
      passes = rec["passes"].size();
      benchmark::DoNotOptimize(rec);
    });
  }
  const std::uint32_t hours = tle::pass_window_hours(24, cat.satellites.size());
  const double props = double(cat.satellites.size()) * double(tle::pass_sample_count(hours));
  state.counters["propagations"] = props;
  state.counters["passes"] = double(passes);
  state.counters["hours"] = double(hours);
  state.SetItemsProcessed(state.iterations() * std::int64_t(props));
}

void BM_LocalPasses24h(benchmark::State& state) { run_passes(state, parsed(), kEpochMs + 3'600'000.0); }
BENCHMARK(BM_LocalPasses24h)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalPasses24hAged(benchmark::State& state) {
  static const tle::TleCatalogue cat = *tle::parse_tle_text(aged_text(14710), "cache", kEpochMs);
  run_passes(state, cat, kEpochMs + 270 * 86'400'000.0);
}
BENCHMARK(BM_LocalPasses24hAged)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// 24 hours asked of 90,000 sets (an imported catalogue): the work bound keeps what 10,000 sets
// over 24 hours would take, here a window of 2 hours.
void BM_LocalPasses90k(benchmark::State& state) {
  static const tle::TleCatalogue cat = *tle::parse_tle_text(synthetic_text(90000), "cache", kEpochMs);
  run_passes(state, cat, kEpochMs + 3'600'000.0);
}
BENCHMARK(BM_LocalPasses90k)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_IdentifyAged(benchmark::State& state) {
  static const tle::TleCatalogue cat = *tle::parse_tle_text(aged_text(14710), "cache", kEpochMs);
  double t = kEpochMs + 270 * 86'400'000.0;
  const auto ctx = clock_at(t);
  for (auto _ : state) {
    auto rec = lib::identification_json(tle::local_identify(cat, kLat, kLon, t, kAz, kEl, 6.0, ctx));
    benchmark::DoNotOptimize(rec);
    t += 10'000.0;
  }
  state.counters["satellites"] = double(cat.satellites.size());
}
BENCHMARK(BM_IdentifyAged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
