// The camera-network bodies against the fake service: what the service receives, the replies'
// forms and edge cases, hostile replies, and the token that never leaves memory.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/camera_network.hpp"
#include "support/fake_http.hpp"
#include "support/fake_tls.hpp"

namespace camera_network_test {

namespace {

using test_support::FakeHttpService;
using namespace std::chrono_literals;

// The client is built from the backend's own options, with just the two time-outs replaced, so a
// stalled request ends within a test run: 1 s to connect and 5 s in total unless the caller passes
// another figure. The base goes in as given, which lets a test try trailing slashes or a host that
// isn't loopback.
backend::BackendClient client_for(const std::string& base, long timeout_ms = 5000) {
  auto o = backend::backend_http_options();
  o.timeout_ms = timeout_ms;
  o.connect_timeout_ms = 1000;
  auto http = backend::build_http_client(o);
  EXPECT_TRUE(http);
  return backend::BackendClient::with(std::move(*http), base);
}

// Folds both outcomes into one string, so one EXPECT_EQ covers the value and the failure text. It
// hides which of the two came back; where that matters, the test checks ok() as well.
std::string text_of(const hc::Expected<std::string>& r) { return r ? *r : r.error(); }

// The boundary has to come from the same request as the body, because two requests of one client
// don't share it.
std::vector<test_support::RawPart> parts_of(const test_support::RecordedRequest& req) {
  return test_support::split_multipart(req.body, test_support::multipart_boundary(req.header("Content-Type")));
}

// Reads the settings of the client that create() returns and sends no request. The other tests go
// through client_for, which replaces both time-outs, so the start-up figures are pinned here: 10 s
// to connect and 30 s in total, in milliseconds.
TEST(CameraNetwork, StartUpClientGivesUpOnASilentServiceAndFollowsNoRedirect) {
  auto c = backend::BackendClient::create();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->client->connect_timeout_ms, 10000);
  EXPECT_EQ(c->client->timeout_ms, 30000);
  EXPECT_EQ(c->client->redirects, backend::Redirects::None);
  EXPECT_TRUE(c->client->loopback_only_plain_http);
  EXPECT_NE(c->client->share, nullptr);
  // rfind with position 0 can match at the very start only, so this is a starts-with test. What
  // follows the bracket isn't pinned, apart from the word looked for on the next line.
  EXPECT_EQ(c->client->user_agent.rfind("Halvorn-Corvada/0.45 (", 0), 0u);
  EXPECT_NE(c->client->user_agent.find("CUDA"), std::string::npos);
}

TEST(CameraNetwork, RegistrationBodyInOrderWithTheUserAgentAndNeverAnAuthorization) {
  FakeHttpService svc;
  svc.route(backend::kRegisterPath, test_support::json_reply(200, R"({"camera_id":"c1","camera_token":"tok-1"})"));
  // The two extra slashes have to be dropped before the path is joined on: the path recorded below
  // starts with a single one.
  const auto c = client_for(svc.origin() + "//");
  // The label mixes non-ASCII letters, a dash and quotation marks. In the body the letters stay as
  // plain UTF-8, and just the quotation marks gain a backslash.
  EXPECT_EQ(text_of(backend::register_with_halvorn(c, "RTX 4090 — dôme \"nord\"", 48.5, -2.25)), "c1");
  // By now the first reply has stored c1 and tok-1, so the missing Authorization on this second
  // request is checked on a client that does hold a token.
  EXPECT_EQ(text_of(backend::register_with_halvorn(c, "x", 123, 45)), "c1");
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/dovrenet/cameras/register");
  EXPECT_EQ(reqs[0].body,
            R"({"label":"RTX 4090 — dôme \"nord\"","latitude":48.5,"longitude":-2.25,"camera_type":"desktop_cuda_corvada"})");
  // Whole coordinates keep their fraction in JSON: 123 goes out as 123.0. The capture form writes
  // the same number as 123, so the two formats must not share one number routine unawares.
  EXPECT_EQ(reqs[1].body, R"({"label":"x","latitude":123.0,"longitude":45.0,"camera_type":"desktop_cuda_corvada"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent").rfind("Halvorn-Corvada/0.45 (", 0), 0u) << r.header("User-Agent");
    EXPECT_NE(r.header("User-Agent").find("CUDA"), std::string::npos);
    EXPECT_FALSE(r.has_header("Authorization")) << "a registration never carries the token, even a stored one";
    // With an Expect header the client would hold the body back until the service sent an interim
    // reply.
    EXPECT_FALSE(r.has_header("Expect"));
  }
}

