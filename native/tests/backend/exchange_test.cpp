// dovrenet_triangulate, submit_track_observation and publish_night against a fake web service
// on 127.0.0.1: what the service receives, the replies handed on, every failure text.
#include <gtest/gtest.h>

#include "backend/network_exchange.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_env.hpp"

namespace exchange_test {

namespace {

using lib::json;
using test_support::call;
using test_support::FakeHttpService;
using test_support::reply;
using test_support::ScopedEnv;

// Gives each test its own fake service and points the commands at it through the environment. The
// tests call commands by name, as the application's page does, and then compare the reply with
// what the service recorded.
class FakeWebService : public ::testing::Test {
 protected:
  FakeHttpService web_;
  // Declared after web_ on purpose: members are built in order, so the origin exists when it is
  // read here, and the variable is released before the service goes away.
  ScopedEnv env_{"HC_WEB_SERVICE_ORIGIN", web_.origin()};
};

// The number of days is brought into the range 1 to 30: 0 becomes 1 and 90 becomes 30. A missing
// or null value means 7.
TEST_F(FakeWebService, TriangulationDays) {
  const char* body = R"([{"candidates":[{"time_utc":"2025-03-01T21:05:09+00:00","miss_m":120.5}]}])";
  web_.route("/api/triangulate", reply(200, body, "application/json"));
  struct Case {
    json args;
    const char* query;
  };
  const Case cases[] = {{json::object(), "days=7"}, {json{{"days", nullptr}}, "days=7"}, {json{{"days", 0}}, "days=1"},
                        {json{{"days", 1}}, "days=1"},  {json{{"days", 30}}, "days=30"},  {json{{"days", 90}}, "days=30"}};
  for (const auto& c : cases) {
    auto out = call("dovrenet_triangulate", c.args);
    ASSERT_TRUE(out.ok) << c.args << ": " << out.error;
    // The reply is handed on whole, without picking out or renaming fields.
    EXPECT_EQ(out.reply.value, json::parse(body)) << c.args;
  }
  const auto got = web_.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "GET");
    EXPECT_EQ(got[i].path, "/api/triangulate");
    EXPECT_EQ(got[i].query, cases[i].query) << cases[i].args;
    // These commands send neither a client name nor a token, in contrast to the camera calls.
    EXPECT_FALSE(got[i].has_header("User-Agent"));
    EXPECT_FALSE(got[i].has_header("Authorization"));
  }
  // A negative number isn't raised to 1 as 0 is: it fails while the arguments are read. The count
  // below stays at six, so nothing was sent.
  auto negative = call("dovrenet_triangulate", json{{"days", -1}});
  ASSERT_FALSE(negative.ok);
  // The part after the prefix is the argument reader's own wording and isn't pinned.
  EXPECT_EQ(negative.error.rfind("invalid args `days` for command `dovrenet_triangulate`: ", 0), 0u) << negative.error;
  EXPECT_EQ(web_.requests().size(), std::size(cases));
}

