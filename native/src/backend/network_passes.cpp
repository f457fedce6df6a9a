/*
 * Chains a local computation, passed in as a function, with one GET to the web service when it
 * yields nothing. For passes, the hours are limited once for the local step and again for the
 * query, and the local error travels on, either inside the remote record or joined to the remote
 * error. Identification has no local error text to carry, so its remote reply is handed back as
 * received.
 */
#include "backend/network_passes.hpp"

#include <cmath>
#include <string>

#include "backend/http_client.hpp"
#include "backend/settings.hpp"
#include "backend/web_reply.hpp"

namespace backend {

namespace {

constexpr FailureWords kPassesWords{"client http: ", "réseau: ", "API passages: HTTP ", "réponse: "};
constexpr FailureWords kIdentifyWords{"client http: ", "réseau: ", "API identify: HTTP ", "réponse: "};

hc::Expected<nlohmann::json> ask(const WebService& service, const std::string& target, const FailureWords& words) {
  // No user agent and no credentials: the client sends neither unless told to.
  auto client = build_http_client("", service.timeout_ms);
  if (!client) return hc::fail(words.client + client.error());
  return json_reply(http_get(*client, service.origin + target), words);
}

// The web service's passes body with the two keys of the local-first answer. A body that is JSON
// but neither an object nor null cannot take them: it is answered as a body that does not read.
hc::Expected<nlohmann::json> network_passes(const WebService& service, double lat, double lon, std::uint32_t hours,
                                            const std::string& local_error) {
  auto body = ask(service, passes_target(lat, lon, hours), kPassesWords);
  if (!body) return body;
  // A null body counts as an empty record, so the answer then holds just the two keys set below.
  if (body->is_null()) *body = nlohmann::json::object();
  if (!body->is_object()) return hc::fail(std::string(kPassesWords.response) + kDecodeErrorText);
  (*body)["source"] = service.host_label;
  (*body)["local_error"] = local_error;
  return body;
}

}  // namespace

WebService web_service(long timeout_ms) { return WebService{web_service_origin(), web_service_host_label(), timeout_ms}; }

std::uint32_t passes_local_hours(std::optional<std::uint32_t> hours) {
  const std::uint32_t h = hours.value_or(kPassesDefaultHours);
  if (h == 0) return 1;
  return h > kPassesMaxLocalHours ? kPassesMaxLocalHours : h;
}

std::string passes_target(double lat, double lon, std::uint32_t local_hours) {
  // The service is asked for a shorter span than the local step may cover: 24 local hours become
  // hours=12 in the query.
  const std::uint32_t hours = local_hours < kPassesMaxQueryHours ? local_hours : kPassesMaxQueryHours;
  return "/api/passes?lat=" + fixed_decimals(lat, 5) + "&lon=" + fixed_decimals(lon, 5) +
         "&hours=" + std::to_string(hours);
}

std::string identify_target(double lat, double lon, std::string_view t_iso, double az, double el) {
  // The time is encoded because a "+" in an offset such as +02:00 may be read as a space in a
  // query. The separation limit is literal text here, so changing kIdentifyMaxSepDeg does not
  // change the request.
  return "/api/identify?lat=" + fixed_decimals(lat, 5) + "&lon=" + fixed_decimals(lon, 5) +
         "&t=" + percent_encode(t_iso) + "&az=" + fixed_decimals(az, 1) + "&el=" + fixed_decimals(el, 1) +
         "&max_sep=6";
}

hc::Expected<nlohmann::json> dovrenet_passes(double lat, double lon, std::optional<std::uint32_t> hours,
                                             const LocalPasses& local, const WebService& service) {
  // Written as a negated <= so that NaN, for which the comparison is false, is rejected too.
  if (!(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 180.0)) return hc::fail("position hors limites");
  const std::uint32_t local_hours = passes_local_hours(hours);
  auto record = local(local_hours);
  if (record) return record;
  // Passes the limited hours, not the caller's: a requested 0 is already 1 here.
  auto remote = network_passes(service, lat, lon, local_hours, record.error());
  if (remote) return remote;
  return hc::fail("TLE local : " + record.error() + " · API : " + remote.error());
}

hc::Expected<nlohmann::json> identify_remote(double lat, double lon, std::string_view t_iso, double az, double el,
                                             const LocalIdentify& local, const WebService& service) {
  if (auto record = local()) return std::move(*record);
  return ask(service, identify_target(lat, lon, t_iso, az, el), kIdentifyWords);
}

}  // namespace backend
