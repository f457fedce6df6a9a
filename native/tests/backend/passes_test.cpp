// dovrenet_passes and identify_remote: the local catalogue first, the web service only without
// one; their query texts, the added keys and every failure text, against fakes on 127.0.0.1.
#include "backend/network_passes.hpp"
#include "network_peers.hpp"

namespace network_test {
namespace {

using test_support::call;
using test_support::reply;

// The web service is never asked for more than 12 hours in these cases (24 is sent as 12), while
// the local computation takes 1 to 24 and defaults to 12. The two limits are separate: 48 hours
// means 24 locally but 12 in the query.
TEST(PassesQuery, NumbersAndHours) {
  EXPECT_EQ(backend::passes_target(48.8, 2.35, 12), "/api/passes?lat=48.80000&lon=2.35000&hours=12");
  EXPECT_EQ(backend::passes_target(-33.875, -151.2, 24), "/api/passes?lat=-33.87500&lon=-151.20000&hours=12");
  EXPECT_EQ(backend::passes_target(90, -180, 1), "/api/passes?lat=90.00000&lon=-180.00000&hours=1");
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t local;
  };
  // Zero is raised to 1, and the largest 32-bit value must come down to 24 without wrapping on the
  // way.
  const Case cases[] = {{std::nullopt, 12}, {0u, 1}, {1u, 1}, {12u, 12}, {13u, 13}, {24u, 24}, {48u, 24}, {4294967295u, 24}};
  for (const auto& c : cases)
    EXPECT_EQ(backend::passes_local_hours(c.given), c.local) << (c.given ? std::to_string(*c.given) : "absent");
}

// The time is the caller's free text placed in the middle of the query. Left raw, an & would start
// a second max_sep key, a # would cut off everything after it and a + could be read as a space.
TEST(IdentifyQuery, TimeTextCanNeitherAddNorBreakKeys) {
  struct Case {
    const char* t_iso;
    const char* sent;
  };
  // Letters, digits and - . _ ~ pass unchanged; other bytes become %XX one at a time, so é, two
  // bytes in UTF-8, gives %C3%A9. A % is escaped as well, which keeps the service from decoding
  // something the caller never wrote.
  const Case cases[] = {
      {"2025-02-30T25:00:00Z", "2025-02-30T25%3A00%3A00Z"},
      {"2025-03-01T21:05:09+01:00", "2025-03-01T21%3A05%3A09%2B01%3A00"},
      {"2025-03-01T21:05:09.123Z", "2025-03-01T21%3A05%3A09.123Z"},
      {"2025-03-01T21:05:09Z&max_sep=180", "2025-03-01T21%3A05%3A09Z%26max_sep%3D180"},
      {"2025-03-01T21:05#frag", "2025-03-01T21%3A05%23frag"},
      {"100%", "100%25"},
      {"2025-03-01 21:05", "2025-03-01%2021%3A05"},
      {"é~_", "%C3%A9~_"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string target = backend::identify_target(48.8, 2.35, c.t_iso, 7, -3.27);
    // Angles are rounded to one decimal, so 7 is sent as 7.0 and -3.27 as -3.3, while the position
    // keeps five.
    EXPECT_EQ(target, std::string("/api/identify?lat=48.80000&lon=2.35000&t=") + c.sent + "&az=7.0&el=-3.3&max_sep=6")
        << c.t_iso;
  }
}

// The web routes are given working answers on purpose: if a command did turn to the service it
// would succeed, and only the source key and the empty request log would show it.
TEST_F(NetworkPeers, CatalogueAnswersLocallyAndTheWebServiceGetsNothing) {
  serve_catalogue();
  web_.route("/api/passes", reply(200, R"({"passes":[]})", "application/json"));
  web_.route("/api/identify", reply(200, R"({"matches":[]})", "application/json"));

  auto passes = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}});
  ASSERT_TRUE(passes.ok) << passes.error;
  EXPECT_EQ(passes.reply.value.at("source"), "local");
  // The count is called n_sat here and n_sats in the identify reply; the two commands do not share
  // the key.
  EXPECT_EQ(passes.reply.value.at("n_sat"), 2);
  EXPECT_FALSE(passes.reply.value.contains("local_error"));
  EXPECT_TRUE(passes.reply.value.at("passes").is_array());

  // The bounds themselves pass the range test.
  auto bounds = call("dovrenet_passes", json{{"lat", 90}, {"lon", -180}, {"hours", nullptr}});
  // An explicit null for hours is accepted, not refused as a wrong type.
  ASSERT_TRUE(bounds.ok) << bounds.error;
  EXPECT_EQ(bounds.reply.value.at("source"), "local");

  auto ident = call("identify_remote",
                    json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", "2025-03-01T21:05:09Z"}, {"az", 7}, {"el", -3.27}});
  ASSERT_TRUE(ident.ok) << ident.error;
  EXPECT_EQ(ident.reply.value.at("source"), "local");
  EXPECT_EQ(ident.reply.value.at("n_sats"), 2);
  EXPECT_TRUE(ident.reply.value.at("matches").is_array());

  EXPECT_TRUE(web_.requests().empty());
  // One download (its four addresses) filled the cache; the later calls read it.
  EXPECT_EQ(source_.requests().size(), 4u);
}

