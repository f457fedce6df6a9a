// The locator's request body and its geometric fallback: boxes, 32-bit frame sides, points
// that do not count, the score labels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/locator.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_env.hpp"

namespace {

using nlohmann::json;

json request(json width, json height, json detections, json score = 0.5) {
  return json{{"width", width}, {"height", height}, {"detections", detections}, {"score", score}, {"source", "t"}};
}

json box(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
  return json{{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}};
}

TEST(LocatorFallback, Boxes) {
  struct Case {
    const char* what;
    json request;
    json box;
  };
  const json big = json(std::uint64_t{1} << 63);  // beyond the signed 64-bit range
  const Case cases[] = {
      {"two points", request(100, 50, {205, 1010}), box(0, 0, 15, 15)},
      {"row clamped", request(100, 50, {9999}), box(94, 44, 99, 49)},
      {"negative index", request(100, 50, {-5}), box(90, 0, 99, 5)},
      {"no detections", request(640, 480, json::array()), box(314, 234, 326, 246)},
      {"largest 32-bit width", request(2147483647, 10, {2147483646}), box(2147483641, 0, 2147483646, 5)},
      {"largest index, narrow frame", request(7, 3, {2147483647}), box(0, 0, 6, 2)},
      {"smallest index", request(100, 50, {-2147483648LL}), box(47, 0, 57, 5)},
      {"low 32 bits of an index", request(100, 50, {(std::int64_t{1} << 32) + 205}), box(0, 0, 10, 7)},
      {"fractions, texts, huge skipped", request(100, 50, {5.5, "205", big, nullptr, 1010}), box(5, 5, 15, 15)},
      {"only skipped values", request(100, 50, {5.5, "205"}), box(44, 19, 56, 31)},
      {"width 0: no point counts", request(0, 50, {205}), box(0, 19, 0, 31)},
      {"width as 32 bits negative", request(3000000000LL, 50, {205}), box(0, 19, 0, 31)},
      {"width low 32 bits", request((std::int64_t{1} << 32) + 100, 50, {205}), box(0, 0, 10, 7)},
      {"height 0", request(100, 0, {205}), box(0, 0, 10, 0)},
      {"sides missing", json{{"detections", {205}}}, box(40, 0, 50, 7)},
      {"sides not integers", request(-100, 5.5, {205}), box(40, 0, 50, 7)},
      {"detections not a list", request(100, 50, "205"), box(44, 19, 56, 31)},
      {"a request that is not an object", json::array({100, 50}), box(34, 24, 46, 36)},
  };
  for (const auto& c : cases) {
    const json out = backend::geometric_locate_fallback(c.request);
    EXPECT_EQ(out.at("box"), c.box) << c.what;
  }
}

TEST(LocatorFallback, ScoreLabelsAfterSinglePrecision) {
  struct Case {
    json score;
    const char* label;
    double confidence;
  };
  const Case cases[] = {
      {backend::locate_request(1, 1, {}, 2.2f, "s", std::nullopt, std::nullopt).at("score"), "candidat visuel fort", 0.72},
      {backend::locate_request(1, 1, {}, 1.2f, "s", std::nullopt, std::nullopt).at("score"), "signal lumineux à revoir",
       0.54},
      {2.2, "signal lumineux à revoir", 0.54},  // a double 2.2 from another caller is not above 2.2
      {1.2, "signal faible ou bruit probable", 0.28},
      {1.0, "signal faible ou bruit probable", 0.28},
      {3, "candidat visuel fort", 0.72},
      {nullptr, "signal faible ou bruit probable", 0.28},
      {"9", "signal faible ou bruit probable", 0.28},
  };
  for (const auto& c : cases) {
    const json out = backend::geometric_locate_fallback(request(100, 50, {205}, c.score));
    EXPECT_EQ(out.at("label"), c.label) << c.score;
    EXPECT_EQ(out.at("confidence"), c.confidence) << c.score;
  }
  const json out = backend::geometric_locate_fallback(request(100, 50, {205}));
  EXPECT_EQ(out.at("integration"), "fallback");
  EXPECT_EQ(out.at("model"), "geometric-fallback");
  EXPECT_EQ(out.at("next_step"), "Lancer scripts/ai_locator_service pour tester LocateAnything-3B en mode expérimental.");
  EXPECT_EQ(out.at("summary"),
            "AI Locator NVIDIA non actif. Corvada utilise une localisation géométrique autour des points détectés.");
  EXPECT_EQ(out.size(), 7u);
}

TEST(LocatorRequest, BodyKeysAndDefaults) {
  const json r = backend::locate_request(640, 480, {205, -5}, 2.2f, "photo.jpg", std::nullopt, std::nullopt);
  EXPECT_EQ(r.dump(), R"({"detections":[205,-5],"height":480,"image_path":null,"prompt":"small bright moving object, )"
                      R"(meteor trail, aircraft light, satellite, lens flare","score":2.200000047683716,"source":"photo.jpg",)"
                      R"("width":640})");
  const json given = backend::locate_request(1, 2, {}, std::numeric_limits<float>::infinity(), "s", "/tmp/a.png", "trail");
  EXPECT_EQ(given.at("image_path"), "/tmp/a.png");
  EXPECT_EQ(given.at("prompt"), "trail");
  EXPECT_TRUE(given.at("score").is_null());
  EXPECT_TRUE(backend::locate_request(1, 2, {}, std::nanf(""), "s", std::nullopt, std::nullopt).at("score").is_null());
}

