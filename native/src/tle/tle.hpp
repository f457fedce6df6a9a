// The element-set catalogue: the per-user cache file of two-line element sets, its refresh through
// a download handed in by the caller, the parser that turns element-set text into satellites with
// their SGP4 constants, the import of a user's file, and the status record the page shows. The
// parsed catalogue is kept in memory while the cache file stays the same file (identity, size,
// modification time); any change of the file is read again by the next caller. It may use
// sgp4, astro and the platform; downloads come through the fetch function its caller gives.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "astro/astro.hpp"
#include "platform/expected.hpp"
#include "sgp4/sgp4.hpp"

namespace tle {

struct SatelliteRecord {
  std::string name;  // the name line of a three-line set, or "NORAD " + the number columns
  sgp4::ElementSet elements;
  sgp4::Constants constants;
  std::uint64_t norad = 0;
};

// ---- Age of a set and plausible states ----------------------------------------------------
// SGP4 positions drift away from the truth as the time asked moves from the set's epoch, on
// either side of it. Low orbits (period under 225 minutes) drift fastest: drag, which the mean
// elements only guess, moves them along track by about a kilometre a day at first and then by
// ever more (a few tens of km after a week or two, hundreds after a month). Deep-space orbits
// drift by a few km a day but are seen from tens of thousands of km, so an error that blinds a
// low set takes months to matter for them. Beyond the first bound of its class a set still
// answers but is flagged as old; beyond the second it is left out of passes and matches.
enum class OrbitClass { Low, Deep };
enum class SetAge { Fresh, Flagged, LeftOut };
struct AgeBounds {
  double flag_days;
  double leave_out_days;
};
inline constexpr AgeBounds kLowOrbitAge{3, 30};
inline constexpr AgeBounds kDeepOrbitAge{30, 365};
// The judgement of a set `d` days from its epoch (infinite when unknown, as set_age_days gives it).
inline SetAge judge_age_days(const AgeBounds& b, double d) {
  if (d > b.leave_out_days) return SetAge::LeftOut;
  if (d > b.flag_days) return SetAge::Flagged;
  return SetAge::Fresh;
}

// What identifications on one catalogue keep from call to call: its sets in the propagator's
// lane form and the deep-space sets' resonance integration, so that sightings at nearby times
// neither rebuild the lanes nor integrate again from the epochs. It answers for the sets it
// was made from (their numbers and epochs, in order) and is made again when they change.
struct IdentifyCarry {
  std::mutex mutex;  // one identification at a time uses it
  std::vector<std::pair<std::uint64_t, sgp4::Epoch>> sets;
  sgp4::Batch batch;
  std::vector<sgp4::Resonance> resonance;
  sgp4::States states;
  std::vector<double> top2_km2;  // each set's max_orbit_radius_km, squared
  std::vector<double> set_epoch_ms;  // each set's epoch (Unix ms) and age bounds, in its order
  std::vector<AgeBounds> set_bounds;
  std::vector<double> epochs_ms;  // the sets' epochs in ascending order
  std::vector<double> minutes;    // scratch of one identification: each set's minutes at its time
  std::vector<std::uint8_t> left_out;
};

// Why a download brought no catalogue: no answer (or a transport failure), an HTTP refusal, an
// answer without readable sets, a cut-short download, or another caller's download still on.
enum class RefreshFailure { None, Unreachable, Refused, Garbage, Incomplete, InFlight };

struct TleCatalogue {
  std::vector<SatelliteRecord> satellites;  // in the order of the text, each number once
  std::string source;                       // "cache", "celestrak", "import", "cache-stale (<error>)"
  double fetched_unix_ms = 0;
  // Where the sets first came from: "celestrak" (a download), "import" (a user's file), or the
  // cache header's own label; empty when the cache file names none.
  std::string origin;
  // False when a forced refresh downloaded nothing and the old cache answers.
  bool downloaded = false;
  // Sets of the text that the reader refused, and sets of a number met again (the newer kept).
  std::size_t refused = 0;
  std::size_t duplicates = 0;
  // Why the download asked for this load brought nothing (None: none was asked, or it came in).
  RefreshFailure refresh_failure = RefreshFailure::None;
  // Shared by the copies of the catalogue; null: each identification starts afresh.
  std::shared_ptr<IdentifyCarry> identify_carry = std::make_shared<IdentifyCarry>();
};

std::int64_t system_now_unix_ms();

// The download of the element sets: the bodies accepted from the sources (one or two, in the
// order asked, as received), or the text of the latest refusal.
using FetchSets = std::function<hc::Expected<std::vector<std::string>>()>;

// What a load depends on besides the cache file: the clock (Unix milliseconds, 0 before 1970)
// and the download. Without a download a load can only read the cache.
struct Context {
  std::function<std::int64_t()> now_unix_ms = system_now_unix_ms;
  FetchSets fetch;
  // The service the download asks (its address): the loads that ask the same service share one
  // attempt at a time and its delay after a failure.
  std::string service;
};

// After a failed download the loads that do not force a refresh answer from the old cache, or
// fail with the same text, without asking again for this long (doubled after each further
// failure, up to the maximum).
inline constexpr std::chrono::steady_clock::duration kRetryAfterFailure = std::chrono::minutes(5);
inline constexpr std::chrono::steady_clock::duration kRetryAfterFailureMax = std::chrono::minutes(60);
// The kind of a download's refusal text: "<url> : réponse sans TLE" an answer without sets,
// "<url> : HTTP <status>" a refusal, anything else no answer.
RefreshFailure failure_of_download_text(std::string_view text);
// Forgets the failures and delays of every service (none in flight is touched): for tests.
void forget_download_attempts();

inline constexpr const char* kCacheFolder = ".halvorn";
inline constexpr const char* kCacheFile = "celestrak-visual.tle";
inline constexpr const char* kDownloadSource = "celestrak-visual+stations";
inline constexpr double kFreshHours = 18;
inline constexpr double kStaleHours = 36;

// <base>/.halvorn/celestrak-visual.tle, base = USERPROFILE, else HOME (set, non-empty, valid
// UTF-8), else the system's temporary folder.
std::filesystem::path tle_cache_path();
// The path as display text (invalid UTF-8 replaced).
std::string path_display(const std::filesystem::path& p);

struct CacheText {
  std::string text;
  double fetched_unix_ms = 0;
  std::string origin;  // origin_of_label of the "# source=" header line; empty without one
};

// The origin of a cache header's source label: "celestrak" for the download's label, the label
// itself otherwise ("import", ...).
std::string origin_of_label(std::string_view label);

// What tells one cache file from another: a replaced, rewritten or touched file differs.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The whole cache file and its fetch time (header line among the first 8, else the file's
// modification time); fails with "cache TLE : " + the system's text.
hc::Expected<CacheText> read_tle_cache(FileIdentity* identity = nullptr);

// Replaces the cache file atomically with the header (write time from the clock) and `text`;
// fails with "dossier cache : " or "écriture TLE : " + the system's text, leaving the old file.
hc::Expected<std::filesystem::path> write_tle_cache(std::string_view text, std::string_view source,
                                                    const Context& ctx = {});

// Fresh cache (or an imported one, whatever its age), else the download (its bodies made valid
// UTF-8 and joined by a line feed), else the old cache. A downloaded text replaces the cache only
// when it yields at least one satellite and, over a download, a tenth of its sets at least. The
// source of an old cache names the download's failure ("Celestrak injoignable" without a
// download). One download at a time asks a service: a caller that holds a catalogue and does not
// force answers from it at once while another's download runs, and so do all such callers for a
// while after a failure (kRetryAfterFailure); a forced load joins a running download.
hc::Expected<TleCatalogue> load_catalogue(bool force, const Context& ctx);
// The same, shared: while the cache file is the same file, every caller gets the one parsed
// catalogue (and the identification state it carries) without reading or parsing it again.
using CataloguePtr = std::shared_ptr<const TleCatalogue>;
hc::Expected<CataloguePtr> load_catalogue_shared(bool force, const Context& ctx);

// What the page shows of the catalogue; without one only the path (ok false, n 0).
struct TleStatus {
  std::string path;  // the cache path as display text
  bool ok = false;
  std::size_t n = 0;   // satellites
  double age_h = 0;    // hours since the fetch, clamped at 0 (not a number included), one decimal
  std::string source;
  bool stale = false;  // more than 36 hours old
  // The element sets themselves, now: their median age either side of the epoch (days, one
  // decimal), how many passes and identification leave out (too old, or out of their orbit)
  // and how many they flag as old.
  double sets_age_d = 0;
  std::size_t dropped = 0;
  std::size_t flagged = 0;
  std::string origin;       // the catalogue's
  bool downloaded = true;   // false: a refresh found no service and kept the cache
  RefreshFailure refresh_failure = RefreshFailure::None;  // why, when it did not
  std::size_t refused = 0;  // sets of the text the reader refused
};
TleStatus tle_status(const TleCatalogue* catalogue, const Context& ctx = {});

// ---- Parsing -------------------------------------------------------------------------------

// The lines split at line feed (a carriage return before it removed), trimmed of white space,
// without empty ones and those that begin with "#".
std::vector<std::string_view> significant_lines(std::string_view text);

// What a parse met besides the sets it kept: the sets the reader refused (wrong check digit,
// shifted columns...), the latest refusal's text, and the sets of a number met again.
struct SetsRead {
  std::size_t refused = 0;
  std::size_t duplicates = 0;
  std::string last_error;
};

// One candidate set: read with checksums on; a refusal is counted and becomes the last error;
// a number already seen (`seen`: number -> its index in `records`) keeps the set of the newer
// epoch, in the place of the first; otherwise appended (constants not yet initialised).
void add_element_set(std::vector<SatelliteRecord>& records, std::unordered_map<std::uint64_t, std::size_t>& seen,
                     SetsRead& read, std::string_view name, std::string_view line1, std::string_view line2);

// The catalogue of a text, or "fichier TLE vide", "aucun TLE reconnu (lignes 1/2 attendues)",
// "TLE illisibles : <reader text>", "aucun satellite SGP4 utilisable".
hc::Expected<TleCatalogue> parse_tle_text(std::string_view text, std::string source, double fetched_unix_ms);

// Reads and parses a user's file and, when it yields satellites, writes its whole text to the
// cache with the source "import"; fails with "lecture TLE : " + system text, the parser's text
// or the writer's text.
hc::Expected<TleCatalogue> import_tle_file(const std::filesystem::path& path, const Context& ctx = {});

// ---- Text helpers -------------------------------------------------------------------------

// The bytes with every invalid byte replaced by U+FFFD. Not platform::utf8_lossy, which
// replaces a whole maximal subpart with one U+FFFD: downloaded bodies go into the cache file
// through this one, and the file keeps the text it has always been written with.
std::string utf8_lossy(std::string_view s);
// An element-set file holds no more than this (a full public catalogue is under 5 MiB).
inline constexpr std::uint64_t kMaxTleFileBytes = 32ull << 20;
// A whole file as UTF-8 text, with its modification time (Unix ms) when the system gives it;
// the error is the system's description of the failure. A named pipe or a device is refused
// without waiting on it, and so is a file larger than kMaxTleFileBytes.
hc::Expected<std::string> read_text_file(const std::filesystem::path& path, double* mtime_ms = nullptr,
                                         FileIdentity* identity = nullptr);
// The identity of the file at a path now, or none when it cannot be reached.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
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
  // The sky rate over the pass's samples (degrees per second): fastest and slowest.
  double rate_max_deg_s = 0, rate_min_deg_s = 0;
  double set_age_d = 0;  // set_age_days at the culmination
  bool old = false;      // its set flagged as old at the culmination
};