// One row of the registration table. For a stored row the answer serves twice: as the returned
// text and as the id the client must hold afterwards.
struct RegisterCase {
  const char* what;
  test_support::FakeRoute route;
  std::string answer;  // the id, or the failure text
  bool stored;         // the new pair replaced c0 / t0
};

// Each row starts from the pair c0 / t0 on a new client, so no row leans on what an earlier one
// stored. The rows cover refusals by status, replies that arrive but don't decode, and transfers
// that break off.
TEST(CameraNetwork, RegistrationRepliesAndTheirEdgeCases) {
  FakeHttpService svc;
  // E9 and E0 are é and à in ISO-8859-1 but not valid UTF-8 here. Getting "déjà inscrite" back
  // shows that the text is converted by the charset the reply declares.
  auto latin = test_support::reply(409, "d\xe9j\xe0 inscrite", "text/plain; charset=ISO-8859-1");
  auto echo = test_support::reply(403, "jeton t0 refusé", "text/plain; charset=utf-8");
  const std::string url = svc.origin() + backend::kRegisterPath;
  // One text for a reply that arrived whole but isn't an acceptable pair. The caller can't tell a
  // missing token from a repeated key or a forbidden character.
  const std::string decode = "error decoding response body";
  // An object may carry unknown keys, but a key repeated at the top level spoils it, even an
  // unknown one; repeats inside a nested object pass. The array form takes exactly two items, id
  // then token. A token later travels in a header line, so CR, LF, NUL, byte 8 and DEL are
  // refused, while a tab is accepted. An endless refusal still gives the refusal text, with
  // nothing after the colon; an oversized 200 gives the body error instead of the decoding one.
  const RegisterCase cases[] = {
      {"400 empty", test_support::reply(400, ""), "register failed: ", false},
      {"409 latin-1 text", latin, "register failed: déjà inscrite", false},
      {"403 echoing the stored token", echo, "register failed: jeton *** refusé", false},
      {"500 endless", test_support::endless_body(500), "register failed: ", false},
      {"302 elsewhere", test_support::redirect(302, "http://127.0.0.1:1/ailleurs"), "register failed: 302 Found", false},
      {"307 elsewhere", test_support::redirect(307, "http://127.0.0.1:1/ailleurs"), "register failed: 307 Temporary Redirect", false},
      {"token missing", test_support::json_reply(200, R"({"camera_id":"c1"})"), decode, false},
      {"token null", test_support::json_reply(200, R"({"camera_id":"c1","camera_token":null})"), decode, false},
      {"id a number", test_support::json_reply(200, R"({"camera_id":7,"camera_token":"t"})"), decode, false},
      {"extra keys", test_support::json_reply(200, R"({"x":[1,{"y":2}],"camera_id":"c1","camera_token":"t1","z":null})"), "c1", true},
      {"repeated id", test_support::json_reply(200, R"({"camera_id":"c1","camera_token":"t1","camera_id":"c2"})"), decode, false},
      {"repeated extra key", test_support::json_reply(200, R"({"a":1,"camera_id":"c1","camera_token":"t1","a":2})"), decode, false},
      {"repeated key in a nested object", test_support::json_reply(200, R"({"n":{"a":1,"a":2},"camera_id":"c1","camera_token":"t1"})"), "c1", true},
      {"array form", test_support::json_reply(200, R"(["c3","t3"])"), "c3", true},
      {"short array", test_support::json_reply(200, R"(["c3"])"), decode, false},
      {"long array", test_support::json_reply(200, R"(["c3","t3","x"])"), decode, false},
      {"text", test_support::json_reply(200, R"("c3")"), decode, false},
      {"html", test_support::reply(200, "<html>ok</html>", "text/html"), decode, false},
      {"empty", test_support::reply(200, ""), decode, false},
      {"CR LF in the token", test_support::json_reply(200, R"({"camera_id":"c4","camera_token":"a\r\nX-Evil: 1"})"), decode, false},
      {"LF in the token", test_support::json_reply(200, R"({"camera_id":"c4","camera_token":"a\nb"})"), decode, false},
      {"NUL in the token", test_support::json_reply(200, R"({"camera_id":"c4","camera_token":"a\u0000b"})"), decode, false},
      {"byte 8 in the token", test_support::json_reply(200, R"({"camera_id":"c4","camera_token":"a\u0008"})"), decode, false},
      {"DEL in the token", test_support::json_reply(200, "{\"camera_id\":\"c4\",\"camera_token\":\"a\x7f\"}"), decode, false},
      {"tab in the token", test_support::json_reply(200, R"({"camera_id":"c5","camera_token":"a\tb"})"), "c5", true},
      {"100000 deep", test_support::json_reply(200, std::string(100000, '[') + std::string(100000, ']')), decode, false},
      {"5 MiB", test_support::json_reply(200, std::string(5u << 20, ' ')), "request or response body error for url (" + url + ")", false},
      {"endless", test_support::endless_body(200), "request or response body error for url (" + url + ")", false},
      {"dropped", test_support::dropped(), "register request failed: error sending request for url (" + url + ")", false},
  };
  for (const auto& k : cases) {
    svc.route(backend::kRegisterPath, k.route);
    // A new client for each row, since a stored pair would otherwise carry over into the next one.
    const auto c = client_for(svc.origin());
    c.set_credentials("c0", "t0");
    const auto started = std::chrono::steady_clock::now();
    const auto r = backend::register_with_halvorn(c, "cam", 1, 2);
    // The bound lies below the client's own 5 s time-out. An endless body therefore has to be
    // given up because of its size; waiting for the time-out would already fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << k.what;
    // Checked apart from the text, because text_of gives a string in both cases.
    EXPECT_EQ(r.ok(), k.stored) << k.what;
    EXPECT_EQ(text_of(r), k.answer) << k.what;
    // The exact match above already implies this as long as the table is right. It still guards
    // the token if a row's expected text is edited carelessly.
    EXPECT_EQ(text_of(r).find("t0"), std::string::npos) << k.what;
    if (!k.stored) {
      // Id and token are replaced together or not at all: a new id beside the old token would be a
      // pair the service never issued.
      EXPECT_EQ(c.camera_id_value(), "c0") << k.what << ": a failed registration changes nothing";
      EXPECT_EQ(c.camera_token_value(), "t0") << k.what;
    } else {
      // The new id is read back here; that the new token is in use shows in the next test, through
      // the Authorization header.
      EXPECT_EQ(c.camera_id_value(), k.answer) << k.what;
    }
  }
}

