// A temporary home for the cache file, the fake CelesTrak service and an injected clock.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

#include "support/fake_http.hpp"
#include "backend/element_sets.hpp"
#include "lib/tle_json.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace tle_test {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

constexpr std::int64_t kNow = 1'750'000'000'000;  // 2025-06-15
constexpr double kHour = 3'600'000.0;

// A load's context: a fixed clock and the download from `origin` (the user agent names the web
// service host of the settings).
inline tle::Context context_for(const std::string& origin, std::int64_t now = kNow, long timeout_ms = 3000) {
  const backend::ElementSetSource source{origin, backend::element_set_source().host_label, timeout_ms};
  return tle::Context{[now] { return now; }, [source] { return backend::download_element_sets(source); }, origin};
}

// The status reply of a catalogue (none: no catalogue), as the commands shape it.
inline lib::json status_of(const tle::TleCatalogue* catalogue, const tle::Context& ctx) {
  return lib::tle_status_json(tle::tle_status(catalogue, ctx));
}

// Bodies of the four sources: distinct satellites, so the cache text tells which came in.
inline std::string visual_group() { return test_support::named_set("ISS (ZARYA)", "25544"); }
inline std::string stations_group() { return test_support::named_set("CSS (TIANHE)", "48274"); }
inline std::string visual_file() { return test_support::named_set("HST", "20580"); }
inline std::string stations_file() { return test_support::named_set("NOAA 19", "33591"); }

class TleHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-tle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    env_home_.emplace("HOME", root_.string());
    env_profile_.emplace("USERPROFILE", std::nullopt);
  }
  void TearDown() override {
    tle::forget_download_attempts();  // a failing fake service must not delay the next test's
    env_profile_.reset();
    env_home_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path cache() const { return root_ / ".halvorn" / "celestrak-visual.tle"; }
  std::string url(int source) const { return svc_.origin() + backend::kElementSetPaths[source]; }

  tle::Context ctx(std::int64_t now = kNow, long timeout_ms = 3000) const { return context_for(svc_.origin(), now, timeout_ms); }

  // A cache written `age_h` hours before kNow by a download.
  std::string put_cache(double age_h, const std::string& text) {
    const std::string file = "# halvorn-corvada tle cache\n# fetched_unix_ms=" +
                             std::to_string(static_cast<long long>(double(kNow) - age_h * kHour)) +
                             "\n# source=celestrak-visual+stations\n" + text;
    write_file(cache(), file);
    return file;
  }

  void serve(int source, test_support::FakeRoute r) { svc_.route(backend::kElementSetPaths[source], std::move(r)); }
  void serve_all(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    serve(0, test_support::reply(200, a));
    serve(1, test_support::reply(200, b));
    serve(2, test_support::reply(200, c));
    serve(3, test_support::reply(200, d));
  }
  std::vector<std::string> asked() const { return svc_.targets(); }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache().parent_path(), ec))
      if (e.path().filename() != "celestrak-visual.tle") out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root_;
  test_support::FakeHttpService svc_;
  std::optional<ScopedEnv> env_home_, env_profile_;
};

}  // namespace tle_test