inline constexpr double kPassMinElevationDeg = 10;
inline constexpr double kPassStepMs = 30000;
inline constexpr std::size_t kMaxMatches = 8;

// ---- Plausible states and the age functions (the bounds are above) ------------------------

OrbitClass orbit_class(const SatelliteRecord& satellite);
const AgeBounds& age_bounds(OrbitClass c);
// |t - epoch| in days (not a number: infinite).
double set_age_days(const SatelliteRecord& satellite, double t_ms);
SetAge judge_age(const SatelliteRecord& satellite, double t_ms);

// The sets' ages at one time: median |age| (days, one decimal), how many are flagged, how many
// are left out by their age.
struct AgeSummary {
  double median_days = 0;
  std::size_t flagged = 0;
  std::size_t left_out = 0;
};
AgeSummary age_summary(const TleCatalogue& catalogue, double t_ms);

// A state no orbit of the set's class can have: beyond its own apogee (with room for the model's
// own periodic terms and for the growth of a decaying orbit's eccentricity), below the lowest
// altitude anything stays in orbit at (80 km: it has decayed), or a failure of the model.
inline constexpr double kDecayedRadiusKm = astro::kEarthRadiusKm + 80;
// The farthest distance from the Earth's centre the set's orbit can reach (km).
double max_orbit_radius_km(const SatelliteRecord& satellite);
// True when the model answered (code kOk) a position (TEME, km) the set's orbit can hold.
bool state_in_orbit(const SatelliteRecord& satellite, int code, double x_km, double y_km, double z_km);
// The sets not left out by age whose state at t_ms is out of orbit (a set without a time there
// is not counted).
std::size_t sets_out_of_orbit(const TleCatalogue& catalogue, double t_ms);

