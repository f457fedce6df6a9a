// orbit_fit, triangulate_tracks and dark_flight through the dispatcher: the decoding texts of
// their arguments, and the record forms they accept.
#include <gtest/gtest.h>

#include "support/dispatch_call.hpp"

namespace {

using lib::json;

// Runs a call that is expected to fail and hands back its error text. If the call succeeds, the
// test is marked failed with the reply printed, but the helper still returns, so the caller's
// comparison runs too.
std::string error_of(const std::string& cmd, json args) {
  const auto r = test_support::call(cmd, std::move(args));
  EXPECT_FALSE(r.ok) << cmd << ' ' << r.reply.value.dump();
  return r.error;
}

// Builds n bearings in object form at a constant elevation, 10 degrees of azimuth and 100 ms
// apart: bearings(5) runs from azimuth 0 to 40 over 400 ms.
json bearings(int n) {
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back({{"az", 10.0 * i}, {"el", 20}, {"t_ms", 1.7e12 + 100.0 * i}});
  return a;
}

}  // namespace

// A wind list past its bound is refused with a text before any fall is integrated.
TEST(TrajectoryCommands, AWindListPastItsBoundIsRefused) {
  json winds = json::array();
  // The inclusive end makes 20001 points, one more than the bound, which is the count the error
  // text must quote.
  for (int i = 0; i <= 20000; ++i) winds.push_back({i * 1.0, 90, 5});
  json args = {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", {1, 2, -300}}, {"winds", winds}};
  EXPECT_EQ(error_of("dark_flight", args), "profil de vents trop long : 20001 points, au plus 20000");
  // Dropping one point leaves exactly 20000 with every other argument unchanged, so the success
  // below shows that the bound itself is accepted and that only the length caused the refusal.
  args["winds"].erase(args["winds"].size() - 1);
  const auto ok = test_support::call("dark_flight", args);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.reply.value["wind_profile_points"], 20000);
}