// The order of calls matters: configuration without a token, registration A, registration B,
// configuration again. The recorded requests are then read by position, 0 for the first
// configuration and 3 for the last.
TEST(CameraNetwork, TwoRegistrationsInARowThenTheConfigurationWithTheLatestToken) {
  FakeHttpService svc;
  // The body names tok-B before the client holds it. The same reply thus serves the call with
  // nothing to mask and the later one, where tok-B is the stored token.
  svc.route(backend::kConfigPath, test_support::json_reply(200, R"({"interval_s":30,"echo":"Bearer tok-B"})"));
  const auto c = client_for(svc.origin());
  const auto before = backend::get_halvorn_config(c);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["interval_s"], 30);
  svc.route(backend::kRegisterPath, test_support::json_reply(200, R"({"camera_id":"A","camera_token":"tok-A"})"));
  EXPECT_EQ(text_of(backend::register_with_halvorn(c, "cam", 1, 2)), "A");
  // A 201 is as good as a 200, and the array form is read by position: B becomes the id and tok-B
  // the token, replacing the pair from A.
  svc.route(backend::kRegisterPath, test_support::json_reply(201, R"(["B","tok-B"])"));
  EXPECT_EQ(text_of(backend::register_with_halvorn(c, "cam", 1, 2)), "B");
  const auto after = backend::get_halvorn_config(c);
  ASSERT_TRUE(after) << after.error();
  // Masking replaces the token inside the string and leaves the text around it, so "Bearer "
  // survives.
  EXPECT_EQ((*after)["echo"], "Bearer ***") << "a configuration echoing the token is masked";
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/dovrenet/config");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  // The configuration call is the one that sends the token as a header, once there is one. Seeing
  // tok-B shows that the second registration replaced tok-A.
  EXPECT_EQ(reqs[3].header("Authorization"), "Bearer tok-B");
  EXPECT_EQ(c.camera_id_value(), "B");
}

