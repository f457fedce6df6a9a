// The request layer's requests and replies against the fake services: POST bodies as sent,
// redirect policies, the body cap, time-outs, charsets, the JSON depth limit, request numbers,
// refused addresses and headers, TLS verification and shared connections.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backend/http_client.hpp"
#include "support/fake_http.hpp"
#include "support/fake_tls.hpp"
#include "support/scoped_env.hpp"

namespace {

using backend::BodyRead;
using backend::HttpFailure;
using backend::HttpRequest;
using test_support::FakeHttpService;
using namespace std::chrono_literals;

// A timeout_ms of 0 is replaced by 5000 here, so a hung exchange in these tests ends by itself.
// The connect time-out test needs the zero kept and therefore calls build_http_client directly.
backend::HttpClient client(backend::HttpClientOptions o = {}) {
  if (o.timeout_ms == 0) o.timeout_ms = 5000;
  auto c = backend::build_http_client(o);
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// Yields exactly depth levels in 2 * depth bytes: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestLayer, PostJsonGoesWithItsTypeAndWithoutExpect) {
  FakeHttpService svc;
  svc.route("/in", test_support::json_reply(201, R"({"ok":true})"));
  backend::HttpClientOptions o;
  o.user_agent = "Agent/2 (test)";
  // The keys are out of alphabetical order, one letter is not ASCII and the body passes 70000
  // bytes. The comparison with reqs[0].body below would show re-serialising, re-encoding or
  // cutting.
  const std::string text = std::string(R"({"b":1,"a":"é)") + std::string(70000, 'x') + "\"}";
  const auto r = backend::http_post_json(client(o), svc.origin() + "/in", text, {{"X-One", "1"}});
  ASSERT_TRUE(r.answered()) << backend::failure_text(r);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, text);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Agent/2 (test)");
  EXPECT_EQ(reqs[0].header("X-One"), "1");
  EXPECT_FALSE(reqs[0].has_header("Expect")) << "a large POST must not wait for 100-continue";
}

