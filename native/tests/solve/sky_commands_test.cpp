// The sky geometry commands through the dispatcher: argument texts, reading order and limits.
#include <gtest/gtest.h>

#include <future>

#include "lib/dispatch.hpp"
#include "support/dispatch_call.hpp"
#include "lib/reply.hpp"

namespace {

using lib::json;

using test_support::call;

// Sends a bytes payload in place of JSON arguments, to reach the error given when a command looks
// up a named key in it. The content of the bytes plays no part in the expected text.
lib::Outcome call_bytes(const std::string& name) {
  lib::Invocation inv;
  inv.command = name;
  inv.payload.is_bytes = true;
  inv.payload.bytes = {1, 2, 3};
  return test_support::dispatch(test_support::shared_state(), std::move(inv));
}

std::string error_of(const std::string& name, json args) {
  auto o = call(name, std::move(args));
  return o.ok ? "ok" : o.error;
}

// The parity is written as the integer 1 because the i8 reader refuses 1.0. The fisheye's identity
// rotation and the solution's zero k1 keep both mappings simple.
const json kWcs = json::parse(R"({"crval":[150,20],"crpix":[320,240],"cd":[[-1e-4,0],[0,1e-4]],"k1":0,"r0":400})");
const json kFisheye = json::parse(R"({"rot":[[1,0,0],[0,1,0],[0,0,1]],"f_px":300,"cx":320,"cy":240,"parity":1})");

// Point i is [i, 2 i, 1.7e12 + i]: point 7 has x 7 and y 14. As no two points share an x, a reply
// in the wrong order shows up.
json points(std::size_t n) {
  json p = json::array();
  for (std::size_t i = 0; i < n; ++i) p.push_back({double(i), 2.0 * i, 1.7e12 + i});
  return p;
}

// 500 points is the largest list accepted, so this also checks the limit from the inside. The
// reply echoes each pixel position, which ties an answer to its input.
TEST(SkyAnnotateCommand, AnswersOnePointPerInputInOrder) {
  auto o = call("sky_annotate", {{"wcs", kWcs}, {"points", points(500)}, {"lat", 45}, {"lon", 5}});
  ASSERT_TRUE(o.ok) << o.error;
  // This refers into the outcome rather than copying it, so o must outlive r.
  const json& r = o.reply.value;
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r["points"].size(), 500u);
  EXPECT_EQ(r["points"][7]["x"], 7.0);
  EXPECT_EQ(r["points"][7]["y"], 14.0);
  EXPECT_EQ(r["points"][320 / 2]["x"], 160.0);
  // Finding the az key at position 0 pins it as the first one written.
  const std::string text = lib::to_json_text(r["points"][0]);
  EXPECT_EQ(text.find("{\"az\":"), 0u);  // keys in sorted order: az, dec, el, ra, x, y
  EXPECT_NE(text.find("\"dec\":"), std::string::npos);
}

