// The element-set replies: status, passes and identification records as JSON objects, and the
// commands' context (clock and download).
#include "lib/tle_json.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <string>
#include <vector>

#include "backend/element_sets.hpp"
#include "platform/numbers.hpp"

namespace lib {

namespace {

// JSON has no way to write NaN or an infinity, so such a measure goes out as null and the key
// stays present.
json finite_or_null(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The saturating cast
// matters because a plain conversion of a double beyond the 64-bit range is undefined.
std::int64_t round_int(double x) { return hc::saturate_cast<std::int64_t>(std::round(x)); }

// The frame of both local records: their list, the catalogue's age and size, and the note.
json local_record(const char* list_key, json list, double tle_age_h, const char* count_key, std::size_t count,
                  const char* note) {
  // The two callers differ in the names of the list and of the count: passes and n_sat for one,
  // matches and n_sats for the other. The note's text is copied into the object, so a pointer into
  // the caller's string only has to live until the return.
  json out = json::object();
  out[list_key] = std::move(list);
  out["tle_age_h"] = finite_or_null(tle_age_h);
  out["source"] = "local";
  out[count_key] = count;
  out["note"] = note;
  return out;
}

std::string one_decimal(double x) {
  // snprintf never writes past the buffer: a value with too many digits is cut short, still with
  // its terminator.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

// Null means there is no cause to report, and tle_status_json then leaves the key out. The switch
// has no default, so a compiler can warn when an enumerator is added without its text; the last
// return covers a value outside the enumeration.
const char* refresh_failure_key(tle::RefreshFailure f) {
  switch (f) {
    case tle::RefreshFailure::None: return nullptr;
    case tle::RefreshFailure::Unreachable: return "unreachable";
    case tle::RefreshFailure::Refused: return "refused";
    case tle::RefreshFailure::Garbage: return "garbage";
    case tle::RefreshFailure::Incomplete: return "incomplete";
    case tle::RefreshFailure::InFlight: return "in_flight";
  }
  return nullptr;
}

bool imported(const std::string& origin) { return origin == "import"; }

// How old the sets are at the time asked: median age, how many are flagged old, how many left
// out (too old, or sent out of their orbit by the model), and the share of both among n.
void put_ages(json& out, const tle::AgeSummary& ages, std::size_t void_sets, std::size_t n, const std::string& origin) {
  out["sets_age_d"] = finite_or_null(ages.median_days);
  out["sets_flagged"] = ages.flagged;
  out["sets_left_out"] = ages.left_out + void_sets;
  // For 200 sets with 30 flagged, 10 left out and 5 void, the share is 45 / 200 = 0.225. An empty
  // catalogue gives 0.0 instead of dividing by zero, so the key holds a number that
  // identification_json can read back as a double.
  out["sets_old_share"] = n ? hc::round_to(double(ages.flagged + ages.left_out + void_sets) / double(n), 1000) : 0.0;
  out["tle_origin"] = origin;
}

}  // namespace

tle::Context tle_context() {
  // The settings are read once here. The download callback keeps its own copy of them, so it can
  // run after this function has returned and still matches the origin stored beside it.
  const backend::ElementSetSource source = backend::element_set_source();
  return tle::Context{tle::system_now_unix_ms, [source] { return backend::download_element_sets(source); }, source.origin};
}

json tle_status_json(const tle::TleStatus& status) {
  json out = json::object();
  out["path"] = status.path;
  // Without a catalogue the reply stops at path, ok and n, so a reader must look at ok before
  // asking for an age or an origin.
  if (!status.ok) {
    out["ok"] = false;
    out["n"] = 0;
    return out;
  }
  out["ok"] = true;
  out["n"] = status.n;
  out["age_h"] = finite_or_null(status.age_h);
  out["source"] = status.source;
  out["stale"] = status.stale;
  out["sets_age_d"] = finite_or_null(status.sets_age_d);
  out["sets_flagged"] = status.flagged;
  out["dropped"] = status.dropped;
  out["origin"] = status.origin;
  // These two keys appear only when they have something to say; their absence means no refused set
  // and no failed download.
  if (status.refused > 0) out["refused"] = status.refused;
  if (const char* why = refresh_failure_key(status.refresh_failure)) out["refresh_failure"] = why;
  return out;
}

const char* refresh_kept_cache_text(tle::RefreshFailure why) {
  switch (why) {
    case tle::RefreshFailure::Refused: return kRefreshRefusedKeptCache;
    case tle::RefreshFailure::Garbage: return kRefreshGarbageKeptCache;
    case tle::RefreshFailure::Incomplete: return kRefreshIncompleteKeptCache;
    case tle::RefreshFailure::InFlight: return kRefreshInFlightKeptCache;
    // Unreachable shares the general text with None and with a value outside the enumeration.
    default: return kRefreshKeptCache;
  }
}

json refresh_json(const tle::TleStatus& status) {
  // The reply extends the plain status object, so a key added to tle_status_json shows up here
  // too.
  json out = tle_status_json(status);
  out["downloaded"] = status.downloaded;
  if (!status.downloaded)
    out["note"] = std::string(refresh_kept_cache_text(status.refresh_failure)) + " (cache de " + one_decimal(status.age_h) + " h)";
  return out;
}

json pass_to_json(const tle::Pass& pass, const std::string& name) {
  json j = json::object();
  j["name"] = name;
  j["start_utc"] = tle::format_utc_iso(pass.start_ms);
  j["culmination_utc"] = tle::format_utc_iso(pass.culmination_ms);
  j["end_utc"] = tle::format_utc_iso(pass.end_ms);
  j["az_start"] = round_int(pass.az_start);
  j["az_max"] = round_int(pass.az_max);
  j["az_end"] = round_int(pass.az_end);
  j["max_el"] = round_int(pass.max_el);
  j["range_km"] = round_int(pass.range_km);
  // The factor given to round_to sets the precision: 1000 keeps three decimals, 10 keeps one.
  j["rate_max_deg_s"] = finite_or_null(hc::round_to(pass.rate_max_deg_s, 1000));
  j["rate_min_deg_s"] = finite_or_null(hc::round_to(pass.rate_min_deg_s, 1000));
  j["tle_age_d"] = finite_or_null(hc::round_to(pass.set_age_d, 10));
  j["tle_old"] = pass.old;
  return j;
}

// Selection works on indices into the list: one sort ranks the passes inside each span, a second
// puts all first ranks ahead of all second ranks, the bounds are applied, and the survivors go
// back to index order. That last order is the time order only if the list arrives sorted by time.
json passes_json(const tle::PassList& list) {
  const auto& all = list.passes;
  // Rank of each pass within its span of the window, highest first (equal heights: earlier).
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto span_of = [&](std::size_t i) {
    // A pass starting 31 minutes into the window falls in span floor(31 / 15) = 2. Floor, unlike
    // truncation, puts one that began 5 minutes before the window in span -1 and not in span 0.
    return std::int64_t(std::floor((all[i].pass.start_ms - list.window_start_ms) / kPassesSpanMs));
  };
  // Spans must end up contiguous here, because the ranking below only compares neighbours.
  // Stability keeps equal heights in index order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto sa = span_of(a), sb = span_of(b);
    if (sa != sb) return sa < sb;
    return all[a].pass.max_el > all[b].pass.max_el;
  });
  std::vector<std::size_t> rank(all.size(), 0);
  // With heights 70 and 40 in one span and 55 in the next, the ranks are 0, 1, 0, and the second
  // sort takes them as 70, 55, 40. Starting at 1 also makes an empty list harmless.
  for (std::size_t k = 1; k < order.size(); ++k)
    if (span_of(order[k]) == span_of(order[k - 1])) rank[order[k]] = rank[order[k - 1]] + 1;
  // Taken by rank, then height, then time, while the bounds allow; listed in time order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rank[a] != rank[b]) return rank[a] < rank[b];
    if (all[a].pass.max_el != all[b].pass.max_el) return all[a].pass.max_el > all[b].pass.max_el;
    return a < b;
  });
  std::vector<std::pair<std::size_t, json>> kept;
  std::size_t bytes = 0;
  for (const std::size_t i : order) {
    // The count bound ends the selection, since no later pass could be added, while the byte bound
    // below only skips the pass at hand.
    if (kept.size() == kMaxPassesListed) break;
    json one = pass_to_json(all[i].pass, all[i].name);
    // The pass is serialized to measure its real length, as names vary in size. The rest of the
    // record is not counted in the bound.
    const std::size_t size = one.dump().size() + 1;  // and its comma
    if (bytes + size > kMaxPassesBytes) continue;    // a shorter one may still fit
    bytes += size;
    kept.emplace_back(i, std::move(one));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json passes = json::array();
  for (auto& k : kept) passes.push_back(std::move(k.second));
  // The size is read now because the array is moved into the record further down.
  const std::size_t listed = passes.size();
  const char* base = imported(list.origin) ? kPassesNoteImported : kPassesNote;
  std::string note = base;
  if (listed < all.size())
    note += " Liste réduite : " + std::to_string(listed) + " passages sur " + std::to_string(all.size()) +
            ", les plus hauts de chaque quart d'heure de la fenêtre ; " + std::to_string(all.size() - listed) +
            " écartés.";
  const bool window_cut = list.hours < list.hours_asked;
  if (window_cut)
    note += " Fenêtre réduite à " + std::to_string(list.hours) + " h sur " + std::to_string(list.hours_asked) +
            " h demandées : " + std::to_string(list.n_sat) + " TLE, au-delà de ce qu'un calcul borné couvre.";
  json out = local_record("passes", std::move(passes), list.tle_age_h, "n_sat", list.n_sat, note.c_str());
  if (window_cut) {
    out["window_cut"] = true;
    out["window_hours"] = list.hours;
  }
  // This key is written only when passes were left out; n_passes counts the passes found, not
  // those listed.
  if (listed < all.size()) out["truncated"] = true;
  out["n_passes"] = all.size();
  out["window_start_utc"] = tle::format_utc_iso(list.window_start_ms);
  out["window_end_utc"] = tle::format_utc_iso(list.window_end_ms);
  put_ages(out, list.ages, list.dropped, list.n_sat, list.origin);
  return out;
}