// The status plays no part in the outcome: a 401 with a JSON body is a success, and the 502 fails
// because its HTML doesn't decode.
TEST(CameraNetwork, ConfigurationRepliesWhateverTheStatus) {
  FakeHttpService svc;
  const std::string url = svc.origin() + backend::kConfigPath;
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    // Compared with dump(), which writes objects with sorted keys: a reply of {"b":1,"a":2} is
    // expected as {"a":2,"b":1}.
    std::string answer;  // the reply as JSON text, or the failure text
    bool ok;
  };
  // Nesting of 512 must pass and 100000 must fail; the exact limit between them isn't pinned. The
  // 5 MiB row is valid JSON, an empty array padded with spaces, so its size is what gets it
  // refused. The 307 isn't followed: its own body is what fails to decode.
  const Case cases[] = {
      {"401 object", test_support::json_reply(401, R"({"error":"unauthorized"})"), R"({"error":"unauthorized"})", true},
      {"502 html", test_support::reply(502, "<html>Bad gateway</html>", "text/html"), "error decoding response body", false},
      {"array", test_support::json_reply(200, R"([1,"deux",{"b":1,"a":2}])"), R"([1,"deux",{"a":2,"b":1}])", true},
      {"text", test_support::json_reply(200, R"("pause")"), R"("pause")", true},
      {"number", test_support::json_reply(200, "42"), "42", true},
      {"512 deep", test_support::json_reply(200, std::string(512, '[') + std::string(512, ']')), std::string(512, '[') + std::string(512, ']'), true},
      {"100000 deep", test_support::json_reply(200, std::string(100000, '[') + std::string(100000, ']')), "error decoding response body", false},
      {"5 MiB", test_support::json_reply(200, "[" + std::string(5u << 20, ' ') + "]"), "request or response body error for url (" + url + ")", false},
      {"endless", test_support::endless_body(200), "request or response body error for url (" + url + ")", false},
      {"cut", test_support::cut(R"({"a":"0123456789"})"), "request or response body error for url (" + url + ")", false},
      {"307", test_support::redirect(307, "http://127.0.0.1:1/elsewhere"), "error decoding response body", false},
  };
  for (const auto& k : cases) {
    svc.route(backend::kConfigPath, k.route);
    const auto r = backend::get_halvorn_config(client_for(svc.origin()));
    EXPECT_EQ(r.ok(), k.ok) << k.what;
    // The same folding as text_of, written out because the value here is JSON rather than a
    // string.
    EXPECT_EQ(r ? r->dump() : r.error(), k.answer) << k.what;
  }
}

