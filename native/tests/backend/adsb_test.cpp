// adsb_snapshot: the OpenSky query box, the reading of state vectors (a table of odd ones), the
// order of the records, refusals and failures, against a fake OpenSky on 127.0.0.1.
#include "backend/adsb.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace adsb_test {

namespace {

using lib::json;
using test_support::call;
using test_support::FakeHttpService;
using test_support::reply;
using test_support::ScopedEnv;

// Checks the aircraft snapshot at three levels: the query text built from a position and a radius,
// the turning of a states body into aircraft records, and the full request with its replies and
// failures. The first two parts call the backend functions directly on hand-made JSON and need no
// network. The last part uses a fixture whose fake HTTP service is reached either by passing its
// origin as an argument or, for the dispatched command, through an environment variable. The
// record and request tests put the station at latitude 48, longitude 2. This constant is the
// moment the injected clock returns.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Passed in place of the real clock so that a whole reply, its time included, can be compared for
// equality.
std::int64_t fixed_clock() { return kNow; }

// An OpenSky state vector of 17 elements: airborne at (lat, lon) with a barometric altitude.
json vector_at(double lat, double lon, double alt_m, const char* callsign = "AFR123  ") {
  // Positions matter here: longitude is element 5 and latitude element 6, the reverse of the
  // parameter order; the ground flag is element 8, speed 9 and track 10. Element 13, the second
  // altitude, is set 150 m above element 7 so that a test can tell which of the two was read.
  return json::array({"39de4f", callsign, "France", 1750000000, 1750000000, lon, lat, alt_m, false, 231.5, 87.25, 0.0,
                      nullptr, alt_m + 150, "1000", false, 0});
}

json states_body(const json& states) { return json{{"time", 1750000000}, {"states", states}}; }

// The half-height is radius / 111.2 degrees: 120 km gives 1.0791, hence 46.9209 to 49.0791 around
// 48. The half-width divides that by the cosine of the latitude, 1.0791 / 0.6691 = 1.6127, but the
// cosine goes no lower than 0.1, so at latitude 89 the half-width is 10.7914 and not about 61.8.
TEST(AdsbQuery, BoxIsNeitherClampedNorWrapped) {
  struct Case {
    double lat, lon;
    std::optional<double> radius;
    const char* query;
  };
  // Expected texts computed apart with Python's "%.4f".
  const Case cases[] = {
      {48, 2, std::nullopt, "lamin=46.9209&lomin=0.3873&lamax=49.0791&lomax=3.6127"},
      {48, 2, 120.0, "lamin=46.9209&lomin=0.3873&lamax=49.0791&lomax=3.6127"},
      {48, 2, 5.0, "lamin=47.8201&lomin=1.7312&lamax=48.1799&lomax=2.2688"},
      {48, 2, 1000.0, "lamin=44.4029&lomin=-3.3758&lamax=51.5971&lomax=7.3758"},
      {89, 2, 120.0, "lamin=87.9209&lomin=-8.7914&lamax=90.0791&lomax=12.7914"},
      {-89.5, -179.9, 400.0, "lamin=-93.0971&lomin=-215.8712&lamax=-85.9029&lomax=-143.9288"},
      {0, 179.5, 120.0, "lamin=-1.0791&lomin=178.4209&lamax=1.0791&lomax=180.5791"},
  };
  for (const auto& c : cases) {
    // The radius passes through adsb_radius_km first, so the 5 and 1000 km rows describe boxes of
    // 20 and 400 km: 400 / 111.2 = 3.5971 degrees either side of 48.
    const auto box = backend::adsb_box(c.lat, c.lon, backend::adsb_radius_km(c.radius));
    EXPECT_EQ(backend::adsb_target(box), std::string("/api/states/all?") + c.query) << c.lat << " " << c.lon;
  }
  // The radius rule on its own: 120 when absent, held between 20 and 400 km, and not rounded
  // inside that range.
  EXPECT_EQ(backend::adsb_radius_km(std::nullopt), 120.0);
  EXPECT_EQ(backend::adsb_radius_km(5.0), 20.0);
  EXPECT_EQ(backend::adsb_radius_km(1000.0), 400.0);
  EXPECT_EQ(backend::adsb_radius_km(250.5), 250.5);
}

// The distance is the slant range, not the ground distance: about 66.8 km along the ground with
// 9.8 km of height difference gives about 67.6, rounded to 68. The difference is 9.8 and not 10
// because the station is taken to stand at 200 m.
TEST(AdsbVectors, AnAircraftSeenFromTheStation) {
  const json body = states_body(json::array({vector_at(48.5, 2.5, 10000)}));
  const json aircraft = backend::adsb_aircraft(body, 48, 2);
  ASSERT_EQ(aircraft.size(), 1u);
  EXPECT_EQ(aircraft[0], (json{{"alt_m", 10000.0},
                               {"az", 33.5},
                               {"callsign", "AFR123"},
                               {"country", "France"},
                               {"dist_km", 68.0},
                               {"el", 8.0},
                               {"track_deg", 87.25},
                               {"velocity_ms", 231.5}}));
  // JSON equality treats 10000 and 10000.0 as the same number, so the comparison above would not
  // notice an integer altitude; the type needs its own check.
  EXPECT_TRUE(aircraft[0].at("alt_m").is_number_float());
}

// Two outcomes are told apart. A vector is dropped when its position is unusable or its ground
// flag is not exactly false; a bad altitude, speed, track, call sign or country keeps the aircraft
// and only changes that value.
TEST(AdsbVectors, OddStateVectors) {
  struct Case {
    const char* what;
    json vector;
    json expect;  // null: skipped; else the keys that must hold these values
  };
  // Takes the vector by value, so base stays intact and calls can be nested to damage two
  // elements.
  auto with = [](json v, std::size_t i, json value) {
    v[i] = std::move(value);
    return v;
  };
  const json base = vector_at(48.5, 2.5, 10000);
  // Nine elements end exactly at the ground flag, index 8, which makes this the shortest list
  // still accepted; speed and track then come out null.
  json nine = json::array();
  for (std::size_t i = 0; i < 9; ++i) nine.push_back(base[i]);
  json eight = nine;
  eight.erase(8);
  json thirteen = json::array();
  for (std::size_t i = 0; i < 13; ++i) thirteen.push_back(base[i]);
  // With 13 elements the last index is 12, so the fallback altitude at index 13 does not exist and
  // the record must say 0.0.
  thirteen[7] = nullptr;
  // Altitude comes from element 7 if it is a number, else from element 13, else it is 0: with 7
  // null and 13 at 10150 the record says 10150.0. It is rounded to whole metres with the half
  // going up, so 10000.5 gives 10001, where rounding half to even would give 10000.
  const Case cases[] = {
      {"on the ground", with(base, 8, true), nullptr},
      {"null ground flag", with(base, 8, nullptr), nullptr},
      {"ground flag as text", with(base, 8, "false"), nullptr},
      {"ground flag as number", with(base, 8, 0), nullptr},
      {"8 elements", eight, nullptr},
      {"not a list", json{{"lat", 48.5}}, nullptr},
      {"longitude as text", with(base, 5, "2.5"), nullptr},
      {"latitude null", with(base, 6, nullptr), nullptr},
      {"9 elements", nine, json{{"alt_m", 10000.0}, {"velocity_ms", nullptr}, {"track_deg", nullptr}}},
      {"element 7 null, 13 numeric", with(base, 7, nullptr), json{{"alt_m", 10150.0}}},
      {"element 7 null, 13 elements", thirteen, json{{"alt_m", 0.0}, {"velocity_ms", 231.5}, {"track_deg", 87.25}}},
      {"neither altitude", with(with(base, 7, nullptr), 13, nullptr), json{{"alt_m", 0.0}}},
      {"altitude as text", with(with(base, 7, "10000"), 13, "x"), json{{"alt_m", 0.0}}},
      {"altitude half", with(base, 7, 10000.5), json{{"alt_m", 10001.0}}},
      {"integer altitude and speed", with(with(base, 7, 9000), 9, 250), json{{"alt_m", 9000.0}, {"velocity_ms", 250.0}}},
      {"track as text", with(base, 10, "east"), json{{"track_deg", nullptr}, {"velocity_ms", 231.5}}},
      {"trailing blanks", with(base, 1, "BAW12   "), json{{"callsign", "BAW12"}}},
      {"blank call sign", with(base, 1, "        "), json{{"callsign", ""}}},
      {"null call sign", with(base, 1, nullptr), json{{"callsign", "?"}}},
      {"numeric call sign", with(base, 1, 123), json{{"callsign", "?"}}},
      {"unicode blanks", with(base, 1, "\xC2\xA0\tEZY7\xE2\x80\x83"), json{{"callsign", "EZY7"}}},
      {"inner blank kept", with(base, 1, " N 12 "), json{{"callsign", "N 12"}}},
      {"country null", with(base, 2, nullptr), json{{"country", ""}}},
      {"country kept as sent", with(base, 2, " Côte d'Ivoire "), json{{"country", " Côte d'Ivoire "}}},
  };
  for (const auto& c : cases) {
    const json aircraft = backend::adsb_aircraft(states_body(json::array({c.vector})), 48, 2);
    if (c.expect.is_null()) {
      EXPECT_TRUE(aircraft.empty()) << c.what << ": " << aircraft;
      continue;
    }
    ASSERT_EQ(aircraft.size(), 1u) << c.what;
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(aircraft[0].at(k), v) << c.what << " " << k;
    // A missing value shows as null or a substitute, never as an absent key, so the record keeps
    // its eight keys in the kept rows.
    EXPECT_EQ(aircraft[0].size(), 8u) << c.what;
  }
}

// The limit counts entries read, not aircraft kept. If it counted kept aircraft, the 20 airborne
// ones at indices 80 to 99 would appear in the first half.
TEST(AdsbVectors, OnlyTheFirstEightyEntriesAreLookedAt) {
  json states = json::array();
  for (int i = 0; i < 100; ++i) {
    json v = vector_at(48.1 + 0.001 * i, 2, 3000);
    v[8] = i < 80;  // the first 80 on the ground, the last 20 airborne
    states.push_back(std::move(v));
  }
  EXPECT_TRUE(backend::adsb_aircraft(states_body(states), 48, 2).empty());

  // Skipped entries count towards the 80 too; the 80th entry is still looked at.
  states = json::array();
  // These 79 objects are not lists and are skipped, which puts LAST at position 80 and LATE at 81,
  // one on each side of the limit.
  for (int i = 0; i < 79; ++i) states.push_back(json{{"junk", i}});
  states.push_back(vector_at(48.1, 2, 3000, "LAST"));
  states.push_back(vector_at(48.2, 2, 3000, "LATE"));
  const json kept = backend::adsb_aircraft(states_body(states), 48, 2);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("callsign"), "LAST");
}

