// Shell service rules: URL opener schemes, origins, the data folder, guarded text-file writes.
#include "shell/services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/atomic_write.hpp"
#include "platform/user_file.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a plain
// char holds for bytes above 0x7f where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string sys_error(int err) { return std::string("écriture : ") + std::strerror(err); }

}  // namespace

std::string origin_of(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  // scheme[0] exists here, since a "://" at position 0 has already returned.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  std::string_view rest = uri.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Credentials before '@' are not part of the origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An authority such as ":80" has a port but no host.
  if (authority.empty() || authority[0] == ':') return {};
  return lower(scheme) + "://" + lower(authority);
}

bool url_opener_allows(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string o = origin_of(url);
  return o.rfind("https://", 0) == 0 || o.rfind("http://", 0) == 0;
}

// An empty app_origin must be refused first: origin_of answers "" for an address it cannot read,
// and the two would compare equal. app_origin is expected in origin_of's lower-case form. The
// Origin header is compared whole, so "null" or an added path fails.
bool bridge_request_allowed(const BridgeRequest& req, const std::string& app_origin) {
  if (app_origin.empty()) return false;
  if (origin_of(req.request_uri) != app_origin) return false;
  if (origin_of(req.main_frame_uri) != app_origin) return false;
  if (!req.origin_header.empty() && lower(req.origin_header) != app_origin) return false;
  return true;
}

std::string system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.sysname;
}

// A relative XDG_DATA_HOME is ignored and HOME is tried instead.
std::string app_data_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/" + identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0]) return std::string(home) + "/.local/share/" + identifier;
  return {};
}

hc::Expected<void> ensure_private_dir(const std::string& dir) {
  if (dir.empty()) return hc::fail("dossier de données introuvable (ni XDG_DATA_HOME ni HOME)");
  std::error_code ec;
  fs::path p(dir);
  // The error code is not examined: if a parent is missing, the mkdir below fails and reports it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return hc::fail("dossier de données : " + std::string(std::strerror(errno)));
  // EEXIST says only that the name is taken. lstat does not follow a final link, so a link to a
  // folder is refused as well as a plain file.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return hc::fail("dossier de données : " + dir + " n'est pas un dossier");
  // mkdir's mode applies only to a folder it creates; one already there with 0755, say, is
  // tightened here.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return hc::fail("dossier de données : " + std::string(std::strerror(errno)));
  return {};
}

void WriteGrants::grant(const std::string& path) {
  std::lock_guard g(mutex_);
  paths_.assign(1, path);
}

void WriteGrants::clear() {
  std::lock_guard g(mutex_);
  paths_.clear();
}

// Search and removal share one lock, so two threads cannot both spend the same grant. The match is
// on the exact text, without normalising.
bool WriteGrants::take(const std::string& path) {
  std::lock_guard g(mutex_);
  auto it = std::find(paths_.begin(), paths_.end(), path);
  if (it == paths_.end()) return false;
  paths_.erase(it);
  return true;
}

hc::Expected<void> write_file_whole(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  // The temporary file sits beside the target because rename cannot cross file systems. For
  // "/a/r.txt" the template is "/a/.r.txt.XXXXXX", which mkstemp fills in place, so tmpl then
  // names the real file.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return hc::fail(sys_error(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close and unlink, which may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return hc::fail(sys_error(err));
    }
    // write may accept fewer bytes than asked; the loop resumes after those taken.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp creates 0600; a written report gets the usual mode for user files.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  // A delayed write error can surface at close, so it is checked before the rename, while the old
  // target is still intact.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return hc::fail(sys_error(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return hc::fail(sys_error(err));
  }
  return {};
}

hc::Expected<void> write_text_file(const std::string& path, std::string_view text, WriteGrants& grants,
                                   const std::string& data_dir) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return hc::fail(kWriteNeedsAbsoluteText);
  fs::path target(path);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return hc::fail(kWriteNeedsAbsoluteText);
  std::error_code e1, e2;
  // Links and ".." are resolved before judging: a path through "/data/../etc" is judged as "/etc"
  // when "/data" is a real folder.
  const fs::path folder = fs::canonical(target.parent_path(), e1);
  std::string root;
  if (!data_dir.empty() && !e1) {
    // The data folder's own name is not resolved: a data folder that is a link (to anywhere)
    // is not the data folder, and what lies behind it is judged as any other folder.
    fs::path given = fs::path(data_dir).lexically_normal();
    if (given.filename().empty()) given = given.parent_path();  // a trailing "/"
    fs::path data = fs::canonical(given.parent_path(), e2);
    if (!e2) data /= given.filename();
    if (!e2) {
      const std::string f = folder.string(), d = data.string();
      // The "/" test keeps siblings out: with d = "/d/app", the folder "/d/app2" shares the prefix
      // but has '2' at index 6.
      if (f == d || (f.size() > d.size() && f.compare(0, d.size(), d) == 0 && f[d.size()] == '/')) root = d;
    }
  }
  if (root.empty()) {
    // Reached only outside the data folder, so writes inside it spend no grant. A grant taken here
    // stays spent even if a later step fails.
    if (!grants.take(path)) return hc::fail(kWriteNotChosenText);
    root = "/";
  }
  // Reported only after the grant check, so a path that was not chosen gets the same refusal
  // whether or not its folder exists.
  if (e1) return hc::fail(sys_error(e1.value()));
  // The folder that was judged is the one written: opened beneath its root without following
  // any link (a folder swapped for a link since is refused), then every step is relative to it.
  const platform::Opened dir = platform::open_beneath(root, folder.string(), platform::OpenKind::Folder);
  if (dir.moved()) return hc::fail(kWriteNotChosenText);
  if (!dir.ok()) return hc::fail(sys_error(dir.wrong_type ? ENOTDIR : dir.err));
  struct stat st {};
  // A missing target makes fstatat fail, which is fine for a new file; only an existing real
  // folder is refused.
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return hc::fail(sys_error(EISDIR));
  auto w = platform::write_file_atomic_at(dir.fd.get(), name, text);
  if (!w) return hc::fail("écriture : " + w.error());
  return {};
}

}  // namespace shell
