// The update check: reads the maker's version document and compares its dotted version with
// the program's own ("0.45.0").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace backend {

inline constexpr const char* kCurrentVersion = "0.45.0";
inline constexpr const char* kVersionDocumentPath = "/telechargements/version.json";
inline constexpr const char* kProductPagePath = "/corvada";
inline constexpr long kUpdateCheckTimeoutMs = 8000;

struct UpdateInfo {
  std::string current;  // kCurrentVersion
  std::string latest;   // the document's `version` text as received, or "0.0.0"
  std::string notes;    // "" when missing
  std::string url;      // the download page, or origin + "/corvada"
  bool update_available = false;
};

// The numbers of a dotted version: pieces that are not a plain unsigned 64-bit decimal
// (an optional leading "+" allowed) are left out, so "1.0.0-beta" gives (1, 0).
std::vector<std::uint64_t> version_numbers(std::string_view text);

// True when `candidate` is strictly newer than `base`: the first differing number decides;
// with an equal prefix the longer list is newer.
bool version_newer(std::string_view candidate, std::string_view base);

// Reads a version document body already known to be JSON text; anything that is not an
// object, or keys that are missing or not texts, give the defaults.
UpdateInfo read_version_document(std::string_view json_body, const std::string& origin);

// One GET of origin + "/telechargements/version.json" with a total time-out of 8 s; rejects
// with "client http: ", "réseau: ", "version.json: HTTP <code> <reason>" or "réponse: " texts.
hc::Expected<UpdateInfo> check_update(const std::string& origin);

}  // namespace backend
