// The asset protocol's rules, shared by the desktop window and the loopback bridge: which local
// files <img> and <video> may load (images and videos whose canonical path lies under the
// user folders), their media type, and the byte range a request asks for (so video can seek).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/user_file.hpp"

namespace shell {

// Media type served for a path, by its ASCII-lower-cased extension; "" when the extension is
// not an image or video type that the page can show.
std::string asset_media_type(std::string_view path);

struct AssetFile {
  std::string path;        // canonical path, symbolic links resolved
  std::string media_type;  // of the canonical path
  std::uint64_t size = 0;  // bytes
  // The file, opened beneath its root without following links: what is served is what was checked.
  std::shared_ptr<platform::UniqueFd> fd;
};

// Refusal texts (the body of a 403 or 404 answer).
inline constexpr const char* kAssetOutsideText = "fichier hors des dossiers utilisateur autorisés";
inline constexpr const char* kAssetTypeText = "type de fichier non servi (images et vidéos seulement)";
inline constexpr const char* kAssetMissingText = "fichier introuvable";

// Resolves a requested absolute path against the scope `roots` (the user folders; each made
// canonical here, missing ones skipped). The file must exist, be a regular file, and its
// canonical path must lie strictly below one canonical root and carry a served extension. An
// empty scope serves nothing.
hc::Expected<AssetFile> resolve_asset(const std::string& requested, const std::vector<std::string>& roots);

// A single byte range of an HTTP Range header against a file of `size` bytes.
struct ByteRange {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive; meaningful for Partial
};

// "bytes=a-b", "bytes=a-" and "bytes=-n" (the last n bytes). An absent, malformed or
// multi-range header gives Whole (the whole file with status 200); a first byte at or past
// the end gives Unsatisfiable (416). `last` is clamped to the file's end.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

// The Content-Range value of a partial answer, "bytes a-b/size".
std::string content_range(const ByteRange& r, std::uint64_t size);

}  // namespace shell