TEST(TrajectoryCommands, DecodingTexts) {
  struct Case { const char* cmd; json args; const char* error; };
  const json ok_track = json::array({json::array({1, 2, 3}), json::array({1, 2, 4})});
  // Each row holds one defect, and the first one met in reading order decides the text. The rows
  // with a bad trackA also leave out latA and the other keys, yet the error must name trackA; a
  // missing key is reported only once the arguments read before it have decoded.
  const Case cases[] = {
      {"orbit_fit", {{"track", {{{"ra", 1}, {"dec", 2}}}}, {"lat", 0}, {"lon", 0}},
       "invalid args `track` for command `orbit_fit`: missing field `t_ms`"},
      {"orbit_fit", {{"track", {"x"}}, {"lat", 0}, {"lon", 0}},
       "invalid args `track` for command `orbit_fit`: invalid type: string \"x\", expected struct SkyPoint"},
      {"orbit_fit", {{"track", {json::array({1, 2})}}, {"lat", 0}, {"lon", 0}},
       "invalid args `track` for command `orbit_fit`: invalid length 2, expected struct SkyPoint with 3 elements"},
      {"orbit_fit", {{"track", {json::array({1, 2, 3, 4})}}, {"lat", 0}, {"lon", 0}},
       "invalid args `track` for command `orbit_fit`: invalid length 4, expected fewer elements in array"},
      {"orbit_fit", {{"track", {json::array({1, "2", 3})}}, {"lat", 0}, {"lon", 0}},
       "invalid args `track` for command `orbit_fit`: invalid type: string \"2\", expected f64"},
      {"orbit_fit", {{"track", ok_track}, {"lon", 0}}, "command orbit_fit missing required key lat"},
      {"orbit_fit", {{"track", ok_track}, {"lat", nullptr}, {"lon", 0}},
       "invalid args `lat` for command `orbit_fit`: invalid type: null, expected f64"},
      {"triangulate_tracks", {{"trackA", {{{"az", 1}, {"t_ms", 2}}}}},
       "invalid args `trackA` for command `triangulate_tracks`: missing field `el`"},
      {"triangulate_tracks", {{"trackA", {nullptr}}},
       "invalid args `trackA` for command `triangulate_tracks`: invalid type: null, expected struct Bearing"},
      {"triangulate_tracks", {{"trackA", bearings(2)}, {"latA", 0}, {"lonA", 0}, {"trackB", {json::array({1})}}},
       "invalid args `trackB` for command `triangulate_tracks`: invalid length 1, expected struct Bearing with 3 elements"},
      {"triangulate_tracks", {{"trackA", bearings(2)}, {"latA", 0}, {"lonA", 0}, {"trackB", bearings(2)}, {"latB", 0}, {"lonB", 0}},
       "command triangulate_tracks missing required key sigmaDeg"},
      {"dark_flight", {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", {1, 2}}},
       "invalid args `vEnuMS` for command `dark_flight`: invalid length 2, expected an array of length 3"},
      {"dark_flight", {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", {1, 2, 3, 4}}},
       "invalid args `vEnuMS` for command `dark_flight`: invalid length 4, expected fewer elements in array"},
      {"dark_flight", {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", 3}},
       "invalid args `vEnuMS` for command `dark_flight`: invalid type: integer `3`, expected an array of length 3"},
      {"dark_flight", {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", {1, 2, 3}}, {"winds", {{1, 2}}}},
       "invalid args `winds` for command `dark_flight`: invalid length 2, expected a tuple of size 3"},
      {"dark_flight", {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", {1, 2, 3}}, {"winds", {{{"alt", 1}}}}},
       "invalid args `winds` for command `dark_flight`: invalid type: map, expected a tuple of size 3"},
      {"dark_flight", {{"lat", 45}, {"lon", 5}, {"altKm", 20}, {"vEnuMS", {1, 2, 3}}, {"winds", "calme"}},
       "invalid args `winds` for command `dark_flight`: invalid type: string \"calme\", expected a sequence"},
  };
  // Texts are compared whole, and the arguments are printed on a mismatch because many rows share
  // a command.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.error) << c.args.dump();
}

TEST(TrajectoryCommands, RecordFormsAndAbsentWinds) {
  json objects = json::array(), arrays = json::array();
  for (int i = 0; i < 12; ++i) {
    // Twelve points clear the minimum of 8 that the empty track below runs into; they move from
    // (30, 10) to (35.5, 12.2) degrees in 11 s.
    const double ra = 30 + 0.5 * i, dec = 10 + 0.2 * i, t = 1.7e12 + 1000.0 * i;
    // The unknown key must be passed over, or this reply could not equal that of the array form.
    objects.push_back({{"ra", ra}, {"dec", dec}, {"t_ms", t}, {"extra", "ignored"}});
    // Array records carry no names, so position decides: ra, dec, then t_ms.
    arrays.push_back({ra, dec, t});
  }
  const auto a = test_support::call("orbit_fit", {{"track", objects}, {"lat", 45}, {"lon", 5}});
  const auto b = test_support::call("orbit_fit", {{"track", arrays}, {"lat", 45}, {"lon", 5}});
  // Both calls must succeed first, since equal replies from two failures would say nothing about
  // the record forms.
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.reply.value, b.reply.value);
  // An empty track decodes without trouble; its refusal is read from the reply value as a reason,
  // not from the error text.
  EXPECT_EQ(test_support::call("orbit_fit", {{"track", json::array()}, {"lat", 45}, {"lon", 5}}).reply.value["reason"],
            "moins de 8 points datés — arc trop pauvre pour contraindre une orbite");

  const json base{{"lat", 45}, {"lon", 5}, {"altKm", 25}, {"vEnuMS", {3000, 0, -2000}}};
  json with_null = base, with_empty = base;
  with_null["winds"] = nullptr;
  with_empty["winds"] = json::array();
  const auto none = test_support::call("dark_flight", base);
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.reply.value["wind_profile_points"], 0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // note begins with this text.
  EXPECT_EQ(none.reply.value["note"].get<std::string>().rfind("SANS VENT (première approximation)", 0), 0u);
  // A null winds counts as absent, unlike the null lat of orbit_fit, which is a decoding error.
  EXPECT_EQ(test_support::call("dark_flight", with_null).reply.value, none.reply.value);
  EXPECT_EQ(test_support::call("dark_flight", with_empty).reply.value, none.reply.value);
  // 70 km lies above the 60 km ceiling, while the other arguments stay valid.
  json high = base;
  high["altKm"] = 70;
  EXPECT_EQ(test_support::call("dark_flight", high).reply.value["reason"],
            "altitude d'extinction hors du domaine du vol sombre (5-60 km)");

  // Both stations stand at the same point, so their distance of 0 m falls under the 50 m limit.
  // The call still succeeds and explains itself through the reason.
  const auto same = test_support::call(
      "triangulate_tracks",
      {{"trackA", bearings(5)}, {"latA", 45}, {"lonA", 5}, {"trackB", bearings(5)}, {"latB", 45}, {"lonB", 5}, {"sigmaDeg", 2.5}});
  ASSERT_TRUE(same.ok);
  EXPECT_EQ(same.reply.value["reason"], "stations à moins de 50 m — aucune parallaxe exploitable");
}
