// The element-set catalogue: the per-user cache file of two-line element sets, its download
// from CelesTrak, the parser that turns element-set text into satellites with their SGP4
// constants, the import of a user's file, and the status record the page shows.
// The catalogue is never kept in memory: every caller loads it again from the cache file.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/expected.hpp"
#include "sgp4/sgp4.hpp"

namespace tle {

struct SatelliteRecord {
  std::string name;  // the name line of a three-line set, or "NORAD " + the number columns
  sgp4::ElementSet elements;
  sgp4::Constants constants;
  std::uint64_t norad = 0;
};

struct TleCatalogue {
  std::vector<SatelliteRecord> satellites;  // in the order of the text, each number once
  std::string source;                       // "cache", "celestrak", "import", "cache-stale (<error>)"
  double fetched_unix_ms = 0;
};

// What a load depends on besides the cache file: the clock (Unix milliseconds, 0 before 1970),
// the CelesTrak origin and the total time-out of each request. Defaults come from the settings.
struct Context {
  std::function<std::int64_t()> now_unix_ms;
  std::string celestrak_origin;
  long timeout_ms = 20000;
};
Context default_context();
std::int64_t system_now_unix_ms();

inline constexpr const char* kCacheFolder = ".halvorn";
inline constexpr const char* kCacheFile = "celestrak-visual.tle";
inline constexpr const char* kDownloadSource = "celestrak-visual+stations";
inline constexpr double kFreshHours = 18;
inline constexpr double kStaleHours = 36;

// The four download addresses after the origin, in the order they are asked.
inline constexpr const char* kDownloadPaths[4] = {
    "/NORAD/elements/gp.php?GROUP=visual&FORMAT=tle",
    "/NORAD/elements/gp.php?GROUP=stations&FORMAT=tle",
    "/NORAD/elements/visual.txt",
    "/NORAD/elements/stations.txt",
};

// "Halvorn-Corvada/0.45 (local TLE cache; <web service host>)".
std::string user_agent();

// <base>/.halvorn/celestrak-visual.tle, base = USERPROFILE, else HOME (set, non-empty, valid
// UTF-8), else the system's temporary folder.
std::filesystem::path tle_cache_path();
// The path as display text (invalid UTF-8 replaced).
std::string path_display(const std::filesystem::path& p);

struct CacheText {
  std::string text;
  double fetched_unix_ms = 0;
};

// The whole cache file and its fetch time (header line among the first 8, else the file's
// modification time); fails with "cache TLE : " + the system's text.
hc::Expected<CacheText> read_tle_cache();

// Replaces the cache file atomically with the header (write time from the clock) and `text`;
// fails with "dossier cache : " or "écriture TLE : " + the system's text, leaving the old file.
hc::Expected<std::filesystem::path> write_tle_cache(std::string_view text, std::string_view source,
                                                    const Context& ctx = default_context());

// Fresh cache, else download (four sources, at most two bodies accepted), else the old cache.
// A downloaded text replaces the cache only when it yields at least one satellite.
hc::Expected<TleCatalogue> load_catalogue(bool force, const Context& ctx = default_context());

// The TleStatus object (without `error`); a null catalogue gives {ok: false, n: 0, path}.
nlohmann::json tle_status_json(const TleCatalogue* catalogue, const Context& ctx = default_context());

// ---- Parsing -------------------------------------------------------------------------------

// The lines split at line feed (a carriage return before it removed), trimmed of white space,
// without empty ones and those that begin with "#".
std::vector<std::string_view> significant_lines(std::string_view text);

// One candidate set: read with checksums on; a refusal becomes the last error; a number
// already seen is skipped; otherwise appended (constants not yet initialised).
void add_element_set(std::vector<SatelliteRecord>& records, std::unordered_set<std::uint64_t>& seen,
                     std::string& last_error, std::string_view name, std::string_view line1, std::string_view line2);

// The catalogue of a text, or "fichier TLE vide", "aucun TLE reconnu (lignes 1/2 attendues)",
// "TLE illisibles : <reader text>", "aucun satellite SGP4 utilisable".
hc::Expected<TleCatalogue> parse_tle_text(std::string_view text, std::string source, double fetched_unix_ms);

// Reads and parses a user's file and, when it yields satellites, writes its whole text to the
// cache with the source "import"; fails with "lecture TLE : " + system text, the parser's text
// or the writer's text.
hc::Expected<TleCatalogue> import_tle_file(const std::filesystem::path& path, const Context& ctx = default_context());

// ---- Text helpers -------------------------------------------------------------------------

bool valid_utf8(std::string_view s);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// An element-set file holds no more than this (a full public catalogue is under 5 MiB).
inline constexpr std::uint64_t kMaxTleFileBytes = 32ull << 20;
// A whole file as UTF-8 text, with its modification time (Unix ms) when the system gives it;
// the error is the system's description of the failure. A named pipe or a device is refused
// without waiting on it, and so is a file larger than kMaxTleFileBytes.
hc::Expected<std::string> read_text_file(const std::filesystem::path& path, double* mtime_ms = nullptr);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_space(std::string_view s);

// ---- Passes and identification -------------------------------------------------------------

// Azimuth in [0, 360) from north through east, elevation in [-90, 90] (degrees), range in km.
struct LookAngles {
  double azimuth_deg = 0;
  double elevation_deg = 0;
  double range_km = 0;
};

// One visibility window of one satellite: times in Unix ms, angles in degrees, range in km.
struct Pass {
  double start_ms = 0, culmination_ms = 0, end_ms = 0;
  double az_start = 0, az_max = 0, az_end = 0;
  double max_el = 0;
  double range_km = 0;
};

inline constexpr double kPassMinElevationDeg = 10;
inline constexpr double kPassStepMs = 30000;
inline constexpr const char* kPassesNote =
    "Heures en UTC. Calcul local SGP4 sur TLE Celestrak (visual + stations). Visibilité réelle non garantie (le "
    "satellite doit être éclairé et le ciel assez sombre).";
inline constexpr const char* kIdentifyNote =
    "Satellites Celestrak visual + stations, SGP4 local. Une correspondance sous 3,5° = satellite connu probable. "
    "Absence = ce n'était pas un satellite brillant connu, rien de plus.";
inline constexpr std::size_t kMaxMatches = 8;

// The satellite seen from a place on the 6 371 km sphere (altitude 0); none when the time or the
// propagation fails.
std::optional<LookAngles> look_angles(const SatelliteRecord& satellite, double t_ms, double lat_deg, double lon_deg);
// The same from a TEME position (km) already propagated for t_ms.
LookAngles look_angles_from_teme(const std::array<double, 3>& r_km, double t_ms, double lat_deg, double lon_deg);

// The window of `hours` (0 made 1, above 24 made 24): its number of 30 s samples, H x 120 + 2.
std::uint32_t window_hours(std::uint32_t hours);
std::size_t pass_sample_count(std::uint32_t hours);

// The passes of one satellite from its samples, sample k taken at now + k x 30 s (none: the
// propagation failed there). Passes of one sample are dropped.
std::vector<Pass> scan_passes(std::span<const std::optional<LookAngles>> samples, double now_ms);

// The SatellitePass object of a pass.
nlohmann::json pass_to_json(const Pass& pass, const std::string& name);

// The passes record over the coming hours, from the context's clock. Satellites may be spread
// over the worker pool; the answer does not depend on it.
nlohmann::json local_passes(const TleCatalogue& catalogue, double lat_deg, double lon_deg, std::uint32_t hours,
                            const Context& ctx = default_context());

// Separation of a sighting from a satellite in the azimuth-elevation plane, degrees.
double sky_separation(double az_deg, double el_deg, double sat_az_deg, double sat_el_deg);
// The SatelliteMatch of a satellite seen at `seen` for a sighting, or none: below the horizon
// (0 itself counts as above) or farther than max_sep.
std::optional<nlohmann::json> identify_match(const std::string& name, const LookAngles& seen, double az_deg,
                                             double el_deg, double max_sep_deg);

// The identification record of a sighting (azimuth, elevation in degrees) at t_ms.
nlohmann::json local_identify(const TleCatalogue& catalogue, double lat_deg, double lon_deg, double t_ms,
                              double az_deg, double el_deg, double max_sep_deg, const Context& ctx = default_context());

// (now - fetched) / 3 600 000 clamped at 0 (not a number: 0), one decimal.
double tle_age_hours(std::int64_t now_ms, double fetched_unix_ms);

// ---- Time texts ----------------------------------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS+00:00" of floor(t / 1000) s; never fails.
std::string format_utc_iso(double t_ms);
// Unix ms of an ISO 8601 text (RFC 3339, else the plain pattern read as UTC), or
// "horodatage ISO : " + the reader's description.
hc::Expected<double> parse_iso_time(std::string_view text);

}  // namespace tle
