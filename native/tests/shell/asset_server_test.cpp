// The window's asset server on 127.0.0.1: token and Host rules, only the page's origin through
// CORS (with the preflight of a ranged request), ranges from the shared asset route.
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>

#include "shell/asset_scope.hpp"
#include "shell/http/asset_server.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the real asset server on a loopback port and talks to it with an HTTP client. Each test
// gets a fresh temporary folder with one ten-byte video and a newly started server. Requests carry
// the token and the encoded path in the query, and the tests vary one thing at a time: token,
// Host, Origin, Range or the file behind the path. A refusal is told by its status, and a served
// file by its exact bytes.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-assets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "Videos");
    std::ofstream(base_ / "Videos/night.webm") << "0123456789";
    roots_ = {(base_ / "Videos").string()};
    // The server gets a function that returns the roots, not a list. It captures this fixture, so
    // the server has to be stopped before the fixture goes away.
    ASSERT_TRUE(server_.start([this] { return roots_; }));
  }
  void TearDown() override {
    // Stopped first, so that no request is being served from the folder while it is removed.
    server_.stop();
    fs::remove_all(base_);
  }
  std::string url(const std::string& token) const {
    // The path is encoded because its slashes and other characters stand inside a query value.
    return "/asset?token=" + token + "&path=" + httplib::detail::encode_query_param((base_ / "Videos/night.webm").string());
  }
  httplib::Result get(const std::string& token, httplib::Headers h = {}) const {
    // A new client, hence a new connection, for each call: no test depends on what an earlier
    // request left open.
    httplib::Client c("127.0.0.1", port());
    return c.Get(url(token).c_str(), h);
  }
  // The port is known only from the origin the running server reports, so this needs a successful
  // start.
  int port() const { return std::stoi(server_.origin().substr(std::string("http://127.0.0.1:").size())); }

  fs::path base_;
  std::vector<std::string> roots_;
  shell::http::AssetServer server_{"corvada://localhost"};
};

TEST_F(AssetServerTest, TokenHostAndOrigin) {
  EXPECT_EQ(server_.base_url(), server_.origin() + "/asset?token=" + server_.token());
  EXPECT_EQ(server_.token().size(), 32u);
  EXPECT_EQ(get("")->status, 403);
  // A token of the right length but the wrong content is refused like an empty one.
  EXPECT_EQ(get(std::string(32, 'A'))->status, 403);
  // The right token is not enough by itself: a foreign Origin, or a foreign Host below, is still
  // refused.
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
  // An open range runs to the last byte: 4 to 9 of 10, six bytes.
  ASSERT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "456789");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-9/10");
  // Offset 10 is one past the last byte of the file, so nothing can be sent.
  EXPECT_EQ(get(server_.token(), {{"Range", "bytes=10-"}})->status, 416);

  httplib::Client c("127.0.0.1", port());
  // A browser asks this before a cross-origin request with a Range header that needs its leave.
  // The token travels in the URL, so even the preflight is checked for it, as the last line shows.
  auto pre = c.Options(url(server_.token()).c_str(),
                       {{"Origin", "corvada://localhost"}, {"Access-Control-Request-Method", "GET"},
                        {"Access-Control-Request-Headers", "range"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(c.Options(url("x").c_str(), {{"Origin", "corvada://localhost"}})->status, 403);
}

// A Range header that cannot be read is ignored: the whole file, 200.
TEST_F(AssetServerTest, AnUnreadableRangeServesTheWholeFile) {
  for (const char* range : {"bytes=abc", "bytes=5-2", "items=0-1", "bytes=0-1,3-4", "bytes=--3", "bytes="}) {
    auto r = get(server_.token(), {{"Range", range}});
    ASSERT_TRUE(r) << range;
    EXPECT_EQ(r->status, 200) << range;
    EXPECT_EQ(r->body, "0123456789") << range;
    // A Content-Range on a 200 would make the body look like a part.
    EXPECT_FALSE(r->has_header("Content-Range")) << range;
  }
}

// While a served folder is swapped with a link to an outside folder, in a loop, the outside
// file is never served. Bounded in count and time.
TEST_F(AssetServerTest, AFolderSwapNeverServesAnOutsideFile) {
  fs::create_directories(base_ / "Videos/sub");
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "Videos/sub/a.webm") << "inside";
  std::ofstream(base_ / "outside/a.webm") << "outside";
  // Starts as the link to the outside folder; each exchange then turns sub into the link and swap
  // into the real folder, or back.
  fs::create_directory_symlink(base_ / "outside", base_ / "Videos/swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      ::syscall(SYS_renameat2, AT_FDCWD, (base_ / "Videos/sub").c_str(), AT_FDCWD, (base_ / "Videos/swap").c_str(),
                RENAME_EXCHANGE);
  });
  httplib::Client c("127.0.0.1", port());
  const std::string url = "/asset?token=" + server_.token() + "&path=" +
                          httplib::detail::encode_query_param((base_ / "Videos/sub/a.webm").string());
  int inside = 0, outside = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i) {
    auto r = c.Get(url.c_str());
    // Refusals and failed requests are expected while the link is in place and count on neither
    // side.
    if (r && r->status == 200) (r->body == "outside" ? outside : inside) += 1;
  }
  stop = true;
  // The thread uses locals of this test and renames inside the folder, so it must end before
  // either is gone.
  swapper.join();
  // Without one real success, the zero below would prove nothing.
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0);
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
  // The body is the same text that resolve_asset gives for a path leading outside the roots.
  EXPECT_EQ(r->body, shell::kAssetOutsideText);
}

}  // namespace