TEST_F(FakeWebService, TriangulationFailures) {
  // Needed for the last failure of this test, whose text quotes the full address, the default of
  // seven days included.
  const std::string target = "/api/triangulate?days=7";
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    std::string error;
  };
  // The status is judged before the body: the 500 carries valid JSON and fails all the same. A 2xx
  // has to decode, so an empty body is a failure here.
  const Case cases[] = {
      {"404", reply(404, "absent"), "API triangulation: HTTP 404 Not Found"},
      {"500", reply(500, "{}", "application/json"), "API triangulation: HTTP 500 Internal Server Error"},
      {"503", reply(503, ""), "API triangulation: HTTP 503 Service Unavailable"},
      {"non-JSON", reply(200, "<html/>", "text/html"), "réponse: error decoding response body"},
      {"empty 2xx", reply(200, ""), "réponse: error decoding response body"},
  };
  for (const auto& c : cases) {
    web_.route("/api/triangulate", c.route);
    auto out = call("dovrenet_triangulate", json::object());
    ASSERT_FALSE(out.ok) << c.what;
    EXPECT_EQ(out.error, c.error) << c.what;
  }
  // Redirects are followed to http and https addresses only.
  FakeHttpService moved;
  // A GET may be followed to another port, and the candidates then come from there. The two
  // commands that post don't follow a redirect; the last test covers them.
  moved.route("/ici", reply(200, R"({"candidates":[]})", "application/json"));
  web_.route("/api/triangulate", test_support::redirect(302, moved.origin() + "/ici"));
  auto followed = call("dovrenet_triangulate", json::object());
  ASSERT_TRUE(followed.ok) << followed.error;
  EXPECT_EQ(followed.reply.value, (json{{"candidates", json::array()}}));
  // The scheme of the new address is checked at the redirect, so the ftp address is refused with a
  // text of its own.
  web_.route("/api/triangulate", test_support::redirect(307, "ftp://127.0.0.1/candidates"));
  auto refused = call("dovrenet_triangulate", json::object());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("réseau: error following redirect for url (", 0), 0u) << refused.error;

  const std::string closed = FakeHttpService::closed_origin();
  // Set over the fixture's value for the rest of the test. The next call picks it up, so the
  // address is read per call and not once at start-up.
  ScopedEnv elsewhere("HC_WEB_SERVICE_ORIGIN", closed);
  auto out = call("dovrenet_triangulate", json::object());
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error, "réseau: error sending request for url (" + closed + target + ")");
}

// Arguments for a track observation that would be accepted. The coordinates are JSON values, so a
// case can pass a number, a null, or kAbsent to leave the key out.
json observation(std::string title = "Trace lumineuse", std::string description = "Ligne de visée",
                 json lat = 45.5, json lon = -1.25) {
  json a{{"title", title}, {"description", description}, {"location", "Bordeaux"}, {"date", "2025-03-01T21:05:09.000Z"}};
  // A discarded value is the marker for "no such key". Null can't play that part, since a key that
  // is present and null is a case of its own.
  if (!lat.is_discarded()) a["lat"] = lat;
  if (!lon.is_discarded()) a["lon"] = lon;
  return a;
}
// The library uses this kind of value for failed parsing; here it never enters the arguments, it
// just tells observation() to skip the key.
const json kAbsent = json(json::value_t::discarded);

// The form's parts as the service received them: (name, value), each part checked to carry only
// its name.
std::vector<std::pair<std::string, std::string>> form_of(const test_support::RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string boundary = test_support::multipart_boundary(r.header("Content-Type"));
  EXPECT_FALSE(boundary.empty()) << r.header("Content-Type");
  for (const auto& p : test_support::split_multipart(r.body, boundary)) {
    const std::string head = "Content-Disposition: form-data; name=\"";
    EXPECT_EQ(p.headers.rfind(head, 0), 0u) << p.headers;
    // Without a line break the part has a single header line.
    EXPECT_EQ(p.headers.find("\r\n"), std::string::npos) << p.headers;  // no content type of its own
    EXPECT_EQ(p.headers.find("filename"), std::string::npos) << p.headers;
    // Takes what stands between the opening quote, where head ends, and the closing one, hence the
    // 1 taken off: name="title" gives title.
    const std::string name = p.headers.substr(head.size(), p.headers.size() - head.size() - 1);
    out.emplace_back(name, p.value);
  }
  return out;
}

using Form = std::vector<std::pair<std::string, std::string>>;

// The parts expected whatever the position, in the order of sending. Type, author and language are
// fixed by the command; the other four come from the arguments.
Form base_form(const json& args) {
  return {{"type", "video-anchor"},       {"title", args.at("title")},   {"description", args.at("description")},
          {"location", args.at("location")}, {"date", args.at("date")}, {"author_name", "Station Corvada"},
          {"language", "fr"}};
}