// The capture carries id and token as form fields, not as a header. The order of the parts is part
// of what is checked, as are their values to the last digit.
TEST(CameraNetwork, CaptureFormPartsInOrderWithBareDispositionsAndNoAuthorization) {
  FakeHttpService svc;
  svc.route(backend::kCapturePath, test_support::json_reply(200, R"({"status":"queued","frame":{"id":3},"detection":{"id":9}})"));
  const auto c = client_for(svc.origin());
  c.set_credentials("cam-7", "tok-9");
  EXPECT_EQ(text_of(backend::submit_detection_to_backend(c, 0.85f, 9, 48.5, -2.25)), "capture: queued detection: true");
  // A score of 3 goes through as it is, without being cut to 1, and a longitude of 0 is a real
  // position, not a missing one.
  EXPECT_EQ(text_of(backend::submit_detection_to_backend(c, 3.0f, 0, 123.0, 0.0)), "capture: queued detection: true");
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Numbers from the arguments are written as short as possible, yet the duration is expected as
  // "1.0", with its fraction. Nine detections give 0.90000004; the single-precision test further
  // down covers that figure.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"camera_id", "cam-7"},   {"camera_token", "tok-9"},  {"latitude", "48.5"},    {"longitude", "-2.25"},
      {"motion_score", "0.85"}, {"light_score", "0.5"},     {"object_size", "0.90000004"},
      {"duration_seconds", "1.0"}, {"sky_condition", "clear"}, {"frames_seen", "1"}, {"label", "desktop_cuda_anomaly"}};
  const auto parts = parts_of(reqs[0]);
  // The loop below indexes both lists with one counter, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(parts.size(), expected.size()) << reqs[0].body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Comparing the whole header block also rules out a file name or a content type on the part.
    EXPECT_EQ(parts[i].headers, "Content-Disposition: form-data; name=\"" + expected[i].first + "\"");
    EXPECT_EQ(parts[i].value, expected[i].second) << expected[i].first;
  }
  const auto second = parts_of(reqs[1]);
  // Eleven parts are needed before the fixed positions below can be read: 2 and 3 are the
  // coordinates, 4 the motion score and 6 the object size.
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(second[2].value, "123");
  EXPECT_EQ(second[3].value, "0");
  EXPECT_EQ(second[4].value, "3");
  EXPECT_EQ(second[6].value, "0");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/api/dovrenet/capture");
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_FALSE(r.has_header("Expect"));
    EXPECT_EQ(r.header("User-Agent").rfind("Halvorn-Corvada/0.45 (", 0), 0u);
  }
  // Two requests of the same client must not reuse a boundary.
  EXPECT_NE(test_support::multipart_boundary(reqs[0].header("Content-Type")),
            test_support::multipart_boundary(reqs[1].header("Content-Type")));
}

// The size is the count times 0.1 in single precision, printed with the fewest digits that read
// back to the same float. 9 × 0.1f rounds to 0.90000004, where 9 / 10 would print 0.9; 13 gives
// 1.3000001, while 10 and 64 come out clean as 1 and 6.4. Computing in double would change the
// text that is sent.
TEST(CameraNetwork, ObjectSizeInSinglePrecision) {
  FakeHttpService svc;
  // An empty 200 counts as an accepted capture, so each call below succeeds without a JSON reply.
  svc.route(backend::kCapturePath, test_support::reply(200, ""));
  const auto c = client_for(svc.origin());
  c.set_credentials("cam", "tok");
  const std::pair<std::size_t, const char*> cases[] = {{0, "0"}, {9, "0.90000004"}, {10, "1"}, {13, "1.3000001"}, {64, "6.4"}};
  // Sent one after the other, so request i belongs to case i in the loop below.
  for (const auto& [n, text] : cases) ASSERT_TRUE(backend::submit_detection_to_backend(c, 1.0f, n, 1.0, 2.0));
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto parts = parts_of(reqs[i]);
    ASSERT_EQ(parts.size(), 11u);
    EXPECT_EQ(parts[6].value, cases[i].second) << cases[i].first << " detections";
  }
}