TEST(RequestLayer, MultipartPartsInOrderWithBareDispositionsAndANewBoundaryEachTime) {
  FakeHttpService svc;
  svc.route("/form", test_support::reply(200, "ok"));
  // The names are not in alphabetical order, so sorted parts would show. An empty value, a line
  // break inside a value and a 100000-byte value must all come through unchanged.
  const std::vector<backend::FormPart> form = {
      {"zeta", "1"}, {"alpha", ""}, {"middle", "two\r\nlines"}, {"big", std::string(100000, 'b')}};
  const auto c = client();
  // The same form goes out twice on one client, so the two boundaries can be compared after the
  // loop.
  for (int i = 0; i < 2; ++i) {
    const auto r = backend::http_post_form(c, svc.origin() + "/form", form);
    ASSERT_TRUE(r.answered()) << backend::failure_text(r);
  }
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& req : reqs) {
    EXPECT_FALSE(req.has_header("Expect"));
    const std::string type = req.header("Content-Type");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    boundaries.push_back(test_support::multipart_boundary(type));
    const auto parts = test_support::split_multipart(req.body, boundaries.back());
    // This must stop the test on a mismatch, because the loop below indexes parts by the form's
    // size.
    ASSERT_EQ(parts.size(), form.size()) << req.body.substr(0, 400);
    for (std::size_t i = 0; i < form.size(); ++i) {
      // The part's whole header block is compared, so an added Content-Type or file name in a part
      // would fail here too.
      EXPECT_EQ(parts[i].headers, "Content-Disposition: form-data; name=\"" + form[i].name + "\"");
      EXPECT_EQ(parts[i].value, form[i].value);
    }
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST(RequestLayer, RedirectPolicies) {
  FakeHttpService first, second;
  second.route("/there", test_support::reply(200, "arrived"));
  // The two services listen on different ports, so a followed redirect shows up in the second
  // one's request log.
  first.route("/moved", test_support::redirect(307, second.origin() + "/there"));
  backend::HttpClientOptions none;
  none.redirects = backend::Redirects::None;
  // With redirects off, the 307 itself is the answer, and its Location stays readable as an
  // ordinary header.
  const auto stay = backend::http_post_json(client(none), first.origin() + "/moved", "{}", {}, BodyRead::Always);
  ASSERT_TRUE(stay.answered()) << backend::failure_text(stay);
  EXPECT_EQ(stay.status, 307);
  EXPECT_EQ(stay.header("Location"), second.origin() + "/there");
  // This has to come before the GET below, which does reach the second service and brings its log
  // to one request.
  EXPECT_TRUE(second.requests().empty()) << "the redirect was followed";

  const auto followed = backend::http_get(client(), first.origin() + "/moved");
  ASSERT_TRUE(followed.answered()) << backend::failure_text(followed);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(second.requests().size(), 1u);
}

// Under the default policy a GET follows to http(s) on its own host (any port) and a POST never
// follows: its redirect is its answer, and nothing reaches the target.
TEST(RequestLayer, RedirectTargetsByMethod) {
  FakeHttpService first, second;
  second.route("/there", test_support::reply(200, "arrived"));
  const std::string there = second.origin() + "/there";
  // Same port as the address in there, but with the host written as localhost. The case using it
  // expects a refusal, so hosts count as different by their name, even when both lead to this
  // machine.
  const std::string other_host = "http://localhost:" + std::to_string(second.port()) + "/there";
  struct Case {
    const char* what;
    HttpRequest::Method method;
    int status;
    std::string location;
    HttpFailure failure;
    // Stays 0 for a refused redirect: the 302 or 307 that caused the refusal is not reported as
    // the status.
    long answer;  // the status answered when the exchange succeeds
  };
  using M = HttpRequest::Method;
  const Case cases[] = {
      {"GET 302, same host, another port", M::Get, 302, there, HttpFailure::None, 200},
      {"GET 301, relative", M::Get, 301, "/here", HttpFailure::None, 200},
      {"GET 302, another host name", M::Get, 302, other_host, HttpFailure::Redirect, 0},
      {"GET 307, another scheme", M::Get, 307, "ftp://127.0.0.1/there", HttpFailure::Redirect, 0},
      {"POST 302, another port", M::Post, 302, there, HttpFailure::None, 302},
      {"POST 303, another port", M::Post, 303, there, HttpFailure::None, 303},
      {"POST 307, another port", M::Post, 307, there, HttpFailure::None, 307},
      {"POST 308, same address", M::Post, 308, "/here", HttpFailure::None, 308},
  };
  // The target of the relative Location "/here", which resolves against the first service's own
  // address.
  first.route("/here", test_support::reply(200, "arrived"));
  for (const auto& c : cases) {
    // Each case puts its own redirect on the same path, so the cases have to run one after
    // another.
    first.route("/moved", test_support::redirect(c.status, c.location));
    // Both logs keep growing over the cases, so each case is judged by the difference from this
    // count.
    const std::size_t before = second.requests().size() + first.requests().size();
    HttpRequest r;
    r.method = c.method;
    r.url = first.origin() + "/moved";
    if (c.method == M::Post) {
      r.body = HttpRequest::Body::Json;
      r.json_text = "{}";
    }
    const auto out = backend::http_send(client(), r);
    EXPECT_EQ(out.failure, c.failure) << c.what << ": " << backend::failure_text(out);
    EXPECT_EQ(out.status, c.answer) << c.what;
    const std::size_t asked = second.requests().size() + first.requests().size() - before;
    // A followed redirect costs two requests, /moved and its target. A refused one and a POST's
    // own answer cost one: for "POST 303" the sum grows from before to before + 1.
    EXPECT_EQ(asked, c.answer == 200 ? 2u : 1u) << c.what;
    if (c.answer == 200) {
      EXPECT_EQ(out.body, "arrived") << c.what;
    }
  }
  // Looks at the whole log once more: no POST reached the other service in any of the cases.
  for (const auto& req : second.requests()) EXPECT_EQ(req.method, "GET");
  // Eleven hops in a row on the same host are too many.
  first.route("/loop", test_support::redirect(302, "/loop"));
  // The hops stay on one host and use http, so the target rules allow each of them and only the
  // limit on their number can end the chain.
  const auto looped = backend::http_get(client(), first.origin() + "/loop");
  EXPECT_EQ(looped.failure, HttpFailure::Redirect);
}

TEST(RequestLayer, BodiesBeyondTheCapStopAtOnceDeclaredOrStreamed) {
  FakeHttpService svc;
  // 5 << 20 is 5242880 bytes, which the cases below expect to be beyond the cap.
  const std::string five(5u << 20, 'f');
  svc.route("/declared", test_support::reply(200, five));
  auto streamed = test_support::reply(200, five);
  // A chunked reply carries no Content-Length, so the cap can be enforced only by counting bytes
  // as they arrive.
  streamed.chunked = true;
  svc.route("/streamed", streamed);
  svc.route("/endless", test_support::endless_body());
  svc.route("/endless-error", test_support::endless_body(500));
  // Exactly kMaxBodyBytes must still be accepted: the cap is the largest allowed size, not the
  // first refused one. Sent in chunks, it also tests the counting path at its limit.
  auto exact = test_support::reply(200, std::string(backend::kMaxBodyBytes, 'c'));
  exact.chunked = true;
  svc.route("/exact", exact);

  struct Case {
    const char* path;
    BodyRead read;
    long status;
  };
  // The last case needs BodyRead::Always, since by default the body of a 500 is not read and could
  // not exceed the cap.
  const Case cases[] = {{"/declared", BodyRead::SuccessOnly, 200},
                        {"/streamed", BodyRead::SuccessOnly, 200},
                        {"/endless", BodyRead::SuccessOnly, 200},
                        {"/endless-error", BodyRead::Always, 500}};
  const auto c = client();
  for (const auto& k : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = backend::http_get(c, svc.origin() + k.path, {}, k.read);
    // The limit is below the client's total time-out of 5000 ms. An endless body that was ended by
    // the time-out instead of the cap would therefore fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << k.path;
    EXPECT_EQ(r.failure, HttpFailure::Body) << k.path;
    // The status had arrived before the body failed, and it is kept beside the failure.
    EXPECT_EQ(r.status, k.status) << k.path;
    // What was received before the cap was hit is dropped, so a caller can't take a truncated body
    // for a whole one.
    EXPECT_TRUE(r.body.empty()) << k.path;
    EXPECT_EQ(backend::failure_text(r), "request or response body error for url (" + svc.origin() + k.path + ")");
  }
  const auto full = backend::http_get(c, svc.origin() + "/exact");
  ASSERT_TRUE(full.answered()) << backend::failure_text(full);
  EXPECT_EQ(full.body.size(), backend::kMaxBodyBytes);
  // An endless error body not asked for is no failure: the status alone is the answer.
  const auto status_only = backend::http_get(c, svc.origin() + "/endless-error");
  ASSERT_TRUE(status_only.answered());
  EXPECT_EQ(status_only.status, 500);
  // The same path fails with BodyRead::SuccessOnly above. With None the endless body doesn't
  // matter and the status is enough for an answer.
  const auto unread = backend::http_get(c, svc.origin() + "/endless", {}, BodyRead::None);
  ASSERT_TRUE(unread.answered());
  EXPECT_EQ(unread.status, 200);
  EXPECT_EQ(unread.body, "");
}

TEST(RequestLayer, TotalTimeOutBeforeTheStatusAndDuringTheBody) {
  FakeHttpService svc;
  // The delay is far longer than the 300 ms allowed, so the time runs out before any status is
  // known.
  svc.route("/stall", test_support::delayed(20s, "late"));
  svc.route("/drip", test_support::dripping(std::string(100, 'd'), 1, 100ms));
  backend::HttpClientOptions o;
  o.timeout_ms = 300;
  o.connect_timeout_ms = 200;
  const auto c = client(o);
  const auto started = std::chrono::steady_clock::now();
  const auto stall = backend::http_post_json(c, svc.origin() + "/stall", "{}");
  // The phase in which the time runs out decides the failure: Send before a status has arrived,
  // Body after it.
  EXPECT_EQ(stall.failure, HttpFailure::Send);
  EXPECT_EQ(backend::failure_text(stall), "error sending request for url (" + svc.origin() + "/stall)");
  const auto drip = backend::http_get(c, svc.origin() + "/drip");
  EXPECT_EQ(drip.failure, HttpFailure::Body);
  // Here the status did arrive in time, so it is reported although the body was never completed.
  EXPECT_EQ(drip.status, 200);
  // One clock covers both requests. Two time-outs of 300 ms fit easily into 3 s, while waiting for
  // the 20 s reply would not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Slow but within the time-out: the whole body.
  o.timeout_ms = 5000;
  svc.route("/drip-short", test_support::dripping("abcdef", 2, 50ms));
  const auto slow = backend::http_get(client(o), svc.origin() + "/drip-short");
  ASSERT_TRUE(slow.answered()) << backend::failure_text(slow);
  EXPECT_EQ(slow.body, "abcdef");
}

// A listener that never accepts, its queue full: new connections are never set up, and only
// the connect time-out ends the wait (the client has no total one here).
TEST(RequestLayer, ConnectTimeOutWithoutATotalOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero by the initialiser, so bind picks a free one and getsockname below
  // writes it back into a.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 can still let a connection into the queue, which is why several fillers follow
  // instead of none.
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself. The results are ignored: some of these connections are not expected to complete.
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the fillers' handshakes time to take up the queue before the client under test tries.
  std::this_thread::sleep_for(100ms);
  // Built without the client() helper, which would put 5000 ms in place of the missing total
  // time-out and so give the wait a second way to end.
  auto o = backend::HttpClientOptions{};
  o.connect_timeout_ms = 300;
  auto c = backend::build_http_client(o);
  ASSERT_TRUE(c);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  const auto started = std::chrono::steady_clock::now();
  const auto r = backend::http_get(*c, url);
  // Taken before the sockets are closed and the results checked, so it covers the request alone.
  const auto took = std::chrono::steady_clock::now() - started;
  for (int f : fillers) ::close(f);
  ::close(fd);
  EXPECT_EQ(r.failure, HttpFailure::Send);
  EXPECT_EQ(backend::failure_text(r), "error sending request for url (" + url + ")");
  // Generous beside the 300 ms connect time-out, yet short enough to tell it from the system's own
  // much longer wait.
  EXPECT_LT(took, 5s);
}

TEST(RequestLayer, ErrorBodiesOnRequestWithTheFinalResponsesHeaders) {
  FakeHttpService svc;
  auto doc = test_support::reply(401, R"({"error":"token"})", "application/json; charset=utf-8");
  // These headers are set on the final document only, so finding them proves which response's
  // headers were kept.
  doc.headers = {{"X-Extra", "yes"}, {"Retry-After", "7"}};
  svc.route("/doc", doc);
  svc.route("/hop", test_support::redirect(302, "/doc"));
  // BodyRead::Always is what brings in the body of a 401. The request without it at the end of
  // this test gets the same status and an empty body.
  const auto r = backend::http_get(client(), svc.origin() + "/hop", {}, BodyRead::Always);
  ASSERT_TRUE(r.answered()) << backend::failure_text(r);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"token"})");
  // The service was given "X-Extra", so this lookup shows that header names match whatever their
  // case.
  EXPECT_EQ(r.header("x-extra"), "yes");
  EXPECT_EQ(r.header("Retry-After"), "7");
  EXPECT_EQ(r.header("Location"), "") << "the redirect's own headers are not the answer's";
  const auto without = backend::http_get(client(), svc.origin() + "/doc");
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.body, "");
}