// Order is compared as well as content, because the expected form is a list and not a map.
TEST_F(FakeWebService, TrackObservationFormInOrder) {
  web_.route("/api/observations", reply(201, R"({"observation":{"id":42},"extra":[1]})", "application/json"));
  struct Case {
    const char* what;
    json args;
    std::vector<std::pair<std::string, std::string>> position;  // the parts after language
  };
  // Latitude and longitude go out together or not at all: with one missing or null, the other is
  // dropped and the observation is still accepted. Numbers take the fewest digits that read back
  // to the same double, without an exponent: 1e-7 becomes 0.0000001 and 44 stays 44. Line breaks,
  // dashes and quotation marks inside a text have to arrive unchanged and must not split a part.
  const Case cases[] = {
      {"both", observation("T", "D", 45.5, -1.25), {{"latitude", "45.5"}, {"longitude", "-1.25"}}},
      {"whole", observation("T", "D", 44, 0), {{"latitude", "44"}, {"longitude", "0"}}},
      {"shortest digits", observation("T", "D", 0.1, -179.99999999999997),
       {{"latitude", "0.1"}, {"longitude", "-179.99999999999997"}}},
      {"tiny, never an exponent", observation("T", "D", 1e-7, 123456.789),
       {{"latitude", "0.0000001"}, {"longitude", "123456.789"}}},
      {"lon absent", observation("T", "D", 45.5, kAbsent), {}},
      {"lon null", observation("T", "D", 45.5, nullptr), {}},
      {"lat null", observation("T", "D", nullptr, 2.0), {}},
      {"neither", observation("T", "D", kAbsent, kAbsent), {}},
      {"texts unchanged", observation("« Été » & co\r\n--x", "multi\nligne; name=\"z\"", kAbsent, kAbsent), {}},
  };
  for (const auto& c : cases) {
    auto out = call("submit_track_observation", c.args);
    ASSERT_TRUE(out.ok) << c.what << ": " << out.error;
    EXPECT_EQ(out.reply.value, json::parse(R"({"observation":{"id":42},"extra":[1]})")) << c.what;
  }
  const auto got = web_.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i].method, "POST") << c.what;
    // The target includes the query, so this also checks that nothing is added after the path.
    EXPECT_EQ(got[i].target(), "/api/observations") << c.what;
    EXPECT_FALSE(got[i].has_header("User-Agent")) << c.what;
    EXPECT_FALSE(got[i].has_header("Authorization")) << c.what;
    // The position follows the language, so its parts are appended to the fixed ones.
    Form want = base_form(c.args);
    want.insert(want.end(), c.position.begin(), c.position.end());
    EXPECT_EQ(form_of(got[i]), want) << c.what;
  }
}

// Limits of 300 bytes for the title and 20000 for the description, both inclusive. An oversized
// text is refused, not shortened.
TEST_F(FakeWebService, TrackObservationSizesInBytesBeforeAnything) {
  web_.route("/api/observations", reply(200, R"({"observation":{"id":1}})", "application/json"));
  // Counted in characters this title would pass, 200 against 300; counted in bytes it is one over.
  // It tells the two ways of counting apart.
  std::string accented_200;  // 200 characters, 101 of them two bytes long: 301 bytes
  for (int i = 0; i < 101; ++i) accented_200 += "é";
  accented_200 += std::string(99, 'a');
  std::string accented_300;  // 150 characters, 300 bytes
  for (int i = 0; i < 150; ++i) accented_300 += "é";
  struct Case {
    const char* what;
    std::string title, description;
    bool sent;
  };
  // The last row makes the same point for the description: 10001 characters of two bytes are 20002
  // bytes.
  const Case cases[] = {
      {"title 300 bytes", std::string(300, 't'), "d", true},
      {"title 301 bytes", std::string(301, 't'), "d", false},
      {"title 150 accented", accented_300, "d", true},
      {"title 200 characters, 101 accented", accented_200, "d", false},
      {"description 20000 bytes", "t", std::string(20000, 'd'), true},
      {"description 20001 bytes", "t", std::string(20001, 'd'), false},
      {"description 10001 accented", "t", [] {
         std::string s;
         for (int i = 0; i < 10001; ++i) s += "è";
         return s;
       }(), false},
  };
  // The running number of accepted rows. Comparing it after each row shows that a refusal sent
  // nothing, not just that the totals agree at the end.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto out = call("submit_track_observation", observation(c.title, c.description));
    if (c.sent) {
      ++sent;
      ASSERT_TRUE(out.ok) << c.what << ": " << out.error;
    } else {
      ASSERT_FALSE(out.ok) << c.what;
      EXPECT_EQ(out.error, "fiche trop volumineuse") << c.what;
    }
    EXPECT_EQ(web_.requests().size(), sent) << c.what;
  }
  // Too large and nowhere to send it: the size is judged first.
  ScopedEnv elsewhere("HC_WEB_SERVICE_ORIGIN", FakeHttpService::closed_origin());
  auto out = call("submit_track_observation", observation(std::string(301, 't')));
  EXPECT_EQ(out.error, "fiche trop volumineuse");
  // A required key that is missing is reported by name. The coordinates are missing too and aren't
  // mentioned, since they are optional.
  auto missing = call("submit_track_observation", json{{"title", "t"}, {"description", "d"}, {"date", "x"}});
  EXPECT_EQ(missing.error, "command submit_track_observation missing required key location");
}

