// Asset scope: canonical-path containment under the user folders, served media types, byte ranges.
#include "shell/asset_scope.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

namespace {

// The directory part is cut first, so a dot in a folder name is not taken for an extension.
// "/a.d/b.PNG" gives "png"; "/a.d/b" and the dot file "/a/.png" give nothing.
std::string lower_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  // The cast matters: std::tolower is undefined for negative values, which bytes of non-ASCII
  // names can have where char is signed.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Strictly below: the root itself is a folder, never a served file.
bool below(const std::string& path, const std::string& root) {
  // An empty root would otherwise pass the prefix test below for every absolute path longer than
  // one character.
  if (root.empty()) return false;
  if (root == "/") return path.size() > 1 && path[0] == '/';
  // The slash after the prefix is required so that root "/home/a" accepts "/home/a/x.png" but not
  // "/home/ab/x.png".
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Nineteen digits always fit in 64 unsigned bits, so the length limit replaces an overflow test.
// `out` is written only on success.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string asset_media_type(std::string_view path) {
  const std::string ext = lower_extension(path);
  static const struct { const char* ext; const char* type; } kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"bmp", "image/bmp"},   {"webp", "image/webp"},     {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
      {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"}, {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},
  };
  for (const auto& t : kTypes)
    if (ext == t.ext) return t.type;
  return {};
}

hc::Expected<AssetFile> resolve_asset(const std::string& requested, const std::vector<std::string>& roots) {
  // An embedded NUL is refused because system calls taking C strings would stop there and see a
  // shorter path.
  if (requested.empty() || requested[0] != '/' || requested.find('\0') != std::string::npos)
    return hc::fail(kAssetMissingText);
  std::error_code ec;
  // Containment must be tested on the resolved path: "..", and links leading out of a root, would
  // pass a plain prefix test.
  fs::path canon = fs::canonical(fs::path(requested), ec);
  if (ec) return hc::fail(kAssetMissingText);
  const std::string cpath = canon.string();
  for (const auto& r : roots) {
    if (r.empty()) continue;
    std::error_code rec;
    fs::path croot = fs::canonical(fs::path(r), rec);
    if (rec || !below(cpath, croot.string())) continue;
    // Once a root contains the path, the answer comes from that root alone: a failed open or an
    // unserved type returns at once, without trying the next one.
    platform::Opened file = platform::open_beneath(croot.string(), cpath, platform::OpenKind::RegularFile);
    if (file.moved()) return hc::fail(kAssetOutsideText);
    if (!file.ok()) return hc::fail(kAssetMissingText);
    // Typed by the canonical path, so a link named "a.png" that points to "b.txt" is refused.
    std::string type = asset_media_type(cpath);
    if (type.empty()) return hc::fail(kAssetTypeText);
    return AssetFile{cpath, std::move(type), static_cast<std::uint64_t>(file.st.st_size),
                     std::make_shared<platform::UniqueFd>(std::move(file.fd))};
  }
  return hc::fail(kAssetOutsideText);
}

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  // `size - 1` would wrap around for an empty file, hence the zero.
  ByteRange whole{ByteRange::Whole, 0, size ? size - 1 : 0};
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || header.substr(0, kUnit.size()) != kUnit) return whole;
  std::string_view spec = trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix range: the last n bytes.
    if (!parse_u64(b, last)) return whole;
    if (last == 0 || size == 0) return ByteRange{ByteRange::Unsatisfiable, 0, 0};
    // With 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole
    // length, 0 to 999, still as a partial answer.
    std::uint64_t n = last < size ? last : size;
    return ByteRange{ByteRange::Partial, size - n, size - 1};
  }
  if (!parse_u64(a, first)) return whole;
  if (b.empty()) {
    last = size ? size - 1 : 0;
  } else {
    // The order of the ends is checked before clamping, so "bytes=500-100" is malformed and gives
    // the whole file, while "bytes=1200-5000" on 1000 bytes reaches the unsatisfiable case below.
    if (!parse_u64(b, last) || last < first) return whole;
    if (last >= size && size) last = size - 1;
  }
  // An empty file always ends here, whatever the first byte, so the zero used for `last` above
  // never gets out.
  if (first >= size) return ByteRange{ByteRange::Unsatisfiable, 0, 0};
  return ByteRange{ByteRange::Partial, first, last};
}

std::string content_range(const ByteRange& r, std::uint64_t size) {
  if (r.kind == ByteRange::Unsatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

}  // namespace shell