json identify_match_json(const tle::IdentifyMatch& match) {
  json m = json::object();
  m["name"] = match.name;
  m["sep_deg"] = match.sep_deg;
  m["sat_az"] = finite_or_null(hc::round_to(match.seen.azimuth_deg, 10));
  m["sat_el"] = finite_or_null(hc::round_to(match.seen.elevation_deg, 10));
  m["range_km"] = round_int(match.seen.range_km);
  m["rate_deg_s"] = finite_or_null(hc::round_to(match.motion.rate_deg_s, 1000));
  // A factor of 1 rounds the direction to a whole degree.
  m["dir_deg"] = finite_or_null(hc::round_to(match.motion.direction_deg, 1));
  m["tle_age_d"] = finite_or_null(hc::round_to(match.set_age_d, 10));
  m["tle_old"] = match.old;
  return m;
}

json identification_json(const tle::Identification& identification) {
  json matches = json::array();
  for (const auto& m : identification.matches) matches.push_back(identify_match_json(m));
  json out = local_record("matches", std::move(matches), identification.tle_age_h, "n_sats", identification.n_sats,
                          imported(identification.origin) ? kIdentifyNoteImported : kIdentifyNote);
  // This must come before the test below, which reads the share it writes.
  put_ages(out, identification.ages, identification.dropped, identification.n_sats, identification.origin);
  // Sets mostly too old for the sighting's date: the note does not read their silence.
  if (out["sets_old_share"].get<double>() >= kSetsTooOldShare) out["note"] = kIdentifyNoteOldSets;
  out["motion_tested"] = identification.motion_tested;
  out["motion_refused"] = identification.motion_refused;
  return out;
}

}  // namespace lib