// The catalogue is available here, so the impossible date (30 February, 25 h) is the only reason
// to leave the local path.
TEST_F(NetworkPeers, UnreadableTimeAsksTheWebServiceAndNeverMentionsTheLocalFailure) {
  serve_catalogue();
  web_.route("/api/identify", reply(200, R"({"matches":[{"name":"ISS","sep_deg":1.5}],"x":[1,2]})", "application/json"));
  auto out = call("identify_remote",
                  json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", "2025-02-30T25:00:00Z"}, {"az", 7}, {"el", -3.27}});
  ASSERT_TRUE(out.ok) << out.error;
  // Comparing the whole object shows that the service's reply is handed on as it came, with no
  // source or local_error key added.
  EXPECT_EQ(out.reply.value, json::parse(R"({"matches":[{"name":"ISS","sep_deg":1.5}],"x":[1,2]})"));
  const auto got = web_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/api/identify");
  // The unreadable time is forwarded as typed, only escaped; judging it is left to the service.
  EXPECT_EQ(got[0].query, "lat=48.80000&lon=2.35000&t=2025-02-30T25%3A00%3A00Z&az=7.0&el=-3.3&max_sep=6");
  EXPECT_FALSE(got[0].has_header("User-Agent"));
  EXPECT_FALSE(got[0].has_header("Authorization"));
}

TEST_F(NetworkPeers, WithoutCatalogueThePassesCarryTheLocalFailureAndIdentifyDoesNot) {
  // Nothing is served yet, so the load fails. Its text is taken first because the command repeats
  // the same load, and its reply must carry exactly this text.
  const std::string local = local_failure();
  ASSERT_FALSE(local.empty());
  web_.route("/api/passes", reply(200, R"({"passes":[],"source":"theirs","local_error":"x","tle_age_h":3})",
                                  "application/json"));
  web_.route("/api/identify", reply(200, R"({"matches":[],"source":"theirs"})", "application/json"));

  auto passes = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"hours", 48}});
  ASSERT_TRUE(passes.ok) << passes.error;
  // The service's own source and local_error are overwritten with its host label and the local
  // failure, while keys the command does not set, such as tle_age_h, survive. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(passes.reply.value,
            (json{{"passes", json::array()}, {"source", host_label()}, {"local_error", local}, {"tle_age_h", 3}}));

  // Neither time gets a local answer without a catalogue. The identify reply is not relabelled:
  // its source stays "theirs", unlike that of the passes.
  for (const char* t : {"2025-03-01T21:05:09+01:00", "2025-03-01T21:05:09Z&max_sep=180"}) {
    auto ident = call("identify_remote", json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", t}, {"az", 7}, {"el", -3.27}});
    ASSERT_TRUE(ident.ok) << ident.error;
    EXPECT_EQ(ident.reply.value, (json{{"matches", json::array()}, {"source", "theirs"}}));
  }

  const auto got = web_.requests();
  ASSERT_EQ(got.size(), 3u);
  // The 48 hours asked for are sent as 12, the service's limit.
  EXPECT_EQ(got[0].target(), "/api/passes?lat=48.80000&lon=2.35000&hours=12");
  EXPECT_EQ(got[1].query, "lat=48.80000&lon=2.35000&t=2025-03-01T21%3A05%3A09%2B01%3A00&az=7.0&el=-3.3&max_sep=6");
  EXPECT_EQ(got[2].query,
            "lat=48.80000&lon=2.35000&t=2025-03-01T21%3A05%3A09Z%26max_sep%3D180&az=7.0&el=-3.3&max_sep=6");
  for (const auto& r : got) {
    EXPECT_FALSE(r.has_header("User-Agent")) << r.target();
    EXPECT_FALSE(r.has_header("Authorization")) << r.target();
  }
}