// A 2xx reply is never turned into a failure, however poor its body; any other status is, with the
// status line and the body's text in the message.
TEST(CameraNetwork, CaptureRepliesAndRefusals) {
  FakeHttpService svc, elsewhere;
  // This host would answer with a success, so a redirect that was followed would show both in the
  // returned text and in the host's list of requests.
  elsewhere.route("/steal", test_support::reply(200, R"({"status":"stolen"})"));
  auto echo = test_support::reply(500, "bad token tok-9 for cam-7");
  // The literal is split because a hex escape takes in as many hex digits as follow: unsplit, the
  // e of "es" would be read as part of the escape.
  auto latin = test_support::reply(422, "donn\xe9" "es", "text/plain; charset=latin1");
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    std::string answer;
  };
  // Detection is true when it is present and not null, so {} and 0 both count. The array form
  // holds status, frame and detection by position. A reply that doesn't fit falls back as a whole:
  // ["stored"] loses its status, and a missing status also discards the detection beside it. In
  // both kinds of outcome the token is masked, while the id cam-7 stays readable.
  const Case cases[] = {
      {"empty 200", test_support::reply(200, ""), "capture: ok detection: false"},
      {"queued, detection null", test_support::json_reply(200, R"({"status":"queued","detection":null})"), "capture: queued detection: false"},
      {"queued, detection object", test_support::json_reply(200, R"({"status":"queued","detection":{}})"), "capture: queued detection: true"},
      {"detection 0", test_support::json_reply(200, R"({"status":"s","detection":0})"), "capture: s detection: true"},
      {"array form", test_support::json_reply(200, R"(["stored",null,{"id":1}])"), "capture: stored detection: true"},
      {"array form, no detection", test_support::json_reply(200, R"(["stored",{"f":1},null])"), "capture: stored detection: false"},
      {"short array", test_support::json_reply(200, R"(["stored"])"), "capture: ok detection: false"},
      {"status missing", test_support::json_reply(200, R"({"detection":{}})"), "capture: ok detection: false"},
      {"status a number", test_support::json_reply(200, R"({"status":1})"), "capture: ok detection: false"},
      {"not JSON", test_support::reply(200, "merci"), "capture: ok detection: false"},
      {"status echoing the token", test_support::json_reply(200, R"({"status":"tok-9 ok"})"), "capture: *** ok detection: false"},
      {"endless 200", test_support::endless_body(200), "capture: ok detection: false"},
      {"404 empty", test_support::reply(404, ""), "backend rejected: 404 Not Found - "},
      {"500 echoing the token", echo, "backend rejected: 500 Internal Server Error - bad token *** for cam-7"},
      {"422 latin-1", latin, "backend rejected: 422 Unprocessable Entity - données"},
      {"599", test_support::reply(599, "x"), "backend rejected: 599 <unknown status code> - x"},
      {"500 endless", test_support::endless_body(500), "backend rejected: 500 Internal Server Error - "},
      {"307 to another host", test_support::redirect(307, elsewhere.origin() + "/steal"), "backend rejected: 307 Temporary Redirect - "},
  };
  for (const auto& k : cases) {
    svc.route(backend::kCapturePath, k.route);
    const auto c = client_for(svc.origin());
    c.set_credentials("cam-7", "tok-9");
    EXPECT_EQ(text_of(backend::submit_detection_to_backend(c, 0.5f, 1, 1.0, 2.0)), k.answer) << k.what;
  }
  // A 307 asks for the same method and body at the new address, and this body holds the token, so
  // following it would hand the token to another host.
  EXPECT_TRUE(elsewhere.requests().empty()) << "the capture form was posted again to the redirect's host";
}

// Both conditions are checked before anything is sent. The first call has a position but no
// credentials, which shows that a missing registration has its own text.
TEST(CameraNetwork, CaptureWithoutRegistrationOrPositionSendsNothing) {
  FakeHttpService svc;
  svc.route(backend::kCapturePath, test_support::reply(200, ""));
  const auto c = client_for(svc.origin());
  EXPECT_EQ(text_of(backend::submit_detection_to_backend(c, 0.5f, 1, 1.0, 2.0)), "Not registered. Call register first.");
  c.set_credentials("cam", "tok");
  // Half a position is treated like none: latitude without longitude, the reverse, and neither
  // give the same refusal.
  const std::pair<std::optional<double>, std::optional<double>> missing[] = {
      {48.5, std::nullopt}, {std::nullopt, 2.0}, {std::nullopt, std::nullopt}};
  for (const auto& [lat, lon] : missing)
    EXPECT_EQ(text_of(backend::submit_detection_to_backend(c, 0.5f, 1, lat, lon)),
              "No position: a capture is never shared without lat and lon.");
  // The route would have answered 200, so an empty list means the calls stopped on the client's
  // side.
  EXPECT_TRUE(svc.requests().empty());
}