// The sky motion of a satellite or of a sighting: its angular rate (degrees per second) and the
// direction of the motion on the sky, degrees from "straight up" through "towards larger
// azimuths" (0 up, 90 along increasing azimuth, 180 down).
struct SkyMotion {
  double rate_deg_s = 0;
  double direction_deg = 0;
};
// A sighting's rate and a satellite's agree within this factor, their directions within this
// angle: a fast track is never a slow far object, a rising one never a setting one.
inline constexpr double kMotionRateFactor = 3;
inline constexpr double kMotionDirectionDeg = 45;
// Below this rate (degrees per second, about 11 arcseconds a second) a motion counts as still,
// for the factor and the direction alike: a geostationary object (1e-5 deg/s seen from the
// ground) and a still sighting (0, or a measured 0.002) agree; 0.01 deg/s is a motion.
inline constexpr double kMotionRateFloorDegS = 0.003;
bool motion_agrees(const SkyMotion& seen, const SkyMotion& satellite);

// The satellite seen from a place on the 6 371 km sphere (altitude 0); none when the time or the
// propagation fails.
std::optional<LookAngles> look_angles(const SatelliteRecord& satellite, double t_ms, double lat_deg, double lon_deg);

// The window of `hours` (0 made 1, above 24 made 24): its number of 30 s samples, H x 120 + 2.
std::uint32_t window_hours(std::uint32_t hours);
std::size_t pass_sample_count(std::uint32_t hours);
// The work of one pass list is bounded: sets x hours at most kMaxPassSetHours (24 hours of
// 10,000 sets, about a second on eight cores). A larger catalogue gets a shorter window, of whole
// hours, one at least, and the reply says so. The window kept for `hours` asked over `sets`.
inline constexpr std::uint64_t kMaxPassSetHours = 24 * 10000;
std::uint32_t pass_window_hours(std::uint32_t hours, std::size_t sets);

