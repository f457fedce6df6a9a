// The element-set commands' side of the catalogue: the context the commands load it with, and
// the JSON replies built from the element-set module's records.
#pragma once
#include <string>

#include "lib/invocation.hpp"
#include "tle/tle.hpp"

namespace lib {

inline constexpr const char* kPassesNote =
    "Heures en UTC. Calcul local SGP4 sur TLE Celestrak (visual + stations). Visibilité réelle non garantie (le "
    "satellite doit être éclairé et le ciel assez sombre).";
inline constexpr const char* kIdentifyNote =
    "Satellites Celestrak visual + stations, SGP4 local. Une correspondance sous 3,5° = satellite connu probable. "
    "Absence = ce n'était pas un satellite brillant connu, rien de plus.";

// The system clock and the CelesTrak download of the settings (read now).
tle::Context tle_context();

// The TleStatus object (without `error`): {ok: false, n: 0, path} without a catalogue.
json tle_status_json(const tle::TleStatus& status);
// The SatellitePass object: times as UTC texts of whole seconds, angles and range rounded to
// whole numbers (half away from zero).
json pass_to_json(const tle::Pass& pass, const std::string& name);
// The passes record of the local catalogue: at most kMaxPassesListed passes and about
// kMaxPassesBytes of them as JSON text, the earliest first; when the list is cut, `truncated`
// is true and the note says how many were listed.
inline constexpr std::size_t kMaxPassesListed = 2000;
inline constexpr std::size_t kMaxPassesBytes = 1u << 20;
json passes_json(const tle::PassList& list);
// The SatelliteMatch object: the satellite's angles to 0.1 degree, its range to the km.
json identify_match_json(const tle::IdentifyMatch& match);
// The identification record of the local catalogue.
json identification_json(const tle::Identification& identification);

}  // namespace lib