TEST(CameraNetwork, ObservationBodyInOrderWithNullsAndNoCredentials) {
  FakeHttpService svc;
  // An endless body behind a 201: the call must return "submitted" on the strength of the status,
  // without needing the body to end.
  auto created = test_support::endless_body(201);
  svc.route(backend::kObservationPath, created);
  const auto c = client_for(svc.origin());
  // No credentials are set yet and the call still succeeds: unlike a capture, an observation needs
  // no registration. The longitude of 400 is passed on without a range check.
  EXPECT_EQ(text_of(backend::submit_observation_to_backend(c, "Lueur orange, 3 s", 48.5, 400, std::nullopt, std::nullopt)),
            "submitted");
  c.set_credentials("cam-7", "tok-9");
  EXPECT_EQ(text_of(backend::submit_observation_to_backend(c, "x", -1, 2, 10.5, -20)), "submitted");
  // The body holds the token, but the failure text is the status line alone, so nothing from the
  // reply is quoted.
  svc.route(backend::kObservationPath, test_support::reply(500, "panne tok-9"));
  EXPECT_EQ(text_of(backend::submit_observation_to_backend(c, "x", 1, 2, std::nullopt, 3)), "500 Internal Server Error");
  svc.route(backend::kObservationPath, test_support::redirect(307, "http://127.0.0.1:1/"));
  EXPECT_EQ(text_of(backend::submit_observation_to_backend(c, "x", 1, 2, std::nullopt, 3)), "307 Temporary Redirect");
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/observations");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Missing sky coordinates are written as null; the keys stay in place.
  EXPECT_EQ(reqs[0].body,
            R"({"description":"Lueur orange, 3 s","latitude":48.5,"longitude":400.0,"sky_ra":null,"sky_dec":null,"source":"desktop_corvada"})");
  EXPECT_EQ(reqs[1].body, R"({"description":"x","latitude":-1.0,"longitude":2.0,"sky_ra":10.5,"sky_dec":-20.0,"source":"desktop_corvada"})");
  // The two sky coordinates are independent: one can be null while the other holds a number,
  // unlike the position of a capture.
  EXPECT_EQ(reqs[2].body, R"({"description":"x","latitude":1.0,"longitude":2.0,"sky_ra":null,"sky_dec":3.0,"source":"desktop_corvada"})");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.has_header("Authorization"));
    // From the second request on the client holds cam-7 and tok-9, so their absence from the body
    // says something.
    EXPECT_EQ(r.body.find("tok-9"), std::string::npos);
    EXPECT_EQ(r.body.find("cam-7"), std::string::npos);
  }
}

