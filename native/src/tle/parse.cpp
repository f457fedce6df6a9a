// Element-set text to catalogue: which lines form a set, what the satellite is called, which
// sets enter the catalogue. Reading the fields and initialising the model are the propagator's.
#include <fstream>

#include "tle/tle.hpp"

namespace tle {


namespace {

constexpr std::size_t kColumns = 69;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first 69 characters of a line, padded with spaces to 69 bytes when shorter.
std::string element_line(std::string_view line) {
  std::size_t end = 0, chars = 0;
  while (end < line.size() && chars < kColumns) {
    ++end;
    while (end < line.size() && continuation(line[end])) ++end;
    ++chars;
  }
  std::string out(line.substr(0, end));
  if (out.size() < kColumns) out.append(kColumns - out.size(), ' ');
  return out;
}

// "NORAD " + columns 3 to 7 of line 1, trimmed; "?" when they are not there whole.
std::string two_line_name(std::string_view line1) {
  const bool whole = line1.size() >= 7 && !continuation(line1[2]) && (line1.size() == 7 || !continuation(line1[7]));
  return "NORAD " + (whole ? std::string(trim_space(line1.substr(2, 5))) : std::string("?"));
}

bool begins_with(std::string_view s, char c) { return !s.empty() && s.front() == c; }

}  // namespace

std::vector<std::string_view> significant_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_space(line);
    if (!line.empty() && line.front() != '#') out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

void add_element_set(std::vector<SatelliteRecord>& records, std::unordered_map<std::uint64_t, std::size_t>& seen,
                     SetsRead& read, std::string_view name, std::string_view line1, std::string_view line2) {
  const std::string l1 = element_line(line1);
  const std::string l2 = element_line(line2);
  auto set = sgp4::read_element_set(name, l1, l2, sgp4::ReadOptions{.checksums = true});
  if (!set) {
    read.last_error = set.error();
    ++read.refused;
    return;
  }
  const std::uint64_t number = set->catalogue_number;
  SatelliteRecord r;
  r.name = std::string(name);
  r.norad = number;
  r.elements = std::move(*set);
  const auto [at, fresh] = seen.try_emplace(number, records.size());
  if (fresh) {
    records.push_back(std::move(r));
    return;
  }
  // A number met again: the newer epoch wins (an old set of it would leave the satellite out
  // by its age although the text holds a fresh one); between equal epochs the first stays. The
  // number keeps its first place in the catalogue order.
  ++read.duplicates;
  const sgp4::Epoch& held = records[at->second].elements.epoch;
  const sgp4::Epoch& now = r.elements.epoch;
  if (now.days > held.days || (now.days == held.days && now.fraction > held.fraction)) records[at->second] = std::move(r);
}

hc::Expected<TleCatalogue> parse_tle_text(std::string_view text, std::string source, double fetched_unix_ms) {
  const auto lines = significant_lines(text);
  if (lines.empty()) return hc::fail("fichier TLE vide");

  std::vector<SatelliteRecord> records;
  records.reserve(lines.size() / 2 + 1);  // a set takes two lines at least
  std::unordered_map<std::uint64_t, std::size_t> seen;
  seen.reserve(lines.size() / 2 + 1);
  SetsRead read;
  for (std::size_t i = 0; i < lines.size();) {
    if (begins_with(lines[i], '1') && i + 1 < lines.size() && begins_with(lines[i + 1], '2')) {
      add_element_set(records, seen, read, two_line_name(lines[i]), lines[i], lines[i + 1]);
      i += 2;
    } else if (i + 2 < lines.size() && begins_with(lines[i + 1], '1') && begins_with(lines[i + 2], '2')) {
      add_element_set(records, seen, read, lines[i], lines[i + 1], lines[i + 2]);
      i += 3;
    } else {
      ++i;
    }
  }
  if (records.empty()) {
    if (!read.last_error.empty()) return hc::fail("TLE illisibles : " + read.last_error);
    return hc::fail("aucun TLE reconnu (lignes 1/2 attendues)");
  }

  // Constants in place; a record whose initialisation fails is dropped and counted as refused.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto c = sgp4::initialise(records[i].elements);
    if (!c.ok()) {
      ++read.refused;
      continue;
    }
    records[i].constants = c.value;
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
  if (records.empty()) return hc::fail("aucun satellite SGP4 utilisable");
  TleCatalogue cat;
  cat.satellites = std::move(records);
  cat.source = std::move(source);
  cat.fetched_unix_ms = fetched_unix_ms;
  cat.refused = read.refused;
  cat.duplicates = read.duplicates;
  return cat;
}

}  // namespace tle