// The passes of one satellite from its samples, sample k taken at now + k x 30 s (none: the
// propagation failed there). Passes of one sample are dropped.
std::vector<Pass> scan_passes(std::span<const std::optional<LookAngles>> samples, double now_ms);

struct SatellitePass {
  std::string name;
  Pass pass;
};

// The passes over the coming hours, from the context's clock: every satellite's passes ordered
// by the text of their start time (whole seconds), the catalogue order kept within a second.
struct PassList {
  std::vector<SatellitePass> passes;
  double tle_age_h = 0;  // tle_age_hours of the catalogue
  std::size_t n_sat = 0;
  std::size_t dropped = 0;  // sets out of orbit (state_in_orbit) at a sample, or failing at every one
  double window_start_ms = 0, window_end_ms = 0;  // the samples' first and last times
  std::uint32_t hours_asked = 0, hours = 0;  // the window asked (window_hours) and the one kept
  AgeSummary ages;                                // at the middle of the window
  std::string origin;                             // the catalogue's
};
// Satellites may be spread over the worker pool; the answer does not depend on it.
PassList local_passes(const TleCatalogue& catalogue, double lat_deg, double lon_deg, std::uint32_t hours,
                      const Context& ctx = {});

// Separation of a sighting from a satellite in the azimuth-elevation plane, degrees.
double sky_separation(double az_deg, double el_deg, double sat_az_deg, double sat_el_deg);

// A satellite near a sighting.
struct IdentifyMatch {
  std::string name;
  double sep_deg = 0;  // sky_separation rounded to 0.01 degree: the order of the matches
  LookAngles seen;     // where the satellite stands
  SkyMotion motion;    // how it moves there
  double set_age_d = 0;
  bool old = false;  // its set flagged as old at the sighting
};
// The match of a satellite seen at `seen` for a sighting, or none: below the horizon (0 itself
// counts as above) or farther than max_sep.
std::optional<IdentifyMatch> identify_match(const std::string& name, const LookAngles& seen, double az_deg,
                                            double el_deg, double max_sep_deg);

// The identification of a sighting (azimuth, elevation in degrees) at t_ms: at most kMaxMatches
// matches by separation, catalogue order kept between equal ones. With the sighting's motion,
// a satellite whose own motion there disagrees with it (motion_agrees) is no match.
struct Identification {
  std::vector<IdentifyMatch> matches;
  double tle_age_h = 0;  // tle_age_hours of the catalogue
  std::size_t n_sats = 0;
  std::size_t dropped = 0;  // sets out of orbit at the sighting's second: never a match
  AgeSummary ages;          // at the sighting
  bool motion_tested = false;
  std::size_t motion_refused = 0;  // near the sighting but moving otherwise
  std::string origin;              // the catalogue's
};
Identification local_identify(const TleCatalogue& catalogue, double lat_deg, double lon_deg, double t_ms, double az_deg,
                              double el_deg, double max_sep_deg, const Context& ctx = {},
                              const std::optional<SkyMotion>& seen_motion = std::nullopt);

// (now - fetched) / 3 600 000 clamped at 0 (not a number: 0), one decimal.
double tle_age_hours(std::int64_t now_ms, double fetched_unix_ms);

// ---- Time texts ----------------------------------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS+00:00" of floor(t / 1000) s; never fails.
std::string format_utc_iso(double t_ms);
// Unix ms of an ISO 8601 text (RFC 3339, else the plain pattern read as UTC), or
// "horodatage ISO : " + the reader's description.
hc::Expected<double> parse_iso_time(std::string_view text);

}  // namespace tle
