// User-folder path guards over the canonical user folders. Both sides of every containment
// test are canonical (std::filesystem::canonical: absolute, symbolic links resolved), so a
// link decides by its target and a sibling like "DesktopOld" never matches "Desktop".
#include "lib/guards.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace lib {

namespace fs = std::filesystem;

namespace {

// An environment variable that is set, non-empty and valid UTF-8. An empty value would make
// the user folders relative to the working directory, so it counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_folder() {
  if (auto v = env_text("USERPROFILE")) return fs::path(*v);
  if (auto v = env_text("HOME")) return fs::path(*v);
  return std::nullopt;
}

// The desktop, documents, download, pictures and videos folders named in user-dirs.dirs, read
// as xdg-user-dirs reads them: XDG_<NAME>_DIR="$HOME/..." or an absolute path in quotes, with
// backslash escapes.
std::vector<fs::path> xdg_user_dirs(const fs::path& home) {
  fs::path config = home / ".config";
  if (auto v = env_text("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) config = *v;
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return {};
  static constexpr std::array<std::string_view, 5> kNames = {"DESKTOP", "DOCUMENTS", "DOWNLOAD", "PICTURES", "VIDEOS"};
  std::array<std::optional<fs::path>, 5> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s(line);
    auto skip_ws = [&] {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    skip_ws();
    if (!s.starts_with("XDG_")) continue;
    s.remove_prefix(4);
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = s.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (!key.ends_with("_DIR")) continue;
    key.remove_suffix(4);
    const auto it = std::find(kNames.begin(), kNames.end(), key);
    if (it == kNames.end()) continue;
    s.remove_prefix(eq + 1);
    skip_ws();
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    bool relative = false;
    if (s.starts_with("$HOME") && (s.size() == 5 || s[5] == '/' || s[5] == '"')) {
      s.remove_prefix(5);
      relative = true;
    } else if (s.empty() || s.front() != '/') {
      continue;
    }
    std::string value;
    while (!s.empty() && s.front() != '"') {
      if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
      value.push_back(s.front());
      s.remove_prefix(1);
    }
    if (!is_valid_utf8(value)) continue;
    fs::path p = relative ? fs::path(home.native() + value) : fs::path(value);
    found[static_cast<std::size_t>(it - kNames.begin())] = std::move(p);
  }
  std::vector<fs::path> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::string path_text_lossy(const fs::path& p) { return utf8_lossy(p.native()); }

std::vector<fs::path> allowed_user_roots() {
  const auto home = home_folder();
  if (!home) return {};
  static constexpr const char* kCandidates[][2] = {
      {"Desktop", nullptr},  {"Documents", nullptr},           {"Downloads", nullptr},
      {"Pictures", nullptr}, {"Videos", nullptr},              {"OneDrive", "Desktop"},
      {"OneDrive", "Pictures"}, {"OneDrive", "Videos"},
  };
  std::vector<fs::path> candidates;
  for (const auto& c : kCandidates) candidates.push_back(c[1] ? *home / c[0] / c[1] : *home / c[0]);
  std::error_code ec;
  const fs::path home_canon = fs::canonical(*home, ec);
  const bool have_home = !ec;
  // XDG entries are only trusted against an existing home, which they must lie within.
  const std::size_t standard = candidates.size();
  if (have_home)
    for (auto& x : xdg_user_dirs(*home)) candidates.push_back(std::move(x));
  std::vector<fs::path> roots;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    fs::path r = fs::canonical(candidates[i], ec);
    if (ec) continue;
    // Whatever the settings say, a user folder named there stays inside the home folder: an
    // entry that leads elsewhere (/etc, another user's files) is no user folder.
    if (i >= standard && !lies_under_any(r, {home_canon})) continue;
    // xdg-user-dirs disables a folder by setting it to $HOME; home itself (or anything above
    // it) would open the whole profile, so such an entry is no user folder.
    if (have_home && lies_under_any(home_canon, {r})) continue;
    if (std::find(roots.begin(), roots.end(), r) != roots.end()) continue;
    roots.push_back(std::move(r));
  }
  return roots;
}

bool lies_under_any(const fs::path& canonical, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    auto p = canonical.begin();
    bool under = true;
    for (const auto& part : root) {
      if (part.empty()) continue;  // a trailing separator
      if (p == canonical.end() || *p != part) {
        under = false;
        break;
      }
      ++p;
    }
    if (under) return true;
  }
  return false;
}

std::optional<std::string> path_extension(const fs::path& path) {
  // The last component, ignoring trailing separators and "." components.
  std::string last;
  bool have = false;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
    have = true;
  }
  if (!have || last == ".." || last == "/") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = last.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_image_listing_extension(std::string_view e) {
  return e == "png" || e == "jpg" || e == "jpeg" || e == "tif" || e == "tiff" || e == "bmp" || e == "fit" ||
         e == "fts" || e == "fits";
}

bool is_image_extension(std::string_view e) { return e == "webp" || is_image_listing_extension(e); }

bool is_video_extension(std::string_view e) {
  return e == "mp4" || e == "mov" || e == "mkv" || e == "avi" || e == "m4v" || e == "webm";
}

namespace {

// The system reads a path up to its first NUL: a text that holds one would name another file
// than the one shown, so the guards refuse it outright.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

hc::Expected<fs::path> check_image_path(const std::string& path) {
  if (has_nul(path)) return hc::fail(kImageOutsideText);
  const auto ext = path_extension(path);
  if (!ext) return hc::fail("Image path must have an extension");
  if (!is_image_extension(ascii_lower(*ext))) return hc::fail("Formats acceptés : PNG, JPG, TIFF, BMP, WEBP, FITS");
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return hc::fail("Cannot access image path: " + system_text(ec));
  if (!lies_under_any(canon, allowed_user_roots()))
    return hc::fail(kImageOutsideText);
  return canon;
}

hc::Expected<fs::path> check_folder_path(const std::string& path) {
  if (has_nul(path)) return hc::fail(kFolderOutsideText);
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return hc::fail("Cannot access path: " + system_text(ec));
  if (!fs::is_directory(canon, ec)) return hc::fail("un dossier est attendu");
  if (!lies_under_any(canon, allowed_user_roots()))
    return hc::fail(kFolderOutsideText);
  return canon;
}

hc::Expected<fs::path> check_file_path(const std::string& path) {
  if (has_nul(path)) return hc::fail(kFileOutsideText);
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return hc::fail("Cannot access path: " + system_text(ec));
  if (!fs::is_regular_file(canon, ec)) return hc::fail("un fichier est attendu");
  if (!lies_under_any(canon, allowed_user_roots()))
    return hc::fail(kFileOutsideText);
  return canon;
}

hc::Expected<fs::path> check_video_path(const std::string& path) {
  if (has_nul(path)) return hc::fail("chemin hors des dossiers utilisateur autorisés");
  const auto ext = path_extension(path);
  if (!ext) return hc::fail("extension manquante");
  if (!is_video_extension(ascii_lower(*ext))) return hc::fail("format vidéo non reconnu");
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return hc::fail("chemin : " + system_text(ec));
  if (!lies_under_any(canon, allowed_user_roots())) return hc::fail("chemin hors des dossiers utilisateur autorisés");
  return canon;
}

platform::Opened open_guarded(const fs::path& canonical, platform::OpenKind kind) {
  for (const auto& root : allowed_user_roots())
    if (lies_under_any(canonical, {root})) return platform::open_beneath(root.native(), canonical.native(), kind);
  platform::Opened none;
  none.err = EXDEV;
  return none;
}

}  // namespace lib
