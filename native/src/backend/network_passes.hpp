// dovrenet_passes and identify_remote: satellite passes over a place and the satellite seen in a
// direction at a time, answered from the local element-set catalogue first and from the maker's
// web service only when no local answer can be computed. The local answers are given by the
// caller (the element-set module), so this module holds the order of the steps and the requests.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace backend {

inline constexpr long kPassesTimeoutMs = 15000;
inline constexpr long kIdentifyTimeoutMs = 12000;
inline constexpr std::uint32_t kPassesDefaultHours = 12;
inline constexpr std::uint32_t kPassesMaxLocalHours = 24;
inline constexpr std::uint32_t kPassesMaxQueryHours = 12;
inline constexpr double kIdentifyMaxSepDeg = 6;

// Where the web service is asked: its origin and the host label written into `source`.
struct WebService {
  std::string origin;
  std::string host_label;
  long timeout_ms = 0;
};
// The web service of the settings with the command's own time-out.
WebService web_service(long timeout_ms);

// Local hours: `hours` when given, else 12; 0 becomes 1; more than 24 becomes 24.
std::uint32_t passes_local_hours(std::optional<std::uint32_t> hours);

// "/api/passes?lat=48.80000&lon=2.35000&hours=12" (hours at most 12).
std::string passes_target(double lat, double lon, std::uint32_t local_hours);

// "/api/identify?lat=..&lon=..&t=<time, percent-encoded>&az=7.0&el=-3.3&max_sep=6".
std::string identify_target(double lat, double lon, std::string_view t_iso, double az, double el);

// The local passes record for the local hours, or the local failure text.
using LocalPasses = std::function<hc::Expected<nlohmann::json>(std::uint32_t local_hours)>;
// The local identification record, or none when there is no local answer (no catalogue, or a
// time text that does not read).
using LocalIdentify = std::function<std::optional<nlohmann::json>()>;

// "position hors limites" when |lat| > 90 or |lon| > 180 (before anything else); the local
// record when there is one; else the web service's body with `source` and `local_error` set,
// or "TLE local : <L> · API : <API text>".
hc::Expected<nlohmann::json> dovrenet_passes(double lat, double lon, std::optional<std::uint32_t> hours,
                                             const LocalPasses& local, const WebService& service);

// The local record when there is one; else the web service's body unchanged, or its API text.
hc::Expected<nlohmann::json> identify_remote(double lat, double lon, std::string_view t_iso, double az, double el,
                                             const LocalIdentify& local, const WebService& service);

}  // namespace backend
