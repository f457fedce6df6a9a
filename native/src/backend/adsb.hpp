// adsb_snapshot: the aircraft that the OpenSky Network reports in a box around the station, each
// with the azimuth, elevation and distance at which the station sees it, nearest first.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/expected.hpp"

namespace backend {

inline constexpr long kAdsbTimeoutMs = 15000;
inline constexpr const char* kAdsbUserAgent = "halvorn-corvada (contre-enquete avions)";
inline constexpr const char* kAdsbQuotaReason = "quota OpenSky atteint — nouvel essai plus tard";
inline constexpr std::size_t kAdsbMaxStates = 80;
inline constexpr double kAdsbObserverHeightM = 200;

struct AdsbBox {
  double lamin = 0, lomin = 0, lamax = 0, lomax = 0;
};

// `radiusKm` when given, else 120, then within 20..400.
double adsb_radius_km(std::optional<double> radius_km);

// The search box: r / 111.2 degrees of latitude, r / (max(cos lat, 0.1) x 111.2) of longitude,
// neither clamped nor wrapped (near a pole or across the 180th meridian the values go past the
// ranges and are sent as computed).
AdsbBox adsb_box(double lat, double lon, double radius_km);

// "/api/states/all?lamin=46.9209&lomin=0.3873&lamax=49.0791&lomax=3.6127".
std::string adsb_target(const AdsbBox& box);

// The aircraft records of a states body: its first 80 state vectors looked at, those airborne
// with a numeric position kept, seen from (lat, lon) at 200 m, sorted nearest first (stable;
// a distance that is not a number sorts as 9e9 km).
nlohmann::json adsb_aircraft(const nlohmann::json& body, double lat, double lon);

// One GET of the OpenSky states endpoint: {aircraft, ok: true, t_unix_ms} from `now_unix_ms`
// (0 before 1970); {ok: false, reason} for a refusal (429, other statuses outside 200..299);
// "client http : ", "réseau : " or "réponse : " followed by the client's text otherwise.
hc::Expected<nlohmann::json> adsb_snapshot(const std::string& origin, double lat, double lon,
                                           std::optional<double> radius_km,
                                           const std::function<std::int64_t()>& now_unix_ms,
                                           long timeout_ms = kAdsbTimeoutMs);

}  // namespace backend
