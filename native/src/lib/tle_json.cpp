// The element-set replies: status, passes and identification records as JSON objects, and the
// commands' context (clock and download).
#include "lib/tle_json.hpp"

#include <cmath>
#include <string>

#include "backend/element_sets.hpp"
#include "platform/numbers.hpp"

namespace lib {

namespace {

json finite_or_null(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

std::int64_t round_int(double x) { return hc::saturate_cast<std::int64_t>(std::round(x)); }

// The frame of both local records: their list, the catalogue's age and size, and the note.
json local_record(const char* list_key, json list, double tle_age_h, const char* count_key, std::size_t count,
                  const char* note) {
  json out = json::object();
  out[list_key] = std::move(list);
  out["tle_age_h"] = finite_or_null(tle_age_h);
  out["source"] = "local";
  out[count_key] = count;
  out["note"] = note;
  return out;
}

}  // namespace

tle::Context tle_context() {
  return tle::Context{tle::system_now_unix_ms,
                      [source = backend::element_set_source()] { return backend::download_element_sets(source); }};
}

json tle_status_json(const tle::TleStatus& status) {
  json out = json::object();
  out["path"] = status.path;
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
  out["dropped"] = status.dropped;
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
  return j;
}

json passes_json(const tle::PassList& list) {
  json passes = json::array();
  std::size_t bytes = 0;
  for (const auto& p : list.passes) {
    if (passes.size() == kMaxPassesListed) break;
    json one = pass_to_json(p.pass, p.name);
    bytes += one.dump().size() + 1;  // and its comma
    if (bytes > kMaxPassesBytes) break;
    passes.push_back(std::move(one));
  }
  const std::size_t listed = passes.size();
  if (listed == list.passes.size())
    return local_record("passes", std::move(passes), list.tle_age_h, "n_sat", list.n_sat, kPassesNote);
  const std::string note = std::string(kPassesNote) + " Liste tronquée : les " + std::to_string(listed) +
                           " premiers passages sur " + std::to_string(list.passes.size()) + ".";
  json out = local_record("passes", std::move(passes), list.tle_age_h, "n_sat", list.n_sat, note.c_str());
  out["truncated"] = true;
  return out;
}

json identify_match_json(const tle::IdentifyMatch& match) {
  json m = json::object();
  m["name"] = match.name;
  m["sep_deg"] = match.sep_deg;
  m["sat_az"] = finite_or_null(hc::round_to(match.seen.azimuth_deg, 10));
  m["sat_el"] = finite_or_null(hc::round_to(match.seen.elevation_deg, 10));
  m["range_km"] = round_int(match.seen.range_km);
  return m;
}

json identification_json(const tle::Identification& identification) {
  json matches = json::array();
  for (const auto& m : identification.matches) matches.push_back(identify_match_json(m));
  return local_record("matches", std::move(matches), identification.tle_age_h, "n_sats", identification.n_sats,
                      kIdentifyNote);
}

}  // namespace lib
