// Cost of one synchronous command through the dispatcher and the reply serialisation, and the
// whole round trip over the loopback bridge (request sent to last reply byte received) of the
// two analyses the page asks most: the demo sky (3200 x 2100) and a 24-megapixel JPEG from the
// Pictures folder. The counters set the round trip beside the engine's own processing_time_ms;
// their difference is the transport (argument reading, queueing, serialisation, HTTP).
// The mix sends 1,000 requests from 49 clients at once, of which one in ten is an analysis of
// the demo sky and the others small commands (listing, sky check, radiant), while a 50th client
// pushes the frames of a video session one after the other: its counters are the answer times
// of the small commands and the pushes while the analyses run (HC_MIX_WITHOUT_ANALYSES set:
// small commands in their place, for comparison).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/reply.hpp"
#include "lib/run.hpp"
#include "shell/http/http_shell.hpp"
#include <future>

#include "backend/backend_client.hpp"
#include "lib/app_state.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

static void BM_RadiantStatus(benchmark::State& st) {
  for (auto _ : st) {
    auto j = lib::radiant_status(1723420800000.0, 45, 5);
    benchmark::DoNotOptimize(lib::to_json_text(j));
  }
}
BENCHMARK(BM_RadiantStatus);

namespace {

namespace fs = std::filesystem;

// One bridge for the whole run, in this process, with HOME pointing at a temporary home whose
// Pictures folder holds the JPEG.
struct Bridge {
  fs::path home;
  std::string jpeg;
  shell::http::HttpShell* shell = nullptr;
  std::thread loop;

  Bridge() {
    char tmpl[] = "/tmp/hc-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    fs::create_directories(home / "Pictures");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    jpeg = (home / "Pictures/night-24mp.jpg").string();
    write_sky_jpeg(jpeg, 6000, 4000);
    shell::http::HttpShellOptions o;
    o.print_address = false;
    shell = new shell::http::HttpShell(o);
    loop = std::thread([this] { lib::run(*shell); });
    shell->wait_until_serving();
  }
  ~Bridge() {
    shell->exit(0);
    loop.join();
    delete shell;
    fs::remove_all(home);
  }

  // A dark sky with noise, a few thousand stars and a trail, as an RGB JPEG of quality 92.
  static void write_sky_jpeg(const std::string& path, int w, int h) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    std::vector<float> lum(static_cast<std::size_t>(w) * h, 18.0f);
    std::uniform_real_distribution<float> ux(0, static_cast<float>(w)), uy(0, static_cast<float>(h)), ua(20, 220);
    for (int s = 0; s < 3000; ++s) {
      const float cx = ux(rng), cy = uy(rng), a = ua(rng);
      for (int y = std::max(0, static_cast<int>(cy) - 4); y < std::min(h, static_cast<int>(cy) + 5); ++y)
        for (int x = std::max(0, static_cast<int>(cx) - 4); x < std::min(w, static_cast<int>(cx) + 5); ++x)
          lum[static_cast<std::size_t>(y) * w + x] += a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 2.5f);
    }
    for (int t = 0; t < 1500; ++t) lum[static_cast<std::size_t>(1000 + t / 3) * w + 800 + t] += 120.0f;
    for (std::size_t i = 0; i < lum.size(); ++i) {
      const float v = std::clamp(lum[i] + noise(rng), 0.0f, 255.0f);
      px[i * 3] = px[i * 3 + 1] = px[i * 3 + 2] = static_cast<unsigned char>(v);
    }
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 92, 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(size));
    tjFree(buf);
    tjDestroy(tj);
  }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

// Resident memory of the process now, after the replies were freed (what the arenas keep).
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void round_trip(benchmark::State& st, const std::string& command, const lib::json& args) {
  Bridge& b = bridge();
  httplib::Client c("127.0.0.1", b.shell->port());
  c.set_read_timeout(120);
  const httplib::Headers h = {{"X-HC-Token", b.shell->token()}};
  const std::string body = args.dump();
  double engine_ms = 0, reply_bytes = 0, trips = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Post(("/ipc/" + command).c_str(), h, body, "application/json");
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || r->status != 200) {
      st.SkipWithError((command + " failed: " + (r ? r->body : std::string("no answer"))).c_str());
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    const auto report = lib::json::parse(r->body);
    engine_ms += report.value("processing_time_ms", 0.0);
    reply_bytes += static_cast<double>(r->body.size());
    trips += 1;
  }
  st.counters["engine_ms"] = engine_ms / trips;
  st.counters["reply_MB"] = reply_bytes / trips / 1e6;
  st.counters["rss_MB"] = resident_mb();
}