// NORTH and SOUTH are separated by EAST in the input, so finding them side by side and in input
// order shows both the sort and its stability.
TEST(AdsbVectors, NearestFirstAndEqualDistancesKeepTheirOrder) {
  const json states = json::array({
      vector_at(48.3, 1.6, 11000, "FAR"),   // 46 km
      vector_at(48.1, 2.0, 3000, "NORTH"),  // 11.47 km
      vector_at(48.0, 2.3, 0, "EAST"),      // 22 km
      vector_at(47.9, 2.0, 3000, "SOUTH"),  // 11.47 km, the same rounded distance as NORTH
  });
  const json aircraft = backend::adsb_aircraft(states_body(states), 48, 2);
  std::vector<std::string> order;
  for (const auto& a : aircraft) order.push_back(a.at("callsign"));
  EXPECT_EQ(order, (std::vector<std::string>{"NORTH", "SOUTH", "EAST", "FAR"}));
  EXPECT_EQ(aircraft[0].at("az"), 0.0);
  EXPECT_EQ(aircraft[1].at("az"), 180.0);
  EXPECT_EQ(aircraft[0].at("dist_km"), 11.0);
  // EAST flies at 0 m, below the 200 m station, and the Earth's curve lowers it a little more over
  // 22 km, hence a negative elevation.
  EXPECT_EQ(aircraft[2].at("el"), -0.6);
  EXPECT_EQ(aircraft[3].at("az"), 318.5);

  // An aircraft exactly above the station: elevation 90, distance 5 km.
  const json above = backend::adsb_aircraft(states_body(json::array({vector_at(48, 2, 5200)})), 48, 2);
  // 5200 m less the station's 200 m leaves the 5 km. The azimuth is not checked, as straight up
  // has none.
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].at("el"), 90.0);
  EXPECT_EQ(above[0].at("dist_km"), 5.0);
}

