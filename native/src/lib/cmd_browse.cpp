// list_user_dir: the folder listing behind the page's own file chooser over the loopback bridge
// (a browser has no native dialog there). It answers the user folders as roots and, for one
// folder under them, its sub-folders and the files of the kind the chooser asks for (images,
// videos, element sets, or any file for "save as") with their sizes. Every path goes through
// the folder guard; an entry whose canonical target leaves the user folders (a link) is left out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/guards.hpp"

namespace lib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntries = 2000;

// The file kinds a chooser asks for: "images" (the default), "videos", "elements" (element-set
// texts) or "any" (the save form, which must see every file it could replace).
enum class FileKind { Images, Videos, Elements, Any };

std::optional<FileKind> file_kind_named(std::string_view name) {
  if (name == "images") return FileKind::Images;
  if (name == "videos") return FileKind::Videos;
  if (name == "elements") return FileKind::Elements;
  if (name == "any") return FileKind::Any;
  return std::nullopt;
}


json roots_json(const std::vector<fs::path>& roots) {
  json out = json::array();
  for (const auto& r : roots) {
    if (!is_valid_utf8(r.native())) continue;
    out.push_back(json{{"name", path_text_lossy(r.filename())}, {"path", r.native()}});
  }
  return out;
}

// The home folder as the environment names it (not resolved), for the page's "~/" and for
// paths pasted through a linked home; null when unset.
json home_json() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v && is_valid_utf8(v)) return json(std::string(v));
  }
  return nullptr;
}

// Which files a listing shows, by extension (compared in lower case).
bool kind_accepts(FileKind kind, const std::optional<std::string>& ext) {
  if (kind == FileKind::Any) return true;
  if (!ext) return false;
  const std::string e = ascii_lower(*ext);
  switch (kind) {
    case FileKind::Images: return is_image_extension(e);
    case FileKind::Videos: return is_video_extension(e);
    case FileKind::Elements: return e == "tle" || e == "txt";
    case FileKind::Any: break;
  }
  return true;
}

// The entry's own kind, whatever the listing asked for: the page shows and picks by it.
const char* entry_kind(const std::optional<std::string>& ext) {
  if (!ext) return "file";
  const std::string e = ascii_lower(*ext);
  if (is_image_extension(e)) return "image";
  if (is_video_extension(e)) return "video";
  return "file";
}

struct Entry {
  std::string name;
  std::string path;
  bool dir = false;
  const char* kind = "dir";
  std::uintmax_t size = 0;
};

}  // namespace

// The listing of `folder` (canonical, under `roots`): sub-folders and files of `kind` whose names
// are valid UTF-8 and do not begin with "."; folders first, then files, each sorted by bytes;
// the first kMaxEntries of that order (then `truncated`). `omitted` counts the entries left out:
// those beyond the limit and those whose names are not valid UTF-8.
// The folder is read through a descriptor opened beneath its user folder without following
// links, so a folder swapped for a link since the guard ran lists nothing of the link's target;
// only an entry that is itself a link is followed, by its canonical path, and kept when that
// stays in the user folders.
hc::Expected<json> list_user_folder(const fs::path& folder, const std::vector<fs::path>& roots, FileKind kind) {
  platform::Opened opened = open_guarded(folder, platform::OpenKind::Folder);
  if (opened.moved()) return hc::fail(kFolderOutsideText);
  if (opened.wrong_type) return hc::fail("un dossier est attendu");
  if (!opened.ok()) return hc::fail("dossier : " + platform::open_failure_text(opened));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened.fd.get()), ::closedir);
  if (!dir) return hc::fail("dossier : " + std::string(std::strerror(errno)));
  opened.fd.release();  // the stream owns it now
  const int dfd = ::dirfd(dir.get());
  std::vector<Entry> entries;
  std::size_t unnamed = 0;  // folders and wanted files whose names have no text form
  while (const dirent* de = ::readdir(dir.get())) {
    const std::string name = de->d_name;
    if (name.empty() || name.front() == '.') continue;
    const fs::path full = folder / name;
    // The name first: a plain file of another kind costs no system call.
    const auto ext = path_extension(full);
    const bool wanted_name = kind_accepts(kind, ext);
    if (!is_valid_utf8(full.native())) {
      // Not listed (the page could not pass the path back), but counted among the omitted.
      if (de->d_type == DT_DIR || wanted_name) ++unnamed;
      continue;
    }
    if (de->d_type != DT_DIR && de->d_type != DT_LNK && de->d_type != DT_UNKNOWN && !wanted_name) continue;
    struct stat st {};
    if (de->d_type != DT_LNK && ::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (de->d_type == DT_LNK || S_ISLNK(st.st_mode)) {
      std::error_code e2;
      const fs::path target = fs::canonical(full, e2);
      if (e2 || !lies_under_any(target, roots) || ::stat(target.c_str(), &st) != 0) continue;
    }
    Entry en{name, full.native(), S_ISDIR(st.st_mode), "dir", 0};
    if (!en.dir) {
      if (!S_ISREG(st.st_mode) || !wanted_name) continue;
      en.kind = entry_kind(ext);
      en.size = static_cast<std::uintmax_t>(st.st_size);
    }
    entries.push_back(std::move(en));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  const std::size_t omitted = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
  entries.resize(entries.size() - omitted);
  json list = json::array();
  for (const auto& e : entries) {
    json j{{"name", e.name}, {"path", e.path}, {"kind", e.kind}};
    if (!e.dir) j["size"] = e.size;
    list.push_back(std::move(j));
  }
  const fs::path parent = folder.parent_path();
  const bool parent_ok = parent != folder && lies_under_any(parent, roots);
  return json{{"path", folder.native()},
              {"parent", parent_ok ? json(parent.native()) : json(nullptr)},
              {"roots", roots_json(roots)},
              {"home", home_json()},
              {"entries", std::move(list)},
              {"truncated", omitted > 0},
              {"omitted", omitted + unnamed}};
}

void register_browse_commands() {
  register_command("list_user_dir", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const auto path = a.opt_text("path");
    const auto kind_name = a.opt_text("kind");
    const auto kind = kind_name ? file_kind_named(*kind_name) : std::optional<FileKind>(FileKind::Images);
    if (!kind) return hc::fail("type de fichier inconnu : " + *kind_name);
    const std::vector<fs::path> roots = allowed_user_roots();
    if (!path || path->empty())
      return Reply::of(json{{"path", nullptr}, {"parent", nullptr}, {"roots", roots_json(roots)},
                            {"home", home_json()}, {"entries", json::array()}, {"truncated", false},
                            {"omitted", 0}});
    auto folder = check_folder_path(*path);
    if (!folder) return hc::fail(folder.error());
    auto listing = list_user_folder(*folder, roots, *kind);
    if (!listing) return hc::fail(listing.error());
    return Reply::of(std::move(*listing));
  });
}

}  // namespace lib
