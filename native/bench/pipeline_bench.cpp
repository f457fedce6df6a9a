// Detection pipeline speed. The whole analysis (`pipeline::analyze_frame`: stages, extraction,
// PNG previews and crops, then the report as lib writes it) on the 3200 x 2100 demo sky, a 24-megapixel
// (6000 x 4000) and a 130-megapixel (13000 x 10000) frame, with every core and with 2 workers;
// the CPU stages alone (also on a 50-megapixel frame); the demo generator. Items are pixels (Mpx/s).
//
// After the runs a summary gives the medians beside SEP's background + extraction on the same
// frames, when /usr/bin/python3 has `sep` (Debian python3-sep; skipped otherwise), and the peak
// resident memory of one process that generates and analyses the 3200 x 2100 demo sky.
// Run with --benchmark_repetitions=5 for medians; the machine's load is printed with them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using bench::workers;

const std::vector<float>& frame(std::uint64_t w, std::uint64_t h) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<float>> cache;
  auto& f = cache[{w, h}];
  if (f.empty()) f = pipeline::generate_demo_sky(w, h, "satellite");
  return f;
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

// The photo command's parameters at the page's default width: tile 64, 400 sources listed,
// 24 crops, the filter width following the frame's stars.
void BM_AnalyzeFrame(benchmark::State& state) {
  const auto w = static_cast<std::uint64_t>(state.range(0)), h = static_cast<std::uint64_t>(state.range(1));
  const auto& f = frame(w, h);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers(state.range(2)));
  pipeline::AnalysisParams p;
  p.force_cpu = true;
  p.measure_psf = true;
  for (auto _ : state) {
    auto r = pipeline::analyze_frame(f, w, h, "bench", nullptr, p);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    const auto report = lib::report_to_json(*r);
    benchmark::DoNotOptimize(report.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w * h));
  state.counters["workers"] = static_cast<double>(workers(state.range(2)));
}
BENCHMARK(BM_AnalyzeFrame)
    ->Args({3200, 2100, 0})
    ->Args({3200, 2100, 2})
    ->Args({6000, 4000, 0})
    ->Args({6000, 4000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AnalyzeFrame)->Args({13000, 10000, 0})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real time per run of every BM_AnalyzeFrame case, in ms: the median over repetitions when
// there are several, else the single result.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.run_name.str();
      if (auto at = name.find("/iterations:"); at != std::string::npos) {
        name.erase(at, name.find('/', at + 1) - at);  // "/iterations:N" is not part of the case
      }
      if (name.rfind("BM_AnalyzeFrame/", 0) != 0 || r.error_occurred) continue;
      const double ms = r.GetAdjustedRealTime();  // the benchmark's unit is the millisecond
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") median_[name] = ms;
      } else {
        single_[name] = ms;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The figure for "BM_AnalyzeFrame/W/H/workers/real_time", or NaN when it did not run.
  double ms(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return std::nan("");
  }

 private:
  std::map<std::string, double> median_, single_;
};

// SEP's background (64-pixel boxes, 3 x 3 median filter) and extraction (5 sigma on the
// background RMS, 7 x 7 Gaussian filter of FWHM 3) on the same frame, single-threaded as SEP is;
// the median of `reps` runs in ms, or a negative value when python3 or sep is missing.
double sep_ms(std::uint64_t w, std::uint64_t h, int reps) {
  if (std::system("/usr/bin/python3 -c 'import sep, numpy' >/dev/null 2>&1") != 0) return -1.0;
  char path[] = "/tmp/hc-bench-frame-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1.0;
  close(fd);
  const auto& f = frame(w, h);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                static_cast<std::streamsize>(f.size() * sizeof(float)));
  const std::string script =
      "import sys, time, numpy as np, sep\n"
      "w, h, reps = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])\n"
      "data = np.fromfile(sys.argv[1], dtype=np.float32).reshape(h, w)\n"
      "y, x = np.mgrid[-3:4, -3:4]\n"
      "s = 3.0 / 2.3548\n"
      "kernel = np.exp(-(x * x + y * y) / (2 * s * s)).astype(np.float32)\n"
      "sep.set_extract_pixstack(max(300000, w * h // 4))\n"
      "sep.set_sub_object_limit(4096)\n"
      "times = []\n"
      "for _ in range(reps):\n"
      "    t = time.perf_counter()\n"
      "    bkg = sep.Background(data, bw=64, bh=64, fw=3, fh=3)\n"
      "    sub = data - bkg.back()\n"
      "    objs = sep.extract(sub, 5.0, err=bkg.rms(), filter_kernel=kernel)\n"
      "    times.append((time.perf_counter() - t) * 1000)\n"
      "times.sort()\n"
      "print(times[len(times) // 2], len(objs))\n";
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' " + path + " " + std::to_string(w) + " " +
                          std::to_string(h) + " " + std::to_string(reps) + " 2>/dev/null";
  double ms = -1.0;
  long objects = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %ld", &ms, &objects) != 2) ms = -1.0;
    pclose(p);
  }
  std::remove(path);
  return ms;
}

// Peak resident memory in MB of a fresh process that generates the demo sky and analyses it once.
double peak_memory_mb(const char* self) {
  const std::string cmd = std::string(self) + " --hc-peak-memory 2>/dev/null";
  double mb = -1.0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &mb) != 1) mb = -1.0;
    pclose(p);
  }
  return mb;
}

int peak_memory_child() {
  const auto f = pipeline::generate_demo_sky(3200, 2100, "satellite");
  pipeline::AnalysisParams p;
  p.force_cpu = true;
  auto r = pipeline::analyze_frame(f, 3200, 2100, "bench", nullptr, p);
  if (!r) return 1;
  const auto report = lib::report_to_json(*r);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%.1f\n", static_cast<double>(u.ru_maxrss) / 1024.0);
  return 0;
}

void summary(const Recorder& rec, const char* self) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = std::nan("");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("\nWhole analysis (median ms; load average %.2f %.2f %.2f on %u cores)\n", load[0], load[1], load[2], cores);
  struct Size {
    std::uint64_t w, h;
    bool with_sep;
  } sizes[] = {{3200, 2100, true}, {6000, 4000, true}, {13000, 10000, false}};
  for (const auto& s : sizes) {
    const std::string base = "BM_AnalyzeFrame/" + std::to_string(s.w) + "/" + std::to_string(s.h) + "/";
    const double all = rec.ms(base + "0/real_time"), two = rec.ms(base + "2/real_time");
    if (std::isnan(all) && std::isnan(two)) continue;
    std::printf("  %5llu x %-5llu  all cores %8.1f   2 workers %8.1f", static_cast<unsigned long long>(s.w),
                static_cast<unsigned long long>(s.h), all, two);
    const double sep = s.with_sep ? sep_ms(s.w, s.h, 5) : -1.0;
    if (sep > 0) {
      std::printf("   SEP %8.1f   ratio %.2f (aim <= 0.2) / %.2f (aim <= 0.5)", sep, all / sep, two / sep);
    } else if (s.with_sep) {
      std::printf("   SEP not measured (no python3-sep)");
    } else {
      std::printf("   (aim < 2000 on all cores)");
    }
    std::printf("\n");
  }
  std::printf("  peak resident memory, one 3200 x 2100 analysis in a fresh process: %.1f MB (aim <= 126)\n",
              peak_memory_mb(self));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--hc-peak-memory") return peak_memory_child();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  summary(rec, n > 0 ? self : argv[0]);
  return 0;
}
