// The locator's request body and its geometric fallback: boxes, 32-bit frame sides, points
// that do not count, the score labels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/locator.hpp"

namespace {

using nlohmann::json;

// Every field is taken as json rather than as a number so that cases can pass wrong types,
// negative sides or values beyond 32 bits.
json request(json width, json height, json detections, json score = 0.5) {
  return json{{"width", width}, {"height", height}, {"detections", detections}, {"score", score}, {"source", "t"}};
}

json box(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
  return json{{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}};
}

// An index splits into x = index mod width and y = index / width. With width 100, 205 is (5, 2)
// and 1010 is (10, 10); five pixels of margin give -3 to 15 down the frame, cut to 0 to 15.
// Corners are inclusive, so the largest x is width - 1.
TEST(LocatorFallback, Boxes) {
  struct Case {
    const char* what;
    json request;
    json box;
  };
  const json big = json(std::uint64_t{1} << 63);  // beyond the signed 64-bit range
  // With no usable point the box is the frame's centre plus and minus 6: 640 by 480 gives 314 to
  // 326 and 234 to 246. A negative index wraps in x only: -5 lands on x = 95, and its row is
  // clamped to 0. Missing, negative or fractional sides fall back to 80 by 60, so 205 becomes (45,
  // 2), whereas 3000000000 is kept as 32 bits, turns negative and leaves no point to count.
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
  // The thresholds are strict and compared in double precision. locate_request widens 2.2f to
  // 2.200000047683716, which is above 2.2, while a plain double 2.2 is not and drops to the middle
  // label. A null or a text scores as the weakest label, even "9".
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
  // The seven keys are box, label, confidence and the four checked just above, so a new key in the
  // reply has to be counted here.
  EXPECT_EQ(out.size(), 7u);
}

TEST(LocatorRequest, BodyKeysAndDefaults) {
  // The expected text has its keys in alphabetical order because nlohmann's default object is
  // sorted. The index -5 goes out as given; wrapping is left to the fallback.
  const json r = backend::locate_request(640, 480, {205, -5}, 2.2f, "photo.jpg", std::nullopt, std::nullopt);
  EXPECT_EQ(r.dump(), R"({"detections":[205,-5],"height":480,"image_path":null,"prompt":"small bright moving object, )"
                      R"(meteor trail, aircraft light, satellite, lens flare","score":2.200000047683716,"source":"photo.jpg",)"
                      R"("width":640})");
  const json given = backend::locate_request(1, 2, {}, std::numeric_limits<float>::infinity(), "s", "/tmp/a.png", "trail");
  EXPECT_EQ(given.at("image_path"), "/tmp/a.png");
  EXPECT_EQ(given.at("prompt"), "trail");
  // Infinity and NaN have no JSON form. The check is on the value itself, before any dump, so the
  // request builder must already have replaced them with null.
  EXPECT_TRUE(given.at("score").is_null());
  EXPECT_TRUE(backend::locate_request(1, 2, {}, std::nanf(""), "s", std::nullopt, std::nullopt).at("score").is_null());
}

}  // namespace