TEST(RequestLayer, BodyTextFromTheDeclaredCharset) {
  struct Case {
    const char* type;
    // A std::string rather than a char pointer, because the UTF-16 case contains zero bytes: its
    // explicit length of 4 keeps "h\0i\0" whole.
    std::string body;
    std::string text;
  };
  // Known charsets are converted, with or without quotes around the name. Unknown names, path-like
  // ones included, fall back to UTF-8. Invalid UTF-8 becomes U+FFFD by the piece: the cut-off pair
  // e2 82 gives one, while the surrogate ed a0 80 gives three, one for each byte. In "a\xc3(b"
  // only the c3 is replaced, and the bracket after it survives.
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "café"},
      {"text/html; charset=\"windows-1252\"", "\x80 5", "€ 5"},
      {"text/plain;charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=x-no-such-set", "caf\xc3\xa9 \xff", "café \xEF\xBF\xBD"},
      {"text/plain", "a\xc3(b", "a\xEF\xBF\xBD(b"},
      {"", "ok \xed\xa0\x80!", "ok \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"text/plain; charset=utf-8", "\xf0\x9f\x94\xad \xe2\x82", "\xf0\x9f\x94\xad \xEF\xBF\xBD"},
      {"text/plain; charset=shift_jis", "\x82\xa0", "\xe3\x81\x82"},
      {"text/plain; charset=../../etc", "plain", "plain"},
  };
  for (const auto& c : cases) {
    backend::HttpResponse r;
    // An empty type stands for a response with no Content-Type header at all, not for an empty
    // header.
    if (*c.type) r.headers = {{"Content-Type", c.type}};
    r.body = c.body;
    EXPECT_EQ(backend::body_text(r), c.text) << c.type;
  }
}

