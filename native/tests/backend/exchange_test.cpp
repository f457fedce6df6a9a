// dovrenet_triangulate, submit_track_observation and publish_night against a fake web service
// on 127.0.0.1: what the service receives, the replies handed on, every failure text.
#include <gtest/gtest.h>

#include "backend/network_exchange.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_env.hpp"

namespace {

using lib::json;
using test_support::call;
using test_support::FakeHttpService;
using test_support::reply;
using test_support::ScopedEnv;

class FakeWebService : public ::testing::Test {
 protected:
  FakeHttpService web_;
  ScopedEnv env_{"HC_WEB_SERVICE_ORIGIN", web_.origin()};
};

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
    EXPECT_EQ(out.reply.value, json::parse(body)) << c.args;
  }
  const auto got = web_.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "GET");
    EXPECT_EQ(got[i].path, "/api/triangulate");
    EXPECT_EQ(got[i].query, cases[i].query) << cases[i].args;
    EXPECT_FALSE(got[i].has_header("User-Agent"));
    EXPECT_FALSE(got[i].has_header("Authorization"));
  }
  auto negative = call("dovrenet_triangulate", json{{"days", -1}});
  ASSERT_FALSE(negative.ok);
  EXPECT_EQ(negative.error.rfind("invalid args `days` for command `dovrenet_triangulate`: ", 0), 0u) << negative.error;
  EXPECT_EQ(web_.requests().size(), std::size(cases));
}

TEST_F(FakeWebService, TriangulationFailures) {
  const std::string target = "/api/triangulate?days=7";
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    std::string error;
  };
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
  const std::string closed = FakeHttpService::closed_origin();
  ScopedEnv elsewhere("HC_WEB_SERVICE_ORIGIN", closed);
  auto out = call("dovrenet_triangulate", json::object());
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error, "réseau: error sending request for url (" + closed + target + ")");
}

}  // namespace
