// sky_verify, anchor_video_track and celestial_fix through the dispatcher: defaults, limits and
// their order against argument errors.
#include <gtest/gtest.h>

#include <future>

#include "lib/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "lib/reply.hpp"

namespace sky_checks_commands_test {

namespace {

using lib::json;

using test_support::call;

// Success and failure both come back as one string, "ok" or the error text, so a single comparison
// covers either outcome and prints the actual error when it differs.
std::string error_of(const std::string& name, json args) {
  auto o = call(name, std::move(args));
  return o.ok ? "ok" : o.error;
}

// A failed call is recorded with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
// returns a value; the function then still serialises the reply it has. Comparing the whole text
// catches a difference in any member.
std::string reply_text(const std::string& name, json args) {
  auto o = call(name, std::move(args));
  EXPECT_TRUE(o.ok) << o.error;
  return lib::to_json_text(o.reply.value);
}

// The two solutions differ in crval by 0.2 and 0.05 degrees, and in JSON form: one is an object,
// the other an array. Both leave out k1 and r0, which the reader fills with defaults.
const json kWcs = json::parse(R"({"crval":[150,20],"crpix":[320,240],"cd":[[-1e-4,0],[0,1e-4]]})");
const json kWcsB = json::parse(R"([[150.2,20.05],[320,240],[[-1e-4,0],[0,1e-4]]])");

// A complete set of arguments with wcsB left out. Tests change their own copy, so the altered
// member alone accounts for a different outcome.
json verify_args() {
  return {{"wcsA", kWcs}, {"dtS", 30}, {"w", 640}, {"h", 480}, {"lat", 45}, {"lon", 5}, {"tClaimedMs", 1723501800000.0}};
}

// The absent and null forms are compared with a request that repeats kWcs. The last check, with
// kWcsB, must differ: the equalities alone would also hold if wcsB were ignored.
TEST(SkyVerifyCommand, AbsentOrNullSecondSolutionIsTheFirst) {
  json same = verify_args();
  same["wcsB"] = kWcs;
  json null_b = verify_args();
  null_b["wcsB"] = nullptr;
  const std::string expected = reply_text("sky_verify", same);
  EXPECT_EQ(reply_text("sky_verify", verify_args()), expected);
  EXPECT_EQ(reply_text("sky_verify", null_b), expected);
  EXPECT_NE(expected.find("\"schema\":\"halvorn-corvada/sky-authenticity@1\""), std::string::npos);
  json other = verify_args();
  other["wcsB"] = kWcsB;
  EXPECT_NE(reply_text("sky_verify", other), expected);
}

// An interval of -5 must give the same text as 0. Over no time the sky has no rotation to measure,
// so the drift verdict is untestable, although two identical solutions over a longer interval
// could count as a frozen sky.
TEST(SkyVerifyCommand, NegativeIntervalIsZero) {
  json neg = verify_args(), zero = verify_args();
  neg["dtS"] = -5;
  zero["dtS"] = 0;
  EXPECT_EQ(reply_text("sky_verify", neg), reply_text("sky_verify", zero));
  const json r = call("sky_verify", zero).reply.value;
  EXPECT_EQ(r["checks"]["sidereal_drift"]["verdict"], "intestable");
}

TEST(SkyVerifyCommand, ArgumentTexts) {
  json text_w = verify_args();
  text_w["w"] = "640";
  EXPECT_EQ(error_of("sky_verify", text_w), "invalid args `w` for command `sky_verify`: invalid type: string \"640\", expected f64");
  // The base arguments hold w as the integer 640. An f64 argument takes either number form, and
  // the choice must not show in the reply.
  json float_w = verify_args();
  float_w["w"] = 640.0;
  EXPECT_EQ(reply_text("sky_verify", float_w), reply_text("sky_verify", verify_args()));
  json bad_b = verify_args();
  bad_b["wcsB"] = "B";
  EXPECT_EQ(error_of("sky_verify", bad_b),
            "invalid args `wcsB` for command `sky_verify`: invalid type: string \"B\", expected struct WcsLite");
  json no_t = verify_args();
  no_t.erase("tClaimedMs");
  EXPECT_EQ(error_of("sky_verify", no_t), "command sky_verify missing required key tClaimedMs");
  // Reading order: wcsA before dtS.
  EXPECT_EQ(error_of("sky_verify", {{"dtS", "x"}}), "command sky_verify missing required key wcsA");
}

// Point i is [100 i, 320 + 0.01 i, 240], so point 2 is [200, 320.02, 240]. The last two numbers
// start at the crpix of kWcs.
json track(std::size_t n) {
  json p = json::array();
  for (std::size_t i = 0; i < n; ++i) p.push_back({100.0 * i, 320.0 + i * 0.01, 240.0});
  return p;
}

json anchor_args(std::size_t n) { return {{"wcsA", kWcs}, {"tAMs", 0}, {"points", track(n)}}; }

// From 1 to 5000 points are accepted; 0 and 5001 fall just outside and share one error text. The
// largest list must also come back with one sky point per input.
TEST(AnchorCommand, PointLimits) {
  EXPECT_EQ(error_of("anchor_video_track", anchor_args(0)), "trajectoire vide ou trop longue");
  EXPECT_EQ(error_of("anchor_video_track", anchor_args(5001)), "trajectoire vide ou trop longue");
  EXPECT_EQ(error_of("anchor_video_track", anchor_args(1)), "ok");
  const auto big = call("anchor_video_track", anchor_args(5000));
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.reply.value["points_sky"].size(), 5000u);
  // A malformed argument read after the list is reported before the limit.
  json late = anchor_args(5001);
  late["t0UnixMs"] = "soon";
  EXPECT_EQ(error_of("anchor_video_track", late),
            "invalid args `t0UnixMs` for command `anchor_video_track`: invalid type: string \"soon\", expected f64");
  // Two good points come before the short one: a single bad point rejects the whole argument, and
  // the text names the argument without the point's index.
  json short_point = anchor_args(2);
  short_point["points"].push_back({1, 2});
  EXPECT_EQ(error_of("anchor_video_track", short_point),
            "invalid args `points` for command `anchor_video_track`: invalid length 2, expected a tuple of size 3");
}

// The first instant is 100, not 0, so that a fallback to tAMs is not confused with a fallback to
// zero. Absent and null must both match an explicit 100.
TEST(AnchorCommand, SecondInstantDefaultsToTheFirst) {
  json base = anchor_args(3);
  base["wcsB"] = kWcsB;
  base["tAMs"] = 100;
  json given = base, null_t = base;
  given["tBMs"] = 100;
  null_t["tBMs"] = nullptr;
  const std::string expected = reply_text("anchor_video_track", given);
  EXPECT_EQ(reply_text("anchor_video_track", base), expected);
  EXPECT_EQ(reply_text("anchor_video_track", null_t), expected);
  // Two solutions make the anchor double even when both instants are equal.
  EXPECT_EQ(call("anchor_video_track", base).reply.value["anchor_mode"], "double");
}

// Azimuth and elevation depend on the place and the absolute time together. With one of the three
// arguments gone the command still succeeds, but its points carry neither key.
TEST(AnchorCommand, HorizonNeedsAllThree) {
  json all = anchor_args(2);
  all["lat"] = 45;
  all["lon"] = 5;
  all["t0UnixMs"] = 1723501800000.0;
  const json r = call("anchor_video_track", all).reply.value;
  EXPECT_TRUE(r["points_sky"][0].contains("az"));
  EXPECT_TRUE(r["points_sky"][1].contains("el"));
  for (const char* drop : {"lat", "lon", "t0UnixMs"}) {
    json some = all;
    some.erase(drop);
    const json s = call("anchor_video_track", some).reply.value;
    EXPECT_FALSE(s["points_sky"][0].contains("az")) << drop;
    EXPECT_FALSE(s["points_sky"][0].contains("el")) << drop;
  }
}

// Fields share one instant and declination and differ by 1 in right ascension, starting at 100.
json fields(std::size_t n) {
  json f = json::array();
  for (std::size_t i = 0; i < n; ++i) f.push_back({{"ra", 100.0 + i}, {"dec", 45.0}, {"unix_ms", 1.7e12}});
  return f;
}

// Covers the limit of 50 photos, both JSON forms of a field, and the difference between a command
// error and a successful reply that says ok is false.
TEST(CelestialFixCommand, LimitsAndForms) {
  const auto fifty = call("celestial_fix", {{"fields", fields(50)}});
  ASSERT_TRUE(fifty.ok);
  EXPECT_EQ(fifty.reply.value["n_photos"], 50);
  EXPECT_EQ(error_of("celestial_fix", {{"fields", fields(51)}}), "trop de photos (max 50)");
  // An empty list is not a command error: the call succeeds and the reply itself carries the
  // refusal and its reason.
  EXPECT_EQ(reply_text("celestial_fix", {{"fields", json::array()}}), "{\"ok\":false,\"reason\":\"aucun champ résolu fourni\"}");
  // The inner braces hold three numbers, so they build the array form [100, 45, 1.7e12], the same
  // field as fields(1) writes as an object.
  EXPECT_EQ(reply_text("celestial_fix", {{"fields", {{100.0, 45.0, 1.7e12}}}}),
            reply_text("celestial_fix", {{"fields", fields(1)}}));
  // Pairs that start with a string become a JSON object, so this list holds one field with ra and
  // dec but no unix_ms.
  EXPECT_EQ(error_of("celestial_fix", {{"fields", {{{"ra", 1}, {"dec", 2}}}}}),
            "invalid args `fields` for command `celestial_fix`: missing field `unix_ms`");
  EXPECT_EQ(error_of("celestial_fix", {{"fields", {"x"}}}),
            "invalid args `fields` for command `celestial_fix`: invalid type: string \"x\", expected struct ZenithField");
  EXPECT_EQ(error_of("celestial_fix", json::object()), "command celestial_fix missing required key fields");
}

}  // namespace

}  // namespace sky_checks_commands_test