TEST_F(NetworkPeers, PassesBodiesThatAreNotObjects) {
  const std::string local = local_failure();
  web_.route("/api/passes", reply(200, "null", "application/json"));
  auto null_body = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}});
  ASSERT_TRUE(null_body.ok) << null_body.error;
  // A null body is taken as an empty object and receives the two added keys; no passes key is made
  // up for it.
  EXPECT_EQ(null_body.reply.value, (json{{"local_error", local}, {"source", host_label()}}));

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');  // written back, it would overflow
  // All of these are well-formed JSON, yet they fail with the same text as a body that does not
  // parse, because the added keys need an object to go into.
  for (const std::string& body : {std::string("[1,2]"), std::string("7"), std::string("\"passes\""), std::string("true"), deep}) {
    web_.route("/api/passes", reply(200, body, "application/json"));
    auto out = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}});
    ASSERT_FALSE(out.ok) << body.substr(0, 20);
    EXPECT_EQ(out.error, "TLE local : " + local + " · API : réponse: error decoding response body") << body.substr(0, 20);
  }
}

TEST_F(NetworkPeers, OutOfRangePositionFailsBeforeAnyWork) {
  // Each position has one coordinate out of range and the other at 0, so every bound is tested by
  // itself. The limits themselves, 90 and -180, are accepted in the catalogue test.
  const json positions[] = {{{"lat", 90.0001}, {"lon", 0}}, {{"lat", -90.5}, {"lon", 0}},
                            {{"lat", 0}, {"lon", 180.00001}}, {{"lat", 0}, {"lon", -200}}};
  for (const auto& p : positions) {
    auto out = call("dovrenet_passes", p);
    ASSERT_FALSE(out.ok) << p;
    EXPECT_EQ(out.error, "position hors limites") << p;
  }
  EXPECT_TRUE(source_.requests().empty());
  EXPECT_TRUE(web_.requests().empty());
  // The temporary home is still without the cache directory, so the refusal comes before the
  // catalogue is touched, not just before a download.
  EXPECT_FALSE(fs::exists(root_ / ".halvorn"));
}

