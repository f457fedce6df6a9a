// The request layer against the scriptable fake service: what each kind of failure becomes,
// what is sent, and the status lines.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/http_client.hpp"
#include "support/fake_http.hpp"

namespace http_client_test {

namespace {

using backend::HttpFailure;
using test_support::FakeHttpService;
using test_support::FakeRoute;

// Tests that pass no agent get a client whose requests carry no User-Agent header, which the last
// check of the redirect test relies on. A test that wants to see a time-out expire has to ask for
// a shorter one than the default.
backend::HttpClient client(long timeout_ms = 5000, std::string agent = "") {
  auto c = backend::build_http_client(std::move(agent), timeout_ms);
  EXPECT_TRUE(c);
  return *c;
}

TEST(HttpRequest, FailureKindsAndTheirTexts) {
  FakeHttpService svc;
  // Answers after 3000 ms, far past the 150 ms its case allows, so the client gives up first.
  svc.route("/slow", test_support::delayed(std::chrono::milliseconds(3000), "late"));
  svc.route("/drop", test_support::dropped());
  svc.route("/cut", test_support::cut(std::string(10000, 'x')));
  // One byte over the limit is a body error, while /cap, exactly at the limit, must arrive whole:
  // the limit is inclusive.
  svc.route("/huge", test_support::reply(200, std::string(backend::kMaxBodyBytes + 1, 'h')));
  svc.route("/cap", test_support::reply(200, std::string(backend::kMaxBodyBytes, 'c')));
  svc.route("/file", test_support::redirect(302, "file:///etc/hostname"));
  const std::string o = svc.origin();

  struct Case {
    std::string path;
    HttpFailure failure;
    std::string text;
    long timeout_ms = 5000;
  };
  // Send stands for requests that got no answer, Body for answers whose body could not be taken
  // whole. The redirect text names the address first asked for, not the file target.
  const Case cases[] = {
      {"/slow", HttpFailure::Send, "error sending request for url (" + o + "/slow)", 150},
      {"/drop", HttpFailure::Send, "error sending request for url (" + o + "/drop)"},
      {"/cut", HttpFailure::Body, "request or response body error for url (" + o + "/cut)"},
      {"/huge", HttpFailure::Body, "request or response body error for url (" + o + "/huge)"},
      {"/file", HttpFailure::Redirect, "error following redirect for url (" + o + "/file)"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = backend::http_get(client(c.timeout_ms), o + c.path);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.failure, c.failure) << c.path;
    EXPECT_EQ(backend::failure_text(r), c.text) << c.path;
    // True for /slow alone. The 1500 ms bound lies between the 150 ms time-out and the 3000 ms
    // reply, so a slow machine has some room but a client that waits for the reply still fails.
    if (c.timeout_ms < 1000) {
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.path << ": the time-out bounds the wait";
    }
  }
  const auto full = backend::http_get(client(), o + "/cap");
  ASSERT_TRUE(full.answered());
  EXPECT_EQ(full.body.size(), backend::kMaxBodyBytes);

  const auto ftp = backend::http_get(client(), "ftp://127.0.0.1/x");
  EXPECT_EQ(ftp.failure, HttpFailure::Builder);
  EXPECT_EQ(backend::failure_text(ftp), "builder error for url (ftp://127.0.0.1/x)");
  const auto closed = backend::http_get(client(), FakeHttpService::closed_origin() + "/x");
  EXPECT_EQ(closed.failure, HttpFailure::Send);
}

TEST(HttpRequest, AFailingStatusIsAnsweredWithoutItsBody) {
  FakeHttpService svc;
  // A 404 counts as answered, so a caller has to look at success_status() too; the text sent with
  // it is dropped. The unregistered 299 keeps its body, since it is still a 2xx.
  svc.route("/gone", test_support::reply(404, "page d'erreur"));
  svc.route("/odd", test_support::reply(299, "odd but fine"));
  const auto gone = backend::http_get(client(), svc.origin() + "/gone");
  ASSERT_TRUE(gone.answered());
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(gone.success_status());
  EXPECT_EQ(gone.body, "");
  const auto odd = backend::http_get(client(), svc.origin() + "/odd");
  ASSERT_TRUE(odd.answered());
  EXPECT_EQ(odd.body, "odd but fine");

  EXPECT_EQ(backend::status_line(503), "503 Service Unavailable");
  EXPECT_EQ(backend::status_line(418), "418 I'm a teapot");
  EXPECT_EQ(backend::status_line(299), "299 <unknown status code>");
  EXPECT_EQ(backend::status_line(599), "599 <unknown status code>");
}

TEST(HttpRequest, SendsTheUserAgentAndHeadersAndFollowsHttpRedirects) {
  FakeHttpService svc;
  // The relative target is resolved against the service's origin, and its query must arrive
  // unchanged: b stays before a, and %20 stays escaped.
  svc.route("/from", test_support::redirect(301, "/to?b=2&a=%20"));
  svc.route("/to", test_support::reply(200, "here"));
  const auto r = backend::http_get(client(5000, "Agent/1 (test)"), svc.origin() + "/from?x=1&y=%2F",
                                   {{"X-Test", "oui"}});
  ASSERT_TRUE(r.answered()) << backend::failure_text(r);
  EXPECT_EQ(r.body, "here");
  const auto reqs = svc.requests();
  // One request for each hop; the indexed checks below need both entries to exist.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/from");
  EXPECT_EQ(reqs[0].query, "x=1&y=%2F");
  EXPECT_EQ(reqs[1].target(), "/to?b=2&a=%20");
  EXPECT_EQ(reqs[0].header("user-agent"), "Agent/1 (test)");
  EXPECT_EQ(reqs[0].header("X-Test"), "oui");

  backend::http_get(client(), svc.origin() + "/to");
  EXPECT_FALSE(svc.requests().back().has_header("User-Agent"));
}

}  // namespace

}  // namespace http_client_test