TEST(RequestLayer, JsonDeeperThan512LevelsIsADecodingFailure) {
  // The last accepted depth; 513, the first refused one, leads the list of failures below.
  EXPECT_TRUE(backend::decode_json(nested(512)));
  // Brackets inside a string are not nesting, so 5000 of them must not count towards the limit.
  EXPECT_TRUE(backend::decode_json(R"({"a":")" + std::string(5000, '[') + R"("})"));
  // Besides the depth, this covers nesting that starts inside an object, text that is not JSON,
  // empty input, trailing characters and invalid UTF-8 in a string. All give one and the same
  // error text.
  for (const std::string& bad : {nested(513), nested(100000), std::string("{\"a\":") + nested(600) + "}", std::string("<html>"),
                                 std::string(""), std::string("{\"a\":1} x"), std::string("\"\xff\"")}) {
    const auto r = backend::decode_json(bad);
    ASSERT_FALSE(r) << bad.substr(0, 20);
    EXPECT_EQ(r.error(), "error decoding response body");
  }
  // The keys are deliberately unsorted: nlohmann's default object type would return "a" before "z"
  // and "b" before "y".
  const auto ordered = backend::decode_ordered_json(R"({"z":1,"a":[2,{"y":3,"b":4}]})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(backend::json_body_text(*ordered), R"({"z":1,"a":[2,{"y":3,"b":4}]})");
  // By default nlohmann's dump throws on invalid UTF-8, whereas json_body_text must replace the
  // bad byte with U+FFFD.
  EXPECT_EQ(backend::json_body_text(nlohmann::json{{"t", std::string("a\xff")}}), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

TEST(RequestLayer, RequestNumbersInShortestPlainDecimals) {
  struct D {
    double v;
    const char* text;
  };
  // No exponent may appear, however large or small the number is. 0.1 + 0.2 needs all its 17
  // digits to read back as the same double, while 48.5 gets no padding.
  const D doubles[] = {{0.0, "0"},       {48.5, "48.5"},   {-2.35, "-2.35"},  {123.0, "123"}, {1e21, "1000000000000000000000"},
                       {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}, {45.123456789012, "45.123456789012"}};
  for (const auto& d : doubles) EXPECT_EQ(backend::decimal_text(d.v), d.text) << d.text;
  struct F {
    float v;
    const char* text;
  };
  // Floats need their own shortest form. 9.0f * 0.1f is 0.90000004 as a float, but widened to
  // double first it would print as 0.9000000357627869. 10.0f * 0.1f rounds to exactly 1.
  const F singles[] = {{9.0f * 0.1f, "0.90000004"}, {13.0f * 0.1f, "1.3000001"}, {10.0f * 0.1f, "1"},
                       {64.0f * 0.1f, "6.4"},       {0.0f, "0"},                  {0.85f, "0.85"},
                       {1e-8f, "0.00000001"}};
  for (const auto& f : singles) EXPECT_EQ(backend::decimal_text(f.v), f.text) << f.text;
}

// GTK sets the user's locale; with a decimal comma, printf-style formatting would send "48,5".
TEST(RequestLayer, RequestNumbersIgnoreTheUsersLocale) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("hc-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd = "localedef -i fr_FR -f UTF-8 '" + (dir / "fr_FR.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(dir / "fr_FR.UTF-8")) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "localedef or the fr_FR locale source is missing: no decimal-comma locale to test under";
  }
  // glibc looks for compiled locales in LOCPATH, so this has to be set before the setlocale call
  // below.
  const test_support::ScopedEnv locpath("LOCPATH", dir.string());
  ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr);
  char printed[32];
  // A control: it shows that printf really writes a comma now. Without it the test would also pass
  // under a locale that uses a point.
  std::snprintf(printed, sizeof printed, "%g", 48.5);
  const std::string under_locale = printed;
  // All values are produced while the locale is in force and compared only after it has been
  // reset.
  const std::string d = backend::decimal_text(48.5), f = backend::decimal_text(9.0f * 0.1f);
  const std::string body = backend::json_body_text(nlohmann::ordered_json{{"lat", 48.5}, {"lon", -2.25}});
  // The locale belongs to the whole process, so leaving it set would change number formatting in
  // later tests.
  std::setlocale(LC_ALL, "C");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(under_locale, "48,5") << "the locale was not in force";
  EXPECT_EQ(d, "48.5");
  EXPECT_EQ(f, "0.90000004");
  EXPECT_EQ(body, R"({"lat":48.5,"lon":-2.25})");
}

TEST(RequestLayer, RefusedHeadersAndAddressesSendNothing) {
  FakeHttpService svc;
  svc.route("/x", test_support::reply(200, "x"));
  const auto c = client();
  // The second string needs its length of 8, three letters, the zero byte and four more, or it
  // would end at "nul".
  for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("nul\0byte", 8), std::string("bell\x07"),
                                std::string("del\x7f")}) {
    const auto r = backend::http_get(c, svc.origin() + "/x", {{"Authorization", bad}});
    EXPECT_EQ(r.failure, HttpFailure::Builder);
  }
  // Names are held to the same rule as values: a line break in either stops the request before it
  // is sent.
  EXPECT_EQ(backend::http_get(c, svc.origin() + "/x", {{"Bad\nName", "v"}}).failure, HttpFailure::Builder);
  // A tab is the control character that a value may contain. This is the first of the three
  // requests counted at the end.
  EXPECT_TRUE(backend::http_get(c, svc.origin() + "/x", {{"X-Tab", "a\tb"}}).answered());

  backend::HttpClientOptions guarded;
  guarded.loopback_only_plain_http = true;
  const auto g = client(guarded);
  const auto far = backend::http_get(g, "http://service.invalid/x");
  EXPECT_EQ(far.failure, HttpFailure::Builder);
  EXPECT_EQ(backend::failure_text(far), "builder error for url (http://service.invalid/x)");
  for (const char* sneaky : {"http://127.0.0.1@service.invalid/x", "http://127.0.0.1.service.invalid/x", "http://1270.0.0.1/x",
                             "HTTP://SERVICE.INVALID/x"})
    EXPECT_EQ(backend::http_get(g, sneaky).failure, HttpFailure::Builder) << sneaky;
  EXPECT_TRUE(backend::http_get(g, svc.origin() + "/x").answered());
  const std::string local = "http://localhost:" + std::to_string(svc.port()) + "/x";
  EXPECT_TRUE(backend::http_get(g, local).answered()) << local;
  // The three are the X-Tab request and the guarded client's requests to the service's origin and
  // to localhost.
  EXPECT_EQ(svc.requests().size(), 3u) << "only the accepted requests reached the service";
}