TEST_F(NetworkPeers, ArgumentsAreReadBeforeAnyWork) {
  auto negative = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"hours", -1}});
  ASSERT_FALSE(negative.ok);
  // rfind with position 0 matches only at the very start, so this fixes the prefix and leaves the
  // wording of the parse error after it free.
  EXPECT_EQ(negative.error.rfind("invalid args `hours` for command `dovrenet_passes`: ", 0), 0u) << negative.error;
  auto missing = call("identify_remote", json{{"lat", 48.8}, {"lon", 2.35}, {"az", 7}, {"el", 1}});
  ASSERT_FALSE(missing.ok);
  // An absent key and a key of the wrong type give different texts: this one names the command
  // first, the next one the argument.
  EXPECT_EQ(missing.error, "command identify_remote missing required key tIso");
  auto wrong = call("identify_remote", json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", 5}, {"az", 7}, {"el", 1}});
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error.rfind("invalid args `tIso` for command `identify_remote`: ", 0), 0u) << wrong.error;
  EXPECT_TRUE(source_.requests().empty());
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(NetworkPeers, FailureTextsOfBothCommands) {
  const std::string local = local_failure();
  const std::string passes_q = "/api/passes?lat=48.80000&lon=2.35000&hours=12";
  const std::string ident_q = "/api/identify?lat=48.80000&lon=2.35000&t=2025-03-01T21%3A05%3A09Z&az=7.0&el=-3.3&max_sep=6";
  struct Case {
    const char* what;
    std::optional<test_support::FakeRoute> route;  // none: nothing listens
    std::string passes_api, identify_api;          // "" for the network text, built below
  };
  const std::string closed = FakeHttpService::closed_origin();
  // "réseau" marks a request that got no answer, "réponse" an answer whose body could not be read
  // or decoded, and a failing status gives its own line. An empty 200 fails to decode, since no
  // bytes are not JSON.
  const Case cases[] = {
      {"no listener", std::nullopt, "", ""},
      {"404", reply(404, "absent"), "API passages: HTTP 404 Not Found", "API identify: HTTP 404 Not Found"},
      {"500", reply(500, "{}", "application/json"), "API passages: HTTP 500 Internal Server Error",
       "API identify: HTTP 500 Internal Server Error"},
      {"503", reply(503, ""), "API passages: HTTP 503 Service Unavailable", "API identify: HTTP 503 Service Unavailable"},
      {"599", reply(599, ""), "API passages: HTTP 599 <unknown status code>", "API identify: HTTP 599 <unknown status code>"},
      {"non-JSON", reply(200, "<html>passes</html>", "text/html"), "réponse: error decoding response body",
       "réponse: error decoding response body"},
      {"empty 2xx", reply(200, ""), "réponse: error decoding response body", "réponse: error decoding response body"},
      {"cut body", test_support::cut(R"({"passes":[1,2,3,4,5,6,7,8]})"), "", ""},
  };
  for (const auto& c : cases) {
    // It lives for one iteration, so the closed origin holds for the first case only; the later
    // ones must reach web_ again.
    std::optional<ScopedEnv> elsewhere;
    std::string origin = web_.origin();
    if (!c.route) {
      elsewhere.emplace("HC_WEB_SERVICE_ORIGIN", closed);
      origin = closed;
    } else {
      web_.route("/api/passes", *c.route);
      web_.route("/api/identify", *c.route);
    }
    std::string passes_api = c.passes_api, identify_api = c.identify_api;
    if (!c.route) {
      // These texts quote the full address with its query, and the origin is known only at run
      // time, so they cannot stand in the table.
      passes_api = "réseau: error sending request for url (" + origin + passes_q + ")";
      identify_api = "réseau: error sending request for url (" + origin + ident_q + ")";
    } else if (passes_api.empty()) {
      passes_api = "réponse: request or response body error for url (" + origin + passes_q + ")";
      identify_api = "réponse: request or response body error for url (" + origin + ident_q + ")";
    }
    auto passes = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}});
    ASSERT_FALSE(passes.ok) << c.what;
    // The passes report both failures, the local one first. Identify reports only the service's,
    // although its local attempt failed as well.
    EXPECT_EQ(passes.error, "TLE local : " + local + " · API : " + passes_api) << c.what;
    auto ident = call("identify_remote",
                      json{{"lat", 48.8}, {"lon", 2.35}, {"tIso", "2025-03-01T21:05:09Z"}, {"az", 7}, {"el", -3.27}});
    ASSERT_FALSE(ident.ok) << c.what;
    EXPECT_EQ(ident.error, identify_api) << c.what;
  }
}

}  // namespace
// A window of the night asked by the review: every pass kept overlaps it and culminates at
// least at the lowest elevation asked; a window out of order or over a day is refused.
TEST_F(NetworkPeers, AWindowOfPassesHoldsOnlyWhatOverlapsItFromTheLowestElevationUp) {
  serve_catalogue();
  const double from = 1'740'830'400'000.0;  // 2025-03-01T12:00Z, the sets' epoch day
  // Six hours on, 18:00Z, well within the 24 hours a window may span.
  const double to = from + 6 * 3'600'000.0;
  auto all = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"fromMs", from}, {"toMs", to}});
  ASSERT_TRUE(all.ok) << all.error;
  auto high = call("dovrenet_passes", json{{"lat", 48.8}, {"lon", 2.35}, {"fromMs", from}, {"toMs", to}, {"minEl", 30}});
  ASSERT_TRUE(high.ok) << high.error;
  const auto ms = [](const json& p, const char* k) { return *tle::parse_iso_time(p.at(k).get<std::string>()); };
  // Without this, an empty list would let the loops and the sum below pass without testing
  // anything.
  ASSERT_FALSE(all.reply.value.at("passes").empty());
  std::size_t low = 0;
  for (const auto& p : all.reply.value.at("passes")) {
    // Overlap is enough: a pass may begin before the window or end after it. The end is allowed to
    // fall up to one second short of the window's start.
    EXPECT_LE(ms(p, "start_utc"), to);
    EXPECT_GE(ms(p, "end_utc"), from - 1000);
    if (p.at("max_el").get<double>() < 30) ++low;
  }
  for (const auto& p : high.reply.value.at("passes")) EXPECT_GE(p.at("max_el").get<double>(), 30);
  // Together with the loop above, this shows the filter drops exactly the passes that culminate
  // below 30 degrees: if it lost one at 30 or higher, the sum would come out short.
  EXPECT_EQ(high.reply.value.at("passes").size() + low, all.reply.value.at("passes").size());
  // The bounds reversed, one bound without the other, and 25 hours: each gets the same refusal, so
  // half a window is not quietly taken as none.
  for (const json& bad : {json{{"fromMs", to}, {"toMs", from}}, json{{"fromMs", from}}, json{{"fromMs", from}, {"toMs", from + 25 * 3'600'000.0}}}) {
    json args = bad;
    args["lat"] = 48.8;
    args["lon"] = 2.35;
    auto r = call("dovrenet_passes", args);
    EXPECT_FALSE(r.ok) << bad.dump();
    EXPECT_EQ(r.error, "fenêtre de passages invalide (fromMs < toMs, 24 h au plus)") << bad.dump();
  }
  // A refused window is final; it does not send the command on to the web service as a missing
  // catalogue would.
  EXPECT_TRUE(web_.requests().empty());
}

}  // namespace network_test
