/*
 * Sends one request to the web service per call and returns its JSON, or a failure text with the
 * prefixes of that command. The three exchanges share a path: build a client, join the origin to a
 * fixed path, send, and let json_reply sort success from failure. A client that cannot be built is
 * reported here, since json_reply needs a response to look at.
 */
#include "backend/network_exchange.hpp"

#include "backend/http_client.hpp"
#include "backend/web_reply.hpp"

namespace backend {

namespace {

// The members are filled by position: client, network, status, response. A swapped pair would
// compile and mislabel failures.
constexpr FailureWords kObservationWords{"client http : ", "réseau : ", "Dovrenet : HTTP ", "réponse : "};
constexpr FailureWords kTriangulateWords{"client http: ", "réseau: ", "API triangulation: HTTP ", "réponse: "};
constexpr FailureWords kPublishWords{"client http: ", "réseau: ", "API publication: HTTP ", "réponse: "};

}  // namespace

// Sizes count bytes, so an "é" in UTF-8 uses two; a title of exactly 300 bytes still passes.
bool track_observation_too_large(const TrackObservation& obs) {
  return obs.description.size() > kMaxDescriptionBytes || obs.title.size() > kMaxTitleBytes;
}

std::vector<FormPart> track_observation_parts(const TrackObservation& obs) {
  std::vector<FormPart> parts = {
      {"type", "video-anchor"},      {"title", obs.title},  {"description", obs.description},
      {"location", obs.location},    {"date", obs.date},    {"author_name", "Station Corvada"},
      {"language", "fr"},
  };
  // Tests presence, not value: a latitude of 0.0 is sent, while a lone coordinate is dropped.
  if (obs.lat && obs.lon) {
    parts.push_back(FormPart{"latitude", decimal_text(*obs.lat)});
    parts.push_back(FormPart{"longitude", decimal_text(*obs.lon)});
  }
  return parts;
}

std::string night_report_body(const nlohmann::json& report) {
  // nlohmann's object is a sorted map: its keys come out sorted at every level.
  return json_body_text(report);
}

hc::Expected<nlohmann::json> submit_track_observation(const std::string& origin, const TrackObservation& obs,
                                                      long timeout_ms) {
  if (track_observation_too_large(obs)) return hc::fail("fiche trop volumineuse");
  auto parts = track_observation_parts(obs);
  auto client = build_http_client("", timeout_ms);
  if (!client) return hc::fail(kObservationWords.client + client.error());
  return json_reply(http_post_form(*client, origin + "/api/observations", std::move(parts)), kObservationWords);
}

hc::Expected<nlohmann::json> publish_night(const std::string& origin, const nlohmann::json& report, long timeout_ms) {
  auto client = build_http_client("", timeout_ms);
  if (!client) return hc::fail(kPublishWords.client + client.error());
  return json_reply(http_post_json(*client, origin + "/api/night-report", night_report_body(report)), kPublishWords);
}

std::uint32_t triangulate_days(std::optional<std::uint32_t> days) {
  const std::uint32_t d = days.value_or(7);
  // Only an explicit 0 arrives here, since a missing value has already become 7.
  if (d == 0) return 1;
  return d > 30 ? 30 : d;
}

hc::Expected<nlohmann::json> dovrenet_triangulate(const std::string& origin, std::optional<std::uint32_t> days,
                                                  long timeout_ms) {
  auto client = build_http_client("", timeout_ms);
  if (!client) return hc::fail(kTriangulateWords.client + client.error());
  const std::string url = origin + "/api/triangulate?days=" + std::to_string(triangulate_days(days));
  return json_reply(http_get(*client, url), kTriangulateWords);
}

}  // namespace backend