class FakeLocator : public ::testing::Test {
 protected:
  test_support::FakeHttpService svc_;
  test_support::ScopedEnv env_{"HC_LOCATOR_URL", svc_.origin()};
};

json locate_args() {
  return json{{"width", 100}, {"height", 50}, {"detections", {205, 1010}}, {"score", 2.2}, {"source", "photo.jpg"}};
}

TEST_F(FakeLocator, TheRequestBodyAndTheServicesAnswer) {
  svc_.route("/locate", test_support::json_reply(200, R"({"box":[1,2,3,4],"integration":"x","label":"meteor"})"));
  auto out = test_support::call("locate_candidate_with_ai", locate_args());
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.reply.value, (json{{"box", {1, 2, 3, 4}}, {"integration", "service"}, {"label", "meteor"}}));
  const auto got = svc_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target(), "/locate");
  EXPECT_EQ(got[0].header("Content-Type").rfind("application/json", 0), 0u) << got[0].header("Content-Type");
  EXPECT_FALSE(got[0].has_header("User-Agent"));
  EXPECT_EQ(got[0].body, R"({"detections":[205,1010],"height":50,"image_path":null,"prompt":"small bright moving )"
                         R"(object, meteor trail, aircraft light, satellite, lens flare","score":2.200000047683716,)"
                         R"("source":"photo.jpg","width":100})");

  json given = locate_args();
  given["imagePath"] = "/home/u/Pictures/a.jpg";
  given["prompt"] = nullptr;
  svc_.route("/locate", test_support::json_reply(200, "null"));
  auto null_body = test_support::call("locate_candidate_with_ai", given);
  ASSERT_TRUE(null_body.ok) << null_body.error;
  EXPECT_EQ(null_body.reply.value, (json{{"integration", "service"}}));
  const auto sent = json::parse(svc_.requests().back().body);
  EXPECT_EQ(sent.at("image_path"), "/home/u/Pictures/a.jpg");
  EXPECT_EQ(sent.at("prompt"), backend::kLocatorDefaultPrompt);
}

TEST_F(FakeLocator, FallbackOrError) {
  const json fallback = backend::geometric_locate_fallback(
      backend::locate_request(100, 50, {205, 1010}, 2.2f, "photo.jpg", std::nullopt, std::nullopt));
  ASSERT_EQ(fallback.at("box"), box(0, 0, 15, 15));
  ASSERT_EQ(fallback.at("label"), "candidat visuel fort");
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    const char* error;  // null: the fallback
  };
  const Case cases[] = {
      {"500", test_support::json_reply(500, R"({"box":[1,2,3,4]})"), nullptr},
      {"404", test_support::reply(404, ""), nullptr},
      {"a list", test_support::json_reply(200, "[1,2,3]"), nullptr},
      {"a number", test_support::json_reply(200, "4"), nullptr},
      {"a text", test_support::json_reply(200, R"("box")"), nullptr},
      {"dropped", test_support::dropped(), nullptr},
      {"cut body", test_support::cut(R"({"box":[1,2,3,4],"label":"meteor"})"), nullptr},
      {"non-JSON", test_support::reply(200, "<html>busy</html>", "text/html"),
       "AI Locator response error: error decoding response body"},
      {"empty 2xx", test_support::reply(200, ""), "AI Locator response error: error decoding response body"},
  };
  for (const auto& c : cases) {
    svc_.route("/locate", c.route);
    auto out = test_support::call("locate_candidate_with_ai", locate_args());
    if (c.error) {
      ASSERT_FALSE(out.ok) << c.what;
      EXPECT_EQ(out.error, c.error) << c.what;
    } else {
      ASSERT_TRUE(out.ok) << c.what << ": " << out.error;
      EXPECT_EQ(out.reply.value, fallback) << c.what;
    }
  }
  {
    test_support::ScopedEnv nobody("HC_LOCATOR_URL", test_support::FakeHttpService::closed_origin());
    auto out = test_support::call("locate_candidate_with_ai", locate_args());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.reply.value, fallback);
  }
  // A service that stalls past the time-out (shortened here from 8 s).
  svc_.route("/locate", test_support::delayed(std::chrono::milliseconds(3000), R"({"label":"late"})"));
  const json request = backend::locate_request(100, 50, {205, 1010}, 2.2f, "photo.jpg", std::nullopt, std::nullopt);
  auto stalled = backend::locate_candidate_with_ai(svc_.origin(), request, 300);
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(*stalled, fallback);
}

TEST_F(FakeLocator, ArgumentsAreReadBeforeAnythingIsSent) {
  struct Case {
    const char* key;
    json value;
  };
  const Case cases[] = {{"detections", {205, 12.5}}, {"detections", {2147483648LL}}, {"width", -1},
                        {"score", "2.2"},            {"source", nullptr},             {"imagePath", 5}};
  for (const auto& c : cases) {
    json args = locate_args();
    args[c.key] = c.value;
    auto out = test_support::call("locate_candidate_with_ai", args);
    ASSERT_FALSE(out.ok) << c.key << " " << c.value;
    EXPECT_EQ(out.error.rfind(std::string("invalid args `") + c.key + "` for command `locate_candidate_with_ai`: ", 0),
              0u)
        << out.error;
  }
  EXPECT_TRUE(svc_.requests().empty());
}

}  // namespace
