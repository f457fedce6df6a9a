// submit_track_observation, dovrenet_triangulate and publish_night: results exchanged directly
// with the maker's web service on the user's request, each its own single request without
// credentials or user agent; the service's JSON reply is handed on unchanged.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http_client.hpp"
#include "platform/expected.hpp"

namespace backend {

inline constexpr long kTrackObservationTimeoutMs = 20000;
inline constexpr long kTriangulateTimeoutMs = 12000;
inline constexpr long kPublishNightTimeoutMs = 12000;
inline constexpr std::size_t kMaxTitleBytes = 300;
inline constexpr std::size_t kMaxDescriptionBytes = 20000;

// A video track anchored on the stars, as the page describes it.
struct TrackObservation {
  std::string title, description, location, date;
  std::optional<double> lat, lon;
};

// True when the description is longer than 20000 bytes or the title longer than 300 (UTF-8).
bool track_observation_too_large(const TrackObservation& obs);

// The form's text parts in their order: type "video-anchor", title, description, location,
// date, author_name "Station Corvada", language "fr", then latitude and longitude as shortest
// decimals only when both are given.
std::vector<FormPart> track_observation_parts(const TrackObservation& obs);

// The night report: the value as compact JSON, object keys sorted at every level.
std::string night_report_body(const nlohmann::json& report);

// "fiche trop volumineuse" before anything else; otherwise one POST of the form to
// origin + "/api/observations"; "client http : ", "réseau : ", "Dovrenet : HTTP <status line>"
// or "réponse : " texts.
hc::Expected<nlohmann::json> submit_track_observation(const std::string& origin, const TrackObservation& obs,
                                                      long timeout_ms = kTrackObservationTimeoutMs);

// One POST of the night report to origin + "/api/night-report"; "client http: ", "réseau: ",
// "API publication: HTTP <status line>" or "réponse: " texts.
hc::Expected<nlohmann::json> publish_night(const std::string& origin, const nlohmann::json& report,
                                           long timeout_ms = kPublishNightTimeoutMs);

// Days: `days` when given, else 7; 0 becomes 1; more than 30 becomes 30.
std::uint32_t triangulate_days(std::optional<std::uint32_t> days);

// One GET of origin + "/api/triangulate?days=<days>"; "client http: ", "réseau: ",
// "API triangulation: HTTP <status line>" or "réponse: " texts.
hc::Expected<nlohmann::json> dovrenet_triangulate(const std::string& origin, std::optional<std::uint32_t> days,
                                                  long timeout_ms = kTriangulateTimeoutMs);

}  // namespace backend
