/*
 * Turns one query for aircraft state vectors into JSON records as an observer at the given
 * position would see them. adsb_snapshot clamps the radius, derives the search box, sends one GET
 * and hands the decoded body to adsb_aircraft, which filters, projects and sorts. An HTTP refusal
 * comes back as a successful result with ok false, whereas client, network and decoding failures
 * take the error side of Expected. Nothing is kept between calls.
 */
#include "backend/adsb.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <string_view>
#include <vector>

#include "astro/astro.hpp"
#include "backend/http_client.hpp"
#include "backend/web_reply.hpp"
#include "platform/numbers.hpp"

namespace backend {

namespace {

using nlohmann::json;

constexpr FailureWords kAdsbWords{"client http : ", "réseau : ", "OpenSky HTTP ", "réponse : "};
constexpr double kKmPerDegree = 111.2;
constexpr double kNotANumberDistanceKm = 9e9;

// The character that begins at s[i] of valid UTF-8 text (the JSON reader gives no other), and
// its length in bytes.
std::uint32_t char_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the loop appends six bits per following byte: C3 A9 has n =
  // 2, starts from 3 and ends as (3 << 6) | 0x29 = 0xE9.
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return cp;
}

// Unicode white space.
bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the white space at either end.
std::string trim_space(std::string_view s) {
  std::size_t start = 0, len = 0;
  while (start < s.size() && is_space(char_at(s, start, &len))) start += len;
  std::size_t end = s.size();
  while (end > start) {
    // Step back over continuation bytes (10xxxxxx) to the lead byte, because white space such as
    // U+00A0 takes several bytes (C2 A0) and must be removed whole.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    if (!is_space(char_at(s, b, &len))) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

// A JSON number as a double: integers and fractions alike.
std::optional<double> number_at(const json& v, std::size_t i) {
  // An index past the end counts as missing, so optional trailing entries can be asked for without
  // a size check by the caller.
  if (i >= v.size() || !v[i].is_number()) return std::nullopt;
  return v[i].get<double>();
}

json number_or_null(std::optional<double> v) {
  // JSON has no NaN or infinity, so a missing value and a non-finite one both become null.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The key of the total order on doubles (negative values reversed, -0 before +0, NaN last).
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // For a negative value the shift gives a mask of 63 ones, which flips all bits but the sign and
  // so reverses the order; a positive value is left alone. -0.0 becomes -1, just below the 0 of
  // +0.0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The sort distance is kept beside the record because the record's own dist_km is null when the
// distance is not finite.
struct Kept {
  double sort_km;
  json record;
};

}  // namespace

double adsb_radius_km(std::optional<double> radius_km) {
  // fmax returns its other operand for a NaN, so a NaN radius ends as 20 instead of passing
  // through; infinity ends as 400.
  return std::fmin(std::fmax(radius_km.value_or(120.0), 20.0), 400.0);
}

AdsbBox adsb_box(double lat, double lon, double radius_km) {
  const double d_lat = radius_km / kKmPerDegree;
  // The floor of 0.1 keeps the divisor away from zero near the poles, so the longitude half-width
  // is at most ten times the latitude one. At latitude 48 and 120 km, d_lat is 1.0791 and d_lon
  // 120 / (0.6691 * 111.2) = 1.6127.
  const double d_lon = radius_km / (std::fmax(std::cos(lat * std::numbers::pi / 180.0), 0.1) * kKmPerDegree);
  return AdsbBox{lat - d_lat, lon - d_lon, lat + d_lat, lon + d_lon};
}

std::string adsb_target(const AdsbBox& box) {
  return "/api/states/all?lamin=" + fixed_decimals(box.lamin, 4) + "&lomin=" + fixed_decimals(box.lomin, 4) +
         "&lamax=" + fixed_decimals(box.lamax, 4) + "&lomax=" + fixed_decimals(box.lomax, 4);
}

json adsb_aircraft(const json& body, double lat, double lon) {
  std::vector<Kept> kept;
  // Stays null when the body has no states array, which gives an empty result, not an error.
  const json* states = nullptr;
  if (body.is_object()) {
    const auto it = body.find("states");
    if (it != body.end() && it->is_array()) states = &*it;
  }
  // The cap counts vectors examined, not kept: those rejected below use up places too.
  const std::size_t n = states ? std::min(states->size(), kAdsbMaxStates) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const json& v = (*states)[i];
    // Nine entries make the direct reads of 1, 2 and 8 valid, since const operator[] does not
    // check bounds; later entries go through number_at.
    if (!v.is_array() || v.size() < 9) continue;
    if (!v[8].is_boolean() || v[8].get<bool>()) continue;
    const auto lon_deg = number_at(v, 5), lat_deg = number_at(v, 6);
    if (!lon_deg || !lat_deg) continue;
    double alt_m = 0;
    // Entry 7 is preferred, then entry 13; with neither, the aircraft is placed at altitude 0.
    if (const auto baro = number_at(v, 7)) alt_m = *baro;
    else if (const auto geo = number_at(v, 13)) alt_m = *geo;
    const auto seen = astro::topocentric_az_el_range(lat, lon, kAdsbObserverHeightM, *lat_deg, *lon_deg, alt_m);
    // Rounded before sorting, so 41.6 and 42.3 km tie at 42 and keep the order of the reply.
    const double dist_km = std::round(seen.range_km);
    json rec = json::object();
    rec["alt_m"] = finite_or_null(std::round(alt_m));
    rec["az"] = finite_or_null(hc::round_to(seen.az, 10.0));
    // The "?" marks a callsign that is not a text; one made only of blanks becomes an empty text.
    rec["callsign"] = v[1].is_string() ? trim_space(v[1].get_ref<const std::string&>()) : std::string("?");
    rec["country"] = v[2].is_string() ? v[2].get<std::string>() : std::string();
    rec["dist_km"] = finite_or_null(dist_km);
    rec["el"] = finite_or_null(hc::round_to(seen.el, 10.0));
    rec["track_deg"] = number_or_null(number_at(v, 10));
    rec["velocity_ms"] = number_or_null(number_at(v, 9));
    kept.push_back(Kept{std::isnan(dist_km) ? kNotANumberDistanceKm : dist_km, std::move(rec)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return total_order_key(a.sort_km) < total_order_key(b.sort_km);
  });
  json out = json::array();
  for (auto& k : kept) out.push_back(std::move(k.record));
  return out;
}

hc::Expected<json> adsb_snapshot(const std::string& origin, double lat, double lon, std::optional<double> radius_km,
                                 const std::function<std::int64_t()>& now_unix_ms, long timeout_ms) {
  const AdsbBox box = adsb_box(lat, lon, adsb_radius_km(radius_km));
  auto client = build_http_client(kAdsbUserAgent, timeout_ms);
  if (!client) return hc::fail(kAdsbWords.client + client.error());
  const HttpResponse r = http_get(*client, origin + adsb_target(box));
  // Refusals are sorted out before json_reply, so their bodies are never decoded; unanswered
  // requests go on to it.
  if (r.answered() && !r.success_status()) {
    if (r.status == 429) return json{{"ok", false}, {"reason", kAdsbQuotaReason}};
    return json{{"ok", false}, {"reason", kAdsbWords.status + status_line(r.status)}};
  }
  auto body = json_reply(r, kAdsbWords);
  if (!body) return hc::fail(body.error());
  json aircraft = adsb_aircraft(*body, lat, lon);
  const std::int64_t now = now_unix_ms();
  return json{{"aircraft", std::move(aircraft)}, {"ok", true}, {"t_unix_ms", static_cast<double>(now < 0 ? 0 : now)}};
}

}  // namespace backend
