// radiant_status: which of ten major meteor showers are active on a day, and where their
// radiants stand for a station at an instant. Degrees throughout; azimuth from north via east.
#include <cmath>

#include "astro/astro.hpp"
#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "platform/numbers.hpp"

namespace lib {

namespace {

// One shower: its radiant in equatorial degrees, its days of the year and its rate. The activity
// test needs start_doy <= end_doy, so a shower that runs over New Year cannot be held in one
// entry.
struct MeteorShower {
  const char* name;
  double ra_deg;
  double dec_deg;
  std::uint16_t start_doy, peak_doy, end_doy, zhr;
};

// Table order is reply order. Periods may overlap: day 310 falls within Orionides, Taurides and
// Léonides, and all three are listed.
constexpr MeteorShower kShowers[] = {
    {"Quadrantides", 230, 49, 1, 3, 10, 110},     {"Lyrides", 271, 34, 106, 112, 120, 18},
    {"Êta Aquarides", 338, -1, 109, 126, 148, 50}, {"Delta Aquarides", 340, -16, 193, 211, 234, 25},
    {"Perséides", 48, 58, 198, 224, 244, 100},     {"Orionides", 95, 16, 275, 294, 310, 20},
    {"Taurides", 52, 15, 293, 309, 336, 8},        {"Léonides", 152, 22, 310, 321, 334, 15},
    {"Géminides", 112, 33, 338, 348, 355, 150},    {"Ursides", 217, 76, 351, 356, 360, 10},
};

}  // namespace

json radiant_status(double unix_ms, double lat, double lon) {
  const std::uint32_t d = astro::unix_ms_to_year_day(unix_ms);
  json active = json::array();
  for (const auto& s : kShowers) {
    // Both end days count as active: on day 120 Lyrides (106 to 120) is still listed, beside Êta
    // Aquarides.
    if (d < s.start_doy || d > s.end_doy) continue;
    const astro::AzEl radiant = astro::equatorial_to_horizontal(s.ra_deg, s.dec_deg, lat, lon, unix_ms);
    const double az = radiant.az, el = radiant.el;
    // Signed before subtracting, because d is unsigned: day 1 against a peak on day 3 must give
    // -2, not wrap to a huge number. near_peak then covers three days either side.
    const long diff = static_cast<long>(d) - static_cast<long>(s.peak_doy);
    active.push_back(json{{"name", s.name},
                          {"near_peak", std::labs(diff) < 4},
                          {"radiant_az", hc::round_to(az, 10.0)},
                          {"radiant_el", hc::round_to(el, 10.0)},
                          {"radiant_up", el > 0},
                          {"zhr", s.zhr}});
  }
  // On a day outside every period, such as day 60, active is an empty array, not null.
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
