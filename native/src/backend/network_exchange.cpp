#include "backend/network_exchange.hpp"

#include "backend/http_client.hpp"
#include "backend/web_reply.hpp"

namespace backend {

namespace {

constexpr FailureWords kTriangulateWords{"client http: ", "réseau: ", "API triangulation: HTTP ", "réponse: "};

}  // namespace

bool track_observation_too_large(const TrackObservation& obs) {
  return obs.description.size() > kMaxDescriptionBytes || obs.title.size() > kMaxTitleBytes;
}

std::vector<std::pair<std::string, std::string>> track_observation_parts(const TrackObservation& obs) {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"type", "video-anchor"},      {"title", obs.title},  {"description", obs.description},
      {"location", obs.location},    {"date", obs.date},    {"author_name", "Station Corvada"},
      {"language", "fr"},
  };
  if (obs.lat && obs.lon) {
    parts.emplace_back("latitude", shortest_decimal(*obs.lat));
    parts.emplace_back("longitude", shortest_decimal(*obs.lon));
  }
  return parts;
}

std::string night_report_body(const nlohmann::json& report) {
  // nlohmann's object is an ordered map: its keys come out sorted at every level.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint32_t triangulate_days(std::optional<std::uint32_t> days) {
  const std::uint32_t d = days.value_or(7);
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
