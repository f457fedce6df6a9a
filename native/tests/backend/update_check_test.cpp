// The update check against a fake version service on 127.0.0.1: version comparison table,
// defaults of odd documents, and the failure texts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "backend/update_check.hpp"
#include "lib/dispatch.hpp"
#include "support/scoped_env.hpp"

namespace {

// Serves one fixed answer for the version document; records the requests' user agents.
class FakeVersionService {
 public:
  // The order matters: the route is set before the server runs, the port is bound before the
  // thread starts, and the constructor returns only once the server is running. A test can
  // therefore use origin() at once without being refused.
  FakeVersionService(int status, std::string body, std::string type = "application/json") {
    server_.Get("/telechargements/version.json", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m_);
      // A missing header is recorded as an empty string, so there is one entry per request either
      // way.
      user_agents_.push_back(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "");
      res.status = status;
      res.set_content(body, type.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The stop makes listen_after_bind return. Without it the join would wait for ever, and without
  // the join the destruction of a running std::thread would end the program.
  ~FakeVersionService() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the handler appends to the list from the server's
  // threads.
  std::vector<std::string> user_agents() {
    std::lock_guard g(m_);
    return user_agents_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> user_agents_;
};

// Built on first use and never deleted, so one state serves the whole test process and no
// destructor runs at exit.
lib::AppState& update_test_state() {
  static lib::AppState* s = [] {
    auto c = backend::BackendClient::create();
    return new lib::AppState(std::move(*c));
  }();
  return *s;
}

struct VersionCase {
  const char* version;
  bool newer;
};

TEST(UpdateCheck, VersionComparisonAgainstTheProgramsOwn) {
  // Parts that are not plain numbers are dropped and the rest is compared in order. "release0.46"
  // leaves {46}, and 46 beats 0. "0.45.1 " leaves {0, 45}, because of the trailing space, which is
  // not newer. 99999999999999999999 doesn't fit in 64 bits and is dropped too, so what follows it
  // decides: {0, 46} is newer, {0, 1} is not. A leading plus sign is accepted.
  const VersionCase cases[] = {
      {"0.46.0", true},      {"0.45.0", false},   {"0.44.9", false},  {"0.45", false},
      {"0.45.0.1", true},    {"1.0.0-beta", true}, {"release0.46", true}, {"0.45.1 ", false},
      {"+0.+46", true},      {"0.45.-1", false},  {"", false},        {"99999999999999999999.0.46", true}, {"99999999999999999999.0.1", false},
      {"0..46", true},       {"1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::version_newer(c.version, "0.45.0"), c.newer) << c.version;
  EXPECT_EQ(backend::version_numbers("release1.2"), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(backend::version_numbers("0.45.0"), (std::vector<std::uint64_t>{0, 45, 0}));
}

TEST(UpdateCheck, AnnouncedReleaseIsReportedWithItsAddressAndNotes) {
  // The extra member "x" checks that unknown keys are ignored.
  FakeVersionService svc(200, R"({"version":"0.46.0","url":"https://example.test/dl","notes":"Plus rapide.","x":1})");
  auto info = backend::check_update(svc.origin());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->current, "0.45.0");
  EXPECT_EQ(info->latest, "0.46.0");
  EXPECT_EQ(info->url, "https://example.test/dl");
  EXPECT_EQ(info->notes, "Plus rapide.");
  EXPECT_TRUE(info->update_available);
  ASSERT_EQ(svc.user_agents().size(), 1u);
  // An empty entry means that the check sent no User-Agent, or an empty one.
  EXPECT_EQ(svc.user_agents()[0], "");
}

TEST(UpdateCheck, OddDocumentsFallBackToTheDefaults) {
  struct Doc {
    const char* body;
    const char* latest;
    bool available;
  };
  // A version that is not a string counts as missing and becomes "0.0.0", even for the number
  // 0.46. The same holds when the document is not an object. In the fourth case the version is
  // good and only the url and notes fall back.
  const Doc docs[] = {
      {R"({"version":0.46})", "0.0.0", false},
      {R"([{"version":"9.0.0"}])", "0.0.0", false},
      {R"("0.46.0")", "0.0.0", false},
      {R"({"version":"0.45.0","url":7,"notes":null})", "0.45.0", false},
      {R"({})", "0.0.0", false},
  };
  for (const auto& d : docs) {
    FakeVersionService svc(200, d.body);
    auto info = backend::check_update(svc.origin());
    // An odd document is still a successful check; only text that is no JSON at all is an error,
    // as the failure test shows.
    ASSERT_TRUE(info) << d.body << ": " << info.error();
    EXPECT_EQ(info->latest, d.latest) << d.body;
    EXPECT_EQ(info->update_available, d.available) << d.body;
    EXPECT_EQ(info->url, svc.origin() + "/corvada") << d.body;
    EXPECT_EQ(info->notes, "") << d.body;
  }
}

TEST(UpdateCheck, FailureTexts) {
  {
    FakeVersionService svc(404, "absent", "text/plain");
    auto info = backend::check_update(svc.origin());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "version.json: HTTP 404 Not Found");
  }
  {
    FakeVersionService svc(503, "", "text/plain");
    auto info = backend::check_update(svc.origin());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "version.json: HTTP 503 Service Unavailable");
  }
  {
    // 299 is an unusual code, used here to show that success is not limited to 200.
    FakeVersionService svc(299, "{}", "application/json");
    auto info = backend::check_update(svc.origin());
    ASSERT_TRUE(info) << info.error();
  }
  {
    FakeVersionService svc(200, "<html>pas du json</html>", "text/html");
    auto info = backend::check_update(svc.origin());
    ASSERT_FALSE(info);
    // Only the beginning is compared, so further detail after the common decoding text is allowed.
    EXPECT_EQ(info.error().rfind("réponse: error decoding response body", 0), 0u) << info.error();
  }
  {
    // A port that was just closed: nothing listens there.
    std::string origin;
    { FakeVersionService gone(200, "{}"); origin = gone.origin(); }
    auto info = backend::check_update(origin);
    ASSERT_FALSE(info);
    // The prefix tells the stages apart: "réseau" when no answer came, "réponse" when one came but
    // could not be decoded.
    EXPECT_EQ(info.error(), "réseau: error sending request for url (" + origin + "/telechargements/version.json)");
  }
}

TEST(UpdateCheck, RedirectsAreFollowedOnlyToHttp) {
  FakeVersionService target(200, R"({"version":"0.46.0"})");
  // A bare server is used because FakeVersionService has no way to send a redirect.
  httplib::Server hop;
  // The handler captures this string by reference and reads it on a server thread, so it must
  // outlive the server's run.
  const std::string to = target.origin() + "/telechargements/version.json";
  hop.Get("/telechargements/version.json", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  hop.Get("/file/telechargements/version.json",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  const int port = hop.bind_to_any_port("127.0.0.1");
  std::thread t([&] { hop.listen_after_bind(); });
  while (!hop.is_running()) std::this_thread::yield();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto followed = backend::check_update(origin);
  // The check appends its fixed path to whatever origin it gets, so "/file" here selects the
  // second route.
  auto refused = backend::check_update(origin + "/file");
  auto not_http = backend::check_update("ftp://127.0.0.1:" + std::to_string(port));
  // The server is stopped and joined before the first ASSERT, since a failing one returns at once
  // and would destroy a thread that is still joinable.
  hop.stop();
  t.join();
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_TRUE(followed->update_available);
  ASSERT_FALSE(refused);
  // The address named is the one first asked for, not the file address that was refused.
  EXPECT_EQ(refused.error(), "réseau: error following redirect for url (" + origin + "/file/telechargements/version.json)");
  ASSERT_FALSE(not_http);
  EXPECT_EQ(not_http.error().rfind("client http: builder error", 0), 0u) << not_http.error();
}

TEST(UpdateCheck, CommandReadsTheServiceOriginSetting) {
  FakeVersionService svc(200, R"({"version":"0.46.0"})");
  // Set before the dispatch, so that the command finds the fake service's address when it runs.
  const test_support::ScopedEnv origin("HC_WEB_SERVICE_ORIGIN", svc.origin());
  lib::register_all_commands();
  lib::Invocation inv;
  inv.command = "check_update";
  const auto* info = lib::find_command_info("check_update");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mode, lib::Mode::Async);
  // The responder holds a share of the promise, so the promise lives for as long as the answer may
  // still arrive.
  auto p = std::make_shared<std::promise<lib::Outcome>>();
  auto f = p->get_future();
  inv.responder = lib::Responder([p](lib::Outcome o) { p->set_value(std::move(o)); });
  ASSERT_TRUE(lib::command_dispatch(update_test_state(), std::move(inv)));
  // Blocks until the responder has been called, which is what turns the asynchronous command into
  // a plain result here.
  auto out = f.get();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.reply.value["latest"], "0.46.0");
  EXPECT_EQ(out.reply.value["url"], svc.origin() + "/corvada");
  EXPECT_EQ(out.reply.value["update_available"], true);
  EXPECT_EQ(out.reply.value["current"], "0.45.0");
}

}  // namespace