// A command through the dispatcher on this thread, with a state of its own.
lib::Outcome call_direct(const std::string& name, lib::json args) {
  static lib::AppState* state = [] {
    auto client = backend::BackendClient::create();
    return new lib::AppState(std::move(*client));
  }();
  lib::Invocation inv;
  inv.command = name;
  inv.payload.args = std::move(args);
  auto p = std::make_shared<std::promise<lib::Outcome>>();
  auto f = p->get_future();
  inv.responder = lib::Responder([p](lib::Outcome o) { p->set_value(std::move(o)); });
  if (!lib::command_dispatch(*state, std::move(inv))) return lib::Outcome{false, {}, "not found"};
  return f.get();
}

// The same command through the dispatcher alone, reply serialised as the bridge does: what the
// bridge adds is the difference with the round trip.
void in_process(benchmark::State& st, const std::string& command, const lib::json& args) {
  bridge();  // the home folder and the JPEG
  double engine_ms = 0, trips = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = call_direct(command, args);
    if (!out.ok) {
      st.SkipWithError((command + " failed: " + out.error).c_str());
      return;
    }
    const std::string text = lib::to_json_text(out.reply.value);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(text.data());
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    engine_ms += out.reply.value.value("processing_time_ms", 0.0);
    trips += 1;
  }
  st.counters["engine_ms"] = engine_ms / trips;
}

void BM_DispatchDemoSky(benchmark::State& st) {
  in_process(st, "analyze_demo_sky", lib::json{{"variant", "satellite"}, {"forceCpu", true}});
}

void BM_DispatchJpeg24Mp(benchmark::State& st) {
  in_process(st, "analyze_real_image", lib::json{{"path", bridge().jpeg}, {"forceCpu", true}});
}

void BM_BridgeDemoSky(benchmark::State& st) {
  round_trip(st, "analyze_demo_sky", lib::json{{"variant", "satellite"}, {"forceCpu", true}});
}

void BM_BridgeJpeg24Mp(benchmark::State& st) {
  round_trip(st, "analyze_real_image", lib::json{{"path", bridge().jpeg}, {"forceCpu", true}});
}

// identify_remote over the bridge on a fresh cache of 10,000 sets (one in eight a 12-hour
// deep-space orbit), a sighting three hours after their epoch with its motion: the cache is
// parsed by the first call and kept while the file is unchanged.
void put_identify_cache() {
  static bool done = [] {
    std::string text = "# halvorn-corvada tle cache\n# fetched_unix_ms=" + std::to_string(tle::system_now_unix_ms()) +
                       "\n# source=celestrak-visual+stations\n";
    for (int i = 0; i < 10000; ++i) {
      auto s = test_support::tle_set(test_support::padded_number(10000u + unsigned(i)), (i * 37) % 360 + 0.1234,
                                     (i * 53) % 360 + 0.5678);
      if (i % 8 == 7) s.line2 = test_support::with_check_digit(s.line2.replace(52, 11, " 2.00563200").substr(0, 68));
      text += "SAT " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
    }
    const fs::path file = bridge().home / ".halvorn" / "celestrak-visual.tle";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    // Written a while ago, as a cache is between downloads: its identity alone keeps it.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(5));
    return true;
  }();
  (void)done;
}

const lib::json& identify_args() {
  static const lib::json args{{"lat", 48.8}, {"lon", 2.35}, {"tIso", "2008-09-20T15:12:03.521Z"},
                              {"az", 123.4}, {"el", 35.6},  {"rateDegS", 0.6}, {"dirDeg", 80.0}};
  return args;
}

void BM_BridgeIdentify10k(benchmark::State& st) {
  put_identify_cache();
  round_trip(st, "identify_remote", identify_args());
}

void BM_DispatchIdentify10k(benchmark::State& st) {
  put_identify_cache();
  in_process(st, "identify_remote", identify_args());
}

// One request of the mix: the command, its body and its content type.
struct MixRequest {
  std::string command;
  std::string body;
  bool bytes = false;
  bool heavy = false;
};