// Three ways a call can go nowhere: a service that keeps silent, a certificate that isn't
// accepted, and plain http to a distant host. Each entry point adds its own prefix, or none, to
// the same underlying text.
TEST(CameraNetwork, HostileServicesGetAClearTextEach) {
  FakeHttpService svc;
  svc.route(backend::kRegisterPath, test_support::delayed(20s, "{}"));
  svc.route(backend::kConfigPath, test_support::delayed(20s, "{}"));
  svc.route(backend::kCapturePath, test_support::delayed(20s, "{}"));
  svc.route(backend::kObservationPath, test_support::delayed(20s, "{}"));
  // 300 ms per call makes about 1.2 s for the four calls, well inside the 5 s checked below;
  // waiting out a single 20 s delay would exceed it.
  const auto c = client_for(svc.origin(), 300);
  c.set_credentials("cam", "tok");
  const std::string o = svc.origin();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(backend::register_with_halvorn(c, "h", 1, 2)),
            "register request failed: error sending request for url (" + o + "/api/dovrenet/cameras/register)");
  const auto config = backend::get_halvorn_config(c);
  EXPECT_EQ(config ? config->dump() : config.error(), "error sending request for url (" + o + "/api/dovrenet/config)");
  EXPECT_EQ(text_of(backend::submit_detection_to_backend(c, 1, 1, 1.0, 2.0)),
            "submit failed: error sending request for url (" + o + "/api/dovrenet/capture)");
  EXPECT_EQ(text_of(backend::submit_observation_to_backend(c, "d", 1, 2, std::nullopt, std::nullopt)),
            "error sending request for url (" + o + "/api/observations)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the time-out bounds every call";
  // Four calls, four requests. A silent service may already have acted on a request, so a repeat
  // could register or submit twice.
  EXPECT_EQ(svc.requests().size(), 4u) << "nothing is retried";

  // A self-signed certificate: refused, nothing sent.
  test_support::FakeTlsService tls;
  const auto over_tls = client_for(tls.origin());
  over_tls.set_credentials("cam", "tok");
  EXPECT_EQ(text_of(backend::register_with_halvorn(over_tls, "h", 1, 2)),
            "register request failed: error sending request for url (" + tls.origin() + "/api/dovrenet/cameras/register)");
  EXPECT_EQ(text_of(backend::submit_detection_to_backend(over_tls, 1, 1, 1.0, 2.0)),
            "submit failed: error sending request for url (" + tls.origin() + "/api/dovrenet/capture)");
  // The handshake never completes, so no HTTP bytes, and with them no token, reach the service.
  EXPECT_EQ(tls.handshakes_completed(), 0);
  EXPECT_EQ(tls.received(), "");

  // Plain http to a host other than loopback: refused before anything leaves.
  const auto plain = client_for("http://corvada.service.invalid/");
  plain.set_credentials("cam", "tok");
  // "builder error" instead of "error sending request" shows that the address itself is refused
  // before a connection is tried. Plain http to the fake service works in the other tests because
  // it is on loopback. The closing slash of the base is dropped here too.
  EXPECT_EQ(text_of(backend::register_with_halvorn(plain, "h", 1, 2)),
            "register request failed: builder error for url (http://corvada.service.invalid/api/dovrenet/cameras/register)");
  EXPECT_EQ(text_of(backend::submit_detection_to_backend(plain, 1, 1, 1.0, 2.0)),
            "submit failed: builder error for url (http://corvada.service.invalid/api/dovrenet/capture)");
  const auto cfg = backend::get_halvorn_config(plain);
  EXPECT_EQ(cfg ? cfg->dump() : cfg.error(), "builder error for url (http://corvada.service.invalid/api/dovrenet/config)");
}

// A copy is a second handle on the same state: credentials stored through one are seen through the
// other, also from several threads at once.
TEST(CameraNetwork, CopiesShareCredentialsAndConnections) {
  FakeHttpService svc;
  svc.route(backend::kRegisterPath, test_support::json_reply(200, R"({"camera_id":"c1","camera_token":"t1"})"));
  svc.route(backend::kCapturePath, test_support::json_reply(200, R"({"status":"ok"})"));
  const auto original = client_for(svc.origin());
  const backend::BackendClient copy = original;
  // The registration goes through the copy, and the id is then read from the original.
  EXPECT_EQ(text_of(backend::register_with_halvorn(copy, "h", 1, 2)), "c1");
  EXPECT_EQ(original.camera_id_value(), "c1");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // The index is captured by value because the loop moves on while the threads run; the rest is
  // captured by reference, which holds since they are joined before the test ends.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      const backend::BackendClient mine = original;
      for (int k = 0; k < 3; ++k)
        good += text_of(backend::submit_detection_to_backend(mine, 1.0f, std::size_t(i), 1.0, 2.0)) == "capture: ok detection: false";
    });
  for (auto& t : threads) t.join();
  // Four threads of three captures each; a true comparison adds 1, so 12 means that none failed.
  EXPECT_EQ(good.load(), 12);
  // One registration and twelve captures make 13 requests. One connection for the registration and
  // at most one for each of the four threads gives 5; without reuse there would be 13.
  EXPECT_LE(svc.connections_accepted(), 5) << "copies reuse the client's connections";
}

}  // namespace

}  // namespace camera_network_test