TEST(AdsbVectors, BodiesWithoutAStatesList) {
  // These bodies are valid JSON of the wrong shape, down to a bare number; they must read as no
  // aircraft and must not throw.
  for (const char* body : {R"({"states":null})", R"({"time":1})", R"({"states":{"a":1}})", "[1,2]", "null", "3"})
    EXPECT_TRUE(backend::adsb_aircraft(json::parse(body), 48, 2).empty()) << body;
}

class FakeOpenSky : public ::testing::Test {
 protected:
  // Must be declared before env_, whose initialiser asks the running service for its origin.
  FakeHttpService svc_;
  ScopedEnv env_{"HC_OPENSKY_URL", svc_.origin()};
};

TEST_F(FakeOpenSky, TheCommandAsksTheBoxWithItsUserAgent) {
  svc_.route("/api/states/all", reply(200, states_body(json::array({vector_at(48.5, 2.5, 10000)})).dump(),
                                      "application/json"));
  // A null radius counts as absent, so the request below carries the 120 km box.
  auto out = call("adsb_snapshot", json{{"lat", 48}, {"lon", 2}, {"radiusKm", nullptr}});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.reply.value.at("ok"), true);
  ASSERT_EQ(out.reply.value.at("aircraft").size(), 1u);
  EXPECT_EQ(out.reply.value.at("aircraft")[0].at("dist_km"), 68.0);
  // The dispatched command uses the real clock, so only a lower bound in milliseconds can be
  // checked.
  EXPECT_GT(out.reply.value.at("t_unix_ms").get<double>(), 1.7e12);
  const auto got = svc_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target(), "/api/states/all?lamin=46.9209&lomin=0.3873&lamax=49.0791&lomax=3.6127");
  EXPECT_EQ(got[0].header("User-Agent"), "halvorn-corvada (contre-enquete avions)");
  EXPECT_FALSE(got[0].has_header("Authorization"));

  // A radius sent as text is refused while the arguments are read: the request count stays at 1.
  // The rfind call at position 0 is a prefix test, leaving the end of the message free.
  auto wrong = call("adsb_snapshot", json{{"lat", 48}, {"lon", 2}, {"radiusKm", "120"}});
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error.rfind("invalid args `radiusKm` for command `adsb_snapshot`: ", 0), 0u) << wrong.error;
  EXPECT_EQ(svc_.requests().size(), 1u);
}

