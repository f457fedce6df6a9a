// check_update body: one GET of the version document through the request layer, the
// dotted-version comparison and the defaults of a document with missing keys.
#include "backend/update_check.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "backend/http_client.hpp"

namespace backend {

// Dropped pieces close up instead of leaving a zero: "v1.2" gives (2) and "1..3" gives (1, 3).
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // std::from_chars takes no plus sign, so one is removed here; a second one makes the piece
    // unusable.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t v = 0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // The whole piece must be consumed, which drops "0-beta", and a number beyond 64 bits fails
      // through ec.
      if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares numbers, not text: 0.100.0 is newer than 0.45.0 because 100 > 45.
bool version_newer(std::string_view candidate, std::string_view base) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(base);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return a.size() > b.size();
}

UpdateInfo read_version_document(std::string_view json_body, const std::string& origin) {
  // The default "0.0.0" is older than the current version, so a document without a `version` text
  // does not announce an update.
  UpdateInfo info{kCurrentVersion, "0.0.0", "", origin + kProductPagePath, false};
  // With exceptions off, text that does not parse gives a discarded value, which is not an object
  // and leaves the defaults.
  const auto doc = nlohmann::json::parse(json_body, nullptr, false);
  if (doc.is_object()) {
    auto text = [&](const char* key, std::string& into) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string()) into = it->get<std::string>();
    };
    text("version", info.latest);
    text("url", info.url);
    text("notes", info.notes);
  }
  info.update_available = version_newer(info.latest, info.current);
  return info;
}

hc::Expected<UpdateInfo> check_update(const std::string& origin) {
  // No user agent of the program's own: libcurl sends none unless asked.
  auto client = build_http_client("", kUpdateCheckTimeoutMs);
  if (!client) return hc::fail("client http: builder error");
  const HttpResponse r = http_get(*client, origin + kVersionDocumentPath);
  switch (r.failure) {
    case HttpFailure::None: break;
    case HttpFailure::Builder: return hc::fail("client http: " + failure_text(r));
    case HttpFailure::Send:
    case HttpFailure::Redirect: return hc::fail("réseau: " + failure_text(r));
    case HttpFailure::Body:
    case HttpFailure::Decode: return hc::fail("réponse: " + failure_text(r));
  }
  if (!r.success_status()) return hc::fail("version.json: HTTP " + status_line(r.status));
  // Checked before reading, because read_version_document would answer broken JSON with defaults
  // and so hide the failure.
  if (!nlohmann::json::accept(r.body)) return hc::fail("réponse: error decoding response body");
  return read_version_document(r.body, origin);
}

}  // namespace backend
