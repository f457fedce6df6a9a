// Download names and targets of the desktop window (see download_target.hpp).
#include "platform/download_target.hpp"

#include <cstdlib>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Turns the file name a page suggests into a destination that nothing in the download folder
// already uses. The suggestion is first reduced to a plain, bounded name, then split at its last
// dot so that a counter can go between stem and extension while candidates are tried in order.
// Only the folder is created, not the file, so a returned path is free only until something else
// takes it. A separate prefix test decides which URIs count as the page's own downloads.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumber = 999;
constexpr const char* kFallbackName = "telechargement";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The byte length of `s` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  // s[n] is the first byte dropped, so stepping back past continuation bytes lands on a lead byte:
  // with a limit of 200 and a three-byte character at 199 to 201, the cut is 199.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Splits "a.b.png" into "a.b" and ".png"; a name without a dot after its first byte has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string plain_download_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name += c;
  }
  std::size_t b = 0;
  while (b < name.size() && (is_blank(name[b]) || name[b] == '.')) ++b;
  std::size_t e = name.size();
  while (e > b && (is_blank(name[e - 1]) || name[e - 1] == '.')) --e;
  name = name.substr(b, e - b);
  if (name.empty()) return kFallbackName;
  if (name.size() > kMaxNameBytes) {
    auto [stem, ext] = split_extension(name);
    // An extension over 16 bytes, dot included, counts as part of the stem, so a kept extension
    // leaves the stem at least 184 of the 200 bytes.
    if (ext.size() > 16) {
      stem = name;
      ext.clear();
    }
    stem.resize(utf8_cut(stem, kMaxNameBytes - ext.size()));
    name = stem + ext;
  }
  return name;
}

hc::Expected<fs::path> download_target(const fs::path& dir, std::string_view suggested,
                                       const std::set<fs::path>& reserved) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return hc::fail("Téléchargements : " + ec.message());
  const std::string name = plain_download_name(suggested);
  const auto [stem, ext] = split_extension(name);
  for (int k = 0; k <= kMaxNumber; ++k) {
    const fs::path candidate = dir / (k == 0 ? name : stem + " (" + std::to_string(k) + ")" + ext);
    const auto st = fs::symlink_status(candidate, ec);
    // A missing entry is the outcome the search wants; any other error ends it.
    if (ec && ec != std::errc::no_such_file_or_directory) return hc::fail("Téléchargements : " + ec.message());
    if (!fs::exists(st) && !reserved.contains(candidate)) return candidate;
  }
  return hc::fail("Téléchargements : trop de fichiers nommés " + name);
}

fs::path downloads_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return {};
  return fs::path(home) / "Downloads";
}

bool is_page_download_uri(std::string_view uri, std::string_view own_origin) {
  if (uri.starts_with("data:")) return true;
  if (!uri.starts_with("blob:")) return false;
  uri.remove_prefix(5);
  // The '/' must follow at once: an origin ending in :80 is also a prefix of one ending in :8080,
  // where the next byte is '8'.
  return uri.size() > own_origin.size() && uri.starts_with(own_origin) && uri[own_origin.size()] == '/';
}

}  // namespace platform