// The value of report becomes the whole body; the wrapper around it isn't sent.
TEST_F(FakeWebService, NightReportSentCompactAndSorted) {
  web_.route("/api/night-report", reply(200, R"({"page":"https://example.test/nuit/12"})", "application/json"));
  struct Case {
    const char* args;  // the argument text as the page sends it
    const char* body;
  };
  // Object keys are sorted at each depth, while arrays keep their order: [3,{"b":1,"a":2}] becomes
  // [3,{"a":2,"b":1}]. Accented letters and quotation marks go out as UTF-8, not as escapes. A
  // report needn't be an object: 7 and null are sent as they are.
  const Case cases[] = {
      {R"({"report":{"z":1,"a":{"y":[{"d":1,"c":2.5}],"b":null},"m":"nuit « claire »"}})",
       R"({"a":{"b":null,"y":[{"c":2.5,"d":1}]},"m":"nuit « claire »","z":1})"},
      {R"({"report":[3,{"b":1,"a":2}]})", R"([3,{"a":2,"b":1}])"},
      {R"({"report":7})", "7"},
      {R"({"report":null})", "null"},
  };
  for (const auto& c : cases) {
    auto out = call("publish_night", json::parse(c.args));
    ASSERT_TRUE(out.ok) << c.args << ": " << out.error;
    EXPECT_EQ(out.reply.value, (json{{"page", "https://example.test/nuit/12"}})) << c.args;
  }
  const auto got = web_.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].target(), "/api/night-report");
    // Just the start is compared, which leaves room for a charset after it.
    EXPECT_EQ(got[i].header("Content-Type").rfind("application/json", 0), 0u) << got[i].header("Content-Type");
    EXPECT_EQ(got[i].body, cases[i].body);
    EXPECT_FALSE(got[i].has_header("User-Agent"));
    EXPECT_FALSE(got[i].has_header("Authorization"));
  }
  // No report key is an error, unlike a report that is null, which was sent above.
  auto missing = call("publish_night", json::object());
  EXPECT_EQ(missing.error, "command publish_night missing required key report");
  EXPECT_EQ(web_.requests().size(), std::size(cases));
}

