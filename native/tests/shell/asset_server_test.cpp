// The window's asset server on 127.0.0.1: token and Host rules, only the page's origin through
// CORS (with the preflight of a ranged request), ranges from the shared asset route.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/asset_scope.hpp"
#include "platform/http_shell/asset_server.hpp"

namespace {

namespace fs = std::filesystem;

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-assets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "Videos");
    std::ofstream(base_ / "Videos/night.webm") << "0123456789";
    roots_ = {(base_ / "Videos").string()};
    ASSERT_TRUE(server_.start([this] { return roots_; }));
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(base_);
  }
  std::string url(const std::string& token) const {
    return "/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((base_ / "Videos/night.webm").string());
  }
  httplib::Result get(const std::string& token, httplib::Headers h = {}) const {
    httplib::Client c("127.0.0.1", port());
    return c.Get(url(token).c_str(), h);
  }
  int port() const { return std::stoi(server_.origin().substr(std::string("http://127.0.0.1:").size())); }

  fs::path base_;
  std::vector<std::string> roots_;
  platform::AssetServer server_{"corvada://localhost"};
};

TEST_F(AssetServerTest, TokenHostAndOrigin) {
  EXPECT_EQ(server_.base_url(), server_.origin() + "/asset?token=" + server_.token());
  EXPECT_EQ(server_.token().size(), 32u);
  EXPECT_EQ(get("")->status, 403);
  EXPECT_EQ(get(std::string(32, 'A'))->status, 403);
  EXPECT_EQ(get(server_.token(), {{"Origin", "https://evil.example"}})->status, 403);
  EXPECT_EQ(get(server_.token(), {{"Host", "evil.example"}})->status, 403);

  auto ok = get(server_.token(), {{"Origin", "corvada://localhost"}});
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "0123456789");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "video/webm");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "corvada://localhost");
  EXPECT_EQ(get(server_.token())->status, 200);  // a plain <video> sends no Origin
}

TEST_F(AssetServerTest, RangesAndPreflight) {
  auto part = get(server_.token(), {{"Range", "bytes=4-"}, {"Origin", "corvada://localhost"}});
  ASSERT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "456789");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-9/10");
  EXPECT_EQ(get(server_.token(), {{"Range", "bytes=10-"}})->status, 416);

  httplib::Client c("127.0.0.1", port());
  auto pre = c.Options(url(server_.token()).c_str(),
                       {{"Origin", "corvada://localhost"}, {"Access-Control-Request-Method", "GET"},
                        {"Access-Control-Request-Headers", "range"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(c.Options(url("x").c_str(), {{"Origin", "corvada://localhost"}})->status, 403);
}

TEST_F(AssetServerTest, ScopeRefusals) {
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside/x.webm") << "x";
  fs::create_symlink(base_ / "outside/x.webm", base_ / "Videos/link.webm");
  httplib::Client c("127.0.0.1", port());
  auto r = c.Get(("/asset?token=" + server_.token() + "&path=" +
                  httplib::detail::encode_query_param((base_ / "Videos/link.webm").string()))
                     .c_str());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, platform::kAssetOutsideText);
}

}  // namespace