TEST_F(FakeOpenSky, TheClockGivesTheTime) {
  svc_.route("/api/states/all", reply(200, R"({"states":null})", "application/json"));
  auto out = backend::adsb_snapshot(svc_.origin(), 48, 2, std::nullopt, fixed_clock);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (json{{"aircraft", json::array()}, {"ok", true}, {"t_unix_ms", 1.75e12}}));
  // A clock before 1970 is reported as 0, not as a negative time.
  auto before_1970 = backend::adsb_snapshot(svc_.origin(), 48, 2, std::nullopt, [] { return std::int64_t{-5}; });
  ASSERT_TRUE(before_1970) << before_1970.error();
  EXPECT_EQ(before_1970->at("t_unix_ms"), 0.0);
}

// An HTTP error status still resolves, with ok false and a reason for the user. A body that cannot
// be read or parsed, or a failed connection, rejects the call with an error text instead.
TEST_F(FakeOpenSky, RefusalsAndFailures) {
  const std::string target = "/api/states/all?lamin=46.9209&lomin=0.3873&lamax=49.0791&lomax=3.6127";
  struct Case {
    const char* what;
    test_support::FakeRoute route;
    json resolved;      // the reply, or null when rejected
    std::string error;  // the rejection text
  };
  const Case cases[] = {
      {"429", reply(429, "slow down"), json{{"ok", false}, {"reason", "quota OpenSky atteint — nouvel essai plus tard"}}, ""},
      {"500", reply(500, "{}"), json{{"ok", false}, {"reason", "OpenSky HTTP 500 Internal Server Error"}}, ""},
      {"503", reply(503, ""), json{{"ok", false}, {"reason", "OpenSky HTTP 503 Service Unavailable"}}, ""},
      {"404", reply(404, ""), json{{"ok", false}, {"reason", "OpenSky HTTP 404 Not Found"}}, ""},
      {"non-JSON", reply(200, "<html>quota</html>", "text/html"), nullptr, "réponse : error decoding response body"},
      {"empty 2xx", reply(200, ""), nullptr, "réponse : error decoding response body"},
      {"cut body", test_support::cut(states_body(json::array({vector_at(48.5, 2.5, 10000)})).dump()), nullptr,
       "réponse : request or response body error for url (" + svc_.origin() + target + ")"},
  };
  for (const auto& c : cases) {
    // The path is registered again on each pass, so the new route has to take the place of the
    // previous case's.
    svc_.route("/api/states/all", c.route);
    auto out = backend::adsb_snapshot(svc_.origin(), 48, 2, 120.0, fixed_clock);
    if (c.resolved.is_null()) {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(out) << c.what << ": " << out.error();
      EXPECT_EQ(*out, c.resolved) << c.what;
    }
  }
  // Nothing listens at this origin, so the connection itself fails and the text starts with the
  // network prefix, not the reply prefix.
  const std::string closed = FakeHttpService::closed_origin();
  auto unreachable = backend::adsb_snapshot(closed, 48, 2, 120.0, fixed_clock);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "réseau : error sending request for url (" + closed + target + ")");
}

}  // namespace

}  // namespace adsb_test