TEST(SkyAnnotateCommand, Limits) {
  EXPECT_EQ(error_of("sky_annotate", {{"wcs", kWcs}, {"points", points(501)}, {"lat", 45}, {"lon", 5}}), "trop de points");
  EXPECT_EQ(error_of("sky_annotate_fisheye", {{"fisheye", kFisheye}, {"points", points(501)}, {"lat", 45}, {"lon", 5}}),
            "trop de points");
  // Unlike a list that is too long, an empty one is valid and gives an empty list back.
  auto empty = call("sky_annotate", {{"wcs", kWcs}, {"points", json::array()}, {"lat", 45}, {"lon", 5}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(lib::to_json_text(empty.reply.value), "{\"points\":[]}");
  // Every argument is read before the limit is tested.
  EXPECT_EQ(error_of("sky_annotate", {{"wcs", kWcs}, {"points", points(600)}, {"lat", 45}}),
            "command sky_annotate missing required key lon");
}

TEST(SkyAnnotateCommand, ArgumentTexts) {
  const std::string pre = "invalid args `wcs` for command `sky_annotate`: ";
  // The other arguments are valid here, so the solution passed in decides the outcome.
  auto with_wcs = [&](json w) {
    return error_of("sky_annotate", {{"wcs", std::move(w)}, {"points", points(1)}, {"lat", 45}, {"lon", 5}});
  };
  // The array form may stop after three elements, since k1 and r0 have defaults; two are too few
  // and six too many.
  EXPECT_EQ(with_wcs(json::parse(R"([[150,20],[320,240],[[-1e-4,0],[0,1e-4]]])")), "ok");
  EXPECT_EQ(with_wcs(json::parse(R"([[150,20],[320,240]])")), pre + "invalid length 2, expected struct WcsLite with 5 elements");
  EXPECT_EQ(with_wcs(json::parse(R"([[150,20],[320,240],[[1,0],[0,1]],0,1,2])")),
            pre + "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(with_wcs(json::parse(R"({"crval":[150,20],"crpix":[320,240]})")), pre + "missing field `cd`");
  EXPECT_EQ(with_wcs(json::parse(R"({"crpix":[320,240]})")), pre + "missing field `crval`");
  EXPECT_EQ(with_wcs("wcs"), pre + "invalid type: string \"wcs\", expected struct WcsLite");
  // The inner braces hold two numbers, so the list has one point [1, 2], a number short of the
  // three required.
  EXPECT_EQ(error_of("sky_annotate", {{"wcs", kWcs}, {"points", {{1, 2}}}, {"lat", 45}, {"lon", 5}}),
            "invalid args `points` for command `sky_annotate`: invalid length 2, expected a tuple of size 3");
  EXPECT_EQ(error_of("sky_annotate", {{"wcs", kWcs}, {"points", points(2)}, {"lat", "45"}, {"lon", 5}}),
            "invalid args `lat` for command `sky_annotate`: invalid type: string \"45\", expected f64");
  EXPECT_EQ(error_of("sky_annotate", {{"points", points(2)}, {"lat", 45}, {"lon", 5}}),
            "command sky_annotate missing required key wcs");
  // The text names wcs because it is the first key the command reads.
  EXPECT_EQ(call_bytes("sky_annotate").error,
            "command sky_annotate expected a value for key wcs but the IPC call used a bytes payload");

  const std::string fpre = "invalid args `fisheye` for command `sky_annotate_fisheye`: ";
  // The argument is taken by value, so fe can be changed and passed again between calls.
  auto with_fe = [&](json f) {
    return error_of("sky_annotate_fisheye", {{"fisheye", std::move(f)}, {"points", points(1)}, {"lat", 45}, {"lon", 5}});
  };
  json fe = kFisheye;
  fe["parity"] = -1;
  EXPECT_EQ(with_fe(fe), "ok");
  // A float is refused by type even when its value is whole, while 200 has the right type but lies
  // outside the i8 range of -128 to 127.
  fe["parity"] = 1.0;
  EXPECT_EQ(with_fe(fe), fpre + "invalid type: floating point `1.0`, expected i8");
  fe["parity"] = 200;
  EXPECT_EQ(with_fe(fe), fpre + "invalid value: integer `200`, expected i8");
  // Four elements leave out the parity, which has no default, so the array form needs all five.
  EXPECT_EQ(with_fe(json::parse(R"([[[1,0,0],[0,1,0],[0,0,1]],300,320,240])")),
            fpre + "invalid length 4, expected struct FisheyeLite with 5 elements");
}

// The point lies 80 and 60 pixels from the centre, a distance of 100. With f_px 0 no finite angle
// from the axis gives that distance, so the sky coordinates are not finite.
TEST(SkyAnnotateCommand, NonFiniteCoordinatesAreNull) {
  json fe = kFisheye;
  fe["f_px"] = 0;
  auto o = call("sky_annotate_fisheye", {{"fisheye", fe}, {"points", {{400, 300, 1.7e12}}}, {"lat", 45}, {"lon", 5}});
  ASSERT_TRUE(o.ok) << o.error;
  // JSON text has no form for NaN or infinity and the writer puts null there, so the reply is
  // serialised and parsed again before the test looks for nulls. The echoed pixel stays a number.
  const json back = json::parse(lib::to_json_text(o.reply.value));
  EXPECT_TRUE(back["points"][0]["ra"].is_null());
  EXPECT_TRUE(back["points"][0]["el"].is_null());
  EXPECT_EQ(back["points"][0]["x"], 400.0);
}

}  // namespace
