// radiant_status: which of ten major meteor showers are active on a day, and where their
// radiants stand for a station at an instant. Degrees throughout; azimuth from north via east.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "platform/numbers.hpp"

namespace lib {

namespace {

struct MeteorShower {
  const char* name;
  double ra_deg;
  double dec_deg;
  std::uint16_t start_doy, peak_doy, end_doy, zhr;
};

constexpr MeteorShower kShowers[] = {
    {"Quadrantides", 230, 49, 1, 3, 10, 110},     {"Lyrides", 271, 34, 106, 112, 120, 18},
    {"Êta Aquarides", 338, -1, 109, 126, 148, 50}, {"Delta Aquarides", 340, -16, 193, 211, 234, 25},
    {"Perséides", 48, 58, 198, 224, 244, 100},     {"Orionides", 95, 16, 275, 294, 310, 20},
    {"Taurides", 52, 15, 293, 309, 336, 8},        {"Léonides", 152, 22, 310, 321, 334, 15},
    {"Géminides", 112, 33, 338, 348, 355, 150},    {"Ursides", 217, 76, 351, 356, 360, 10},
};

constexpr double kDeg = 0.017453292519943295;

double reduce360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

}  // namespace

json radiant_status(double unix_ms, double lat, double lon) {
  const std::uint32_t d = astro::unix_ms_to_year_day(unix_ms);
  const double t = unix_ms / 86400000.0 - 10957.5;
  const double theta = reduce360(t * 360.98564736629 + 280.46061837);
  const double lat_r = lat * kDeg;
  const double sin_lat = std::sin(lat_r), cos_lat = std::cos(lat_r);
  json active = json::array();
  for (const auto& s : kShowers) {
    if (d < s.start_doy || d > s.end_doy) continue;
    const double h = (theta + lon - s.ra_deg) * kDeg;
    const double dec = s.dec_deg * kDeg;
    const double sv = std::clamp(cos_lat * std::cos(dec) * std::cos(h) + sin_lat * std::sin(dec), -1.0, 1.0);
    const double el = std::asin(sv) / kDeg;
    const double az = reduce360(
        std::atan2(-std::sin(h) * std::cos(dec), std::sin(dec) * cos_lat - std::cos(dec) * std::cos(h) * sin_lat) / kDeg);
    const long diff = static_cast<long>(d) - static_cast<long>(s.peak_doy);
    active.push_back(json{{"name", s.name},
                          {"near_peak", std::labs(diff) < 4},
                          {"radiant_az", hc::round_to(az, 10.0)},
                          {"radiant_el", hc::round_to(el, 10.0)},
                          {"radiant_up", el > 0},
                          {"zhr", s.zhr}});
  }
  return json{{"active", std::move(active)}, {"day_of_year", d}};
}

void register_radiant_commands() {
  register_command("radiant_status", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const double unix_ms = a.f64("unixMs");
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    return Reply::of(radiant_status(unix_ms, lat, lon));
  });
}

}  // namespace lib