TEST(RequestLayer, ASelfSignedCertificateIsRefusedBeforeAnythingIsSent) {
  test_support::FakeTlsService tls;
  const auto r = backend::http_post_json(client(), tls.origin() + "/api", R"({"secret":1})", {{"Authorization", "Bearer s"}});
  EXPECT_EQ(r.failure, HttpFailure::Send);
  EXPECT_EQ(backend::failure_text(r), "error sending request for url (" + tls.origin() + "/api)");
  // Shows that the client did get as far as a handshake. Without this, the two checks below would
  // also hold for a client that never connected.
  EXPECT_GE(tls.handshakes_tried(), 1);
  EXPECT_EQ(tls.handshakes_completed(), 0);
  // Neither the body nor the Authorization header may leave before the certificate has been
  // accepted.
  EXPECT_EQ(tls.received(), "");
}

TEST(RequestLayer, ASharedClientReusesItsConnectionsAcrossThreads) {
  FakeHttpService svc;
  svc.route("/a", test_support::reply(200, "a"));
  backend::HttpClientOptions o;
  o.share_connections = true;
  const auto shared = client(o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend::http_get(shared, svc.origin() + "/a").answered());
  // Three requests in a row fit on one connection, as each is finished before the next begins.
  EXPECT_EQ(svc.connections_accepted(), 1);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // The comparison adds 1 for each correct body, so 4 threads with 5 requests each must reach
      // 20.
      for (int k = 0; k < 5; ++k) good += backend::http_get(shared, svc.origin() + "/a").body == "a";
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
  // The bound is the connection already open plus at most one new one for each of the four
  // threads.
  EXPECT_LE(svc.connections_accepted(), 5);

  const auto alone = client();
  backend::http_get(alone, svc.origin() + "/a");
  backend::http_get(alone, svc.origin() + "/a");
  // At least one connection came from the shared client and two more from the two requests here,
  // which makes three.
  EXPECT_GE(svc.connections_accepted(), 3) << "an unshared client opens a connection per request";
}

}  // namespace
