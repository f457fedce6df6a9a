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

// The notes of a catalogue of sets the user imported (not the CelesTrak groups).
inline constexpr const char* kPassesNoteImported =
    "Heures en UTC. Calcul local SGP4 sur un fichier TLE importé (pas le catalogue Celestrak). Visibilité réelle non "
    "garantie (le satellite doit être éclairé et le ciel assez sombre).";
inline constexpr const char* kIdentifyNoteImported =
    "Satellites d'un fichier TLE importé, SGP4 local. Une correspondance sous 3,5° = satellite connu probable. "
    "Absence = ce n'était pas un satellite brillant connu, rien de plus.";
// The identification note when most sets are too old for the sighting's date (or left out):
// finding nothing on them says nothing about the known satellites.
inline constexpr const char* kIdentifyNoteOldSets =
    "Éléments orbitaux trop anciens pour la date demandée : l'absence de correspondance ne dit rien sur les "
    "satellites connus (importe ou télécharge des éléments de cette époque).";
// Share of old or left-out sets from which they cannot tell what was in the sky.
inline constexpr double kSetsTooOldShare = 0.5;
// What a forced refresh that downloaded nothing says, before the cache's age.
inline constexpr const char* kRefreshKeptCache = "service injoignable — le cache local est conservé";
// The same for the other causes: the service refused (an HTTP error), answered without readable
// sets, sent far fewer sets than the download it would replace, or another download was on.
inline constexpr const char* kRefreshRefusedKeptCache = "le service a refusé la demande — le cache local est conservé";
inline constexpr const char* kRefreshGarbageKeptCache = "réponse du service sans TLE lisibles — le cache local est conservé";
inline constexpr const char* kRefreshIncompleteKeptCache = "téléchargement incomplet — le cache local est conservé";
inline constexpr const char* kRefreshInFlightKeptCache = "téléchargement déjà en cours — le cache local sert en attendant";
// The note of a refresh that kept the cache, by its cause.
const char* refresh_kept_cache_text(tle::RefreshFailure why);

// The system clock and the CelesTrak download of the settings (read now).
tle::Context tle_context();

// The TleStatus object (without `error`): {ok: false, n: 0, path} without a catalogue; `refused`
// counts the sets of the text the reader refused, `refresh_failure` ("unreachable", "refused",
// "garbage", "incomplete", "in_flight") says why a download asked for it brought nothing.
json tle_status_json(const tle::TleStatus& status);
// The SatellitePass object: times as UTC texts of whole seconds, angles and range rounded to
// whole numbers (half away from zero).
json pass_to_json(const tle::Pass& pass, const std::string& name);
// The passes record of the local catalogue over its whole window: at most kMaxPassesListed
// passes and about kMaxPassesBytes of them as JSON text. When there are more, every span of
// kPassesSpanMs of the window keeps its highest passes first (the highest of each span, then
// the second highest of each, ...), so the list still reaches the window's end; `truncated`
// is true and the note says how many were left out.
inline constexpr std::size_t kMaxPassesListed = 2000;
inline constexpr std::size_t kMaxPassesBytes = 1u << 20;
inline constexpr double kPassesSpanMs = 15 * 60000.0;
json passes_json(const tle::PassList& list);
// The refresh reply: the status, whether anything was downloaded and, when not, the note
// kRefreshKeptCache with the age of the cache kept.
json refresh_json(const tle::TleStatus& status);
// The SatelliteMatch object: the satellite's angles to 0.1 degree, its range to the km.
json identify_match_json(const tle::IdentifyMatch& match);
// The identification record of the local catalogue.
json identification_json(const tle::Identification& identification);

}  // namespace lib