// Both commands meet the same replies, but their texts differ in the prefix and even in the space
// before the colon: "réponse :" for the observation, "réponse:" for the publication. The strings
// are compared exactly, so the difference has to be kept.
TEST_F(FakeWebService, ObservationAndPublicationFailureTexts) {
  struct Case {
    const char* what;
    std::optional<test_support::FakeRoute> route;  // none: nothing listens
    std::string observation, publication;          // "" for a text that names the address
  };
  // A 204 passes the status check and then fails on its empty body, because both commands need
  // JSON back. The rows with empty texts depend on an address known at run time and are filled in
  // by the loop.
  const Case cases[] = {
      {"no listener", std::nullopt, "", ""},
      {"404", reply(404, "absent"), "Dovrenet : HTTP 404 Not Found", "API publication: HTTP 404 Not Found"},
      {"500", reply(500, "{}", "application/json"), "Dovrenet : HTTP 500 Internal Server Error",
       "API publication: HTTP 500 Internal Server Error"},
      {"503", reply(503, ""), "Dovrenet : HTTP 503 Service Unavailable", "API publication: HTTP 503 Service Unavailable"},
      {"non-JSON", reply(200, "merci", "text/plain"), "réponse : error decoding response body",
       "réponse: error decoding response body"},
      {"empty 2xx", reply(204, ""), "réponse : error decoding response body", "réponse: error decoding response body"},
      {"cut body", test_support::cut(R"({"observation":{"id":42},"page":"https://example.test/n"})"), "", ""},
  };
  const std::string closed = FakeHttpService::closed_origin();
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so the closed address set for the first row is gone before
    // the next row uses the fake service.
    std::optional<ScopedEnv> elsewhere;
    std::string origin = web_.origin();
    std::string obs_text = c.observation, pub_text = c.publication;
    if (!c.route) {
      elsewhere.emplace("HC_WEB_SERVICE_ORIGIN", closed);
      origin = closed;
      obs_text = "réseau : error sending request for url (" + origin + "/api/observations)";
      pub_text = "réseau: error sending request for url (" + origin + "/api/night-report)";
    } else {
      web_.route("/api/observations", *c.route);
      web_.route("/api/night-report", *c.route);
      // Among the rows that have a route, just the cut body leaves its text empty. Its message
      // names the address without the word "sending": the request went out and the reply broke
      // off.
      if (obs_text.empty()) {
        obs_text = "réponse : request or response body error for url (" + origin + "/api/observations)";
        pub_text = "réponse: request or response body error for url (" + origin + "/api/night-report)";
      }
    }
    auto obs = call("submit_track_observation", observation());
    ASSERT_FALSE(obs.ok) << c.what;
    EXPECT_EQ(obs.error, obs_text) << c.what;
    // The inner double braces make an object with the one key nuit; the outer ones wrap it as
    // report.
    auto pub = call("publish_night", json{{"report", {{"nuit", "2025-03-01"}}}});
    ASSERT_FALSE(pub.ok) << c.what;
    EXPECT_EQ(pub.error, pub_text) << c.what;
  }
}

// A redirect of a POST is a failure naming its status: the form or the report never turns into
// a GET that "succeeds" at another port.
TEST_F(FakeWebService, RedirectedPostsFailWithTheirStatus) {
  // The target would answer both paths with a success, so a redirect that was followed would make
  // the command succeed and fail the assertions below.
  FakeHttpService moved;
  moved.route("/api/observations", reply(200, "{}", "application/json"));
  moved.route("/api/night-report", reply(200, "{}", "application/json"));
  struct Case {
    int status;
    std::string observation, publication;
  };
  // Clients commonly repeat a POST as a GET after 301, 302 or 303, and keep method and body after
  // 307 or 308. Both groups must end the same way, with the first status in the text.
  const Case cases[] = {
      {301, "Dovrenet : HTTP 301 Moved Permanently", "API publication: HTTP 301 Moved Permanently"},
      {302, "Dovrenet : HTTP 302 Found", "API publication: HTTP 302 Found"},
      {303, "Dovrenet : HTTP 303 See Other", "API publication: HTTP 303 See Other"},
      {307, "Dovrenet : HTTP 307 Temporary Redirect", "API publication: HTTP 307 Temporary Redirect"},
      {308, "Dovrenet : HTTP 308 Permanent Redirect", "API publication: HTTP 308 Permanent Redirect"},
  };
  for (const auto& c : cases) {
    web_.route("/api/observations", test_support::redirect(c.status, moved.origin() + "/api/observations"));
    web_.route("/api/night-report", test_support::redirect(c.status, moved.origin() + "/api/night-report"));
    auto obs = call("submit_track_observation", observation());
    ASSERT_FALSE(obs.ok) << c.status;
    EXPECT_EQ(obs.error, c.observation);
    auto pub = call("publish_night", json{{"report", {{"nuit", "2025-03-01"}}}});
    ASSERT_FALSE(pub.ok) << c.status;
    EXPECT_EQ(pub.error, c.publication);
  }
  // The texts alone wouldn't show a request that was sent on and whose answer was ignored, so the
  // target's own list is checked too.
  EXPECT_TRUE(moved.requests().empty()) << moved.requests().size() << " requests reached the redirect's target";
}

}  // namespace

}  // namespace exchange_test