MixRequest mix_request(int i) {
  if (i % 10 == 0 && !std::getenv("HC_MIX_WITHOUT_ANALYSES"))
    return {"analyze_demo_sky", lib::json{{"variant", "satellite"}, {"forceCpu", true}}.dump(), false, true};
  switch (i % 3) {
    case 0: return {"list_user_dir", lib::json::object().dump()};
    case 1:
      return {"sky_verify",
              lib::json{{"wcsA", {{"crval", {150, 20}}, {"crpix", {320, 240}}, {"cd", {{-1e-4, 0}, {0, 1e-4}}}}},
                        {"dtS", 30}, {"w", 640}, {"h", 480}, {"lat", 45}, {"lon", 5}, {"tClaimedMs", 1723501800000.0}}
                  .dump()};
    default: return {"radiant_status", lib::json{{"unixMs", 1723420800000.0 + i * 60000.0}, {"lat", 45}, {"lon", 5}}.dump()};
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// 1,000 requests over the bridge from 49 clients at once, each client taking the next request
// as soon as its previous one is answered, and the video pump beside them.
void BM_BridgeMixUnderAnalyses(benchmark::State& st) {
  Bridge& b = bridge();
  constexpr int kRequests = 1000, kClients = 50;
  const httplib::Headers h = {{"X-HC-Token", b.shell->token()}};
  std::string frame(640 * 480, '\0');
  std::mt19937 rng(3);
  for (auto& c : frame) c = static_cast<char>(10 + rng() % 20);
  for (auto _ : st) {
    {
      httplib::Client c("127.0.0.1", b.shell->port());
      auto r = c.Post("/ipc/video_begin", h, lib::json{{"width", 640}, {"height", 480}, {"forceCpu", true}}.dump(),
                      "application/json");
      if (!r || r->status != 200) {
        st.SkipWithError("video_begin failed");
        return;
      }
      // Each small command once beforehand: what they build on first use is not the wait
      // measured here.
      for (int i = 1; i <= 3; ++i) c.Post(("/ipc/" + mix_request(i).command).c_str(), h, mix_request(i).body, "application/json");
      httplib::Headers hh = h;
      hh.emplace("t-ms", "0");
      c.Post("/ipc/video_push_frame", hh, frame, "application/octet-stream");
    }
    std::atomic<int> next{0}, failures{0};
    std::mutex m;
    std::vector<double> light, heavy;
    std::map<std::string, std::vector<double>> by_command;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    std::atomic<bool> mix_done{false};
    std::vector<double> pushes;
    // One client is the page's video pump: one frame after the other, each sent once the
    // previous one is answered, while the mix lasts.
    std::thread pump([&] {
      httplib::Client c("127.0.0.1", b.shell->port());
      c.set_read_timeout(300);
      for (int k = 1; !mix_done.load(); ++k) {
        httplib::Headers hh = h;
        hh.emplace("t-ms", std::to_string(40 * k));
        const auto s = std::chrono::steady_clock::now();
        auto r = c.Post("/ipc/video_push_frame", hh, frame, "application/octet-stream");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
        if (!r || r->status != 200) failures.fetch_add(1);
        pushes.push_back(ms);
      }
    });
    for (int k = 1; k < kClients; ++k)
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", b.shell->port());
        c.set_read_timeout(300);
        for (int i; (i = next.fetch_add(1)) < kRequests;) {
          const MixRequest q = mix_request(i);
          const auto s = std::chrono::steady_clock::now();
          auto r = c.Post(("/ipc/" + q.command).c_str(), h, q.body, "application/json");
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
          if (!r || r->status != 200) failures.fetch_add(1);
          std::lock_guard g(m);
          (q.heavy ? heavy : light).push_back(ms);
          by_command[q.command].push_back(ms);
        }
      });
    for (auto& t : clients) t.join();
    mix_done.store(true);
    pump.join();
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (failures.load() > 0) {
      st.SkipWithError((std::to_string(failures.load()) + " requests failed").c_str());
      return;
    }
    by_command["video_push_frame"] = pushes;
    light.insert(light.end(), pushes.begin(), pushes.end());
    std::vector<double> all = light;
    all.insert(all.end(), heavy.begin(), heavy.end());
    st.counters["small_p50_ms"] = percentile(light, 0.5);
    st.counters["small_p99_ms"] = percentile(light, 0.99);
    st.counters["analysis_p50_ms"] = percentile(heavy, 0.5);
    st.counters["all_p50_ms"] = percentile(all, 0.5);
    st.counters["all_p99_ms"] = percentile(all, 0.99);
    for (const auto& [name, v] : by_command)
      if (name != "analyze_demo_sky") st.counters[name + "_p99_ms"] = percentile(v, 0.99);
  }
}

}  // namespace

BENCHMARK(BM_DispatchIdentify10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(5);
BENCHMARK(BM_BridgeIdentify10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(5);
BENCHMARK(BM_DispatchDemoSky)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_DispatchJpeg24Mp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BridgeDemoSky)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_BridgeJpeg24Mp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_BridgeMixUnderAnalyses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
