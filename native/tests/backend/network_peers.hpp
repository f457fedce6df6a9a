// The network commands' peers for a test: a temporary home for the element-set cache, fake
// services on 127.0.0.1 for the element-set source and the web service, and the settings that
// point the commands at them.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/dispatch_call.hpp"
#include "support/fake_http.hpp"
#include "backend/element_sets.hpp"
#include "lib/tle_json.hpp"
#include "support/scoped_env.hpp"
#include "tle/tle.hpp"

namespace network_test {

namespace fs = std::filesystem;
using lib::json;
using test_support::FakeHttpService;
using test_support::ScopedEnv;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The committed element-set fixture the source serves.
inline std::string local_sets() { return read_file(fs::path(HC_TEST_DATA_DIR) / "network" / "local_sets.tle"); }

class NetworkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-net-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    env_.emplace_back("HOME", root_.string());
    env_.emplace_back("USERPROFILE", std::nullopt);
    env_.emplace_back("HC_CELESTRAK_URL", source_.origin());
    env_.emplace_back("HC_WEB_SERVICE_ORIGIN", web_.origin());
  }
  void TearDown() override {
    env_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The source answers the first download address with the fixture (the others 404).
  void serve_catalogue() { source_.route(backend::kElementSetPaths[0], test_support::reply(200, local_sets())); }

  // The local failure text of a load with no catalogue to be had (every source address 404).
  std::string local_failure() {
    auto cat = tle::load_catalogue(false, lib::tle_context());
    EXPECT_FALSE(cat);
    return cat ? std::string() : cat.error();
  }

  std::string host_label() const { return web_.origin().substr(std::string("http://").size()); }

  fs::path root_;
  FakeHttpService source_, web_;
  std::deque<ScopedEnv> env_;
};

}  // namespace network_test
