// Safe opens of user paths: the kind is read with fstatat before anything is opened (a named
// pipe is never opened at all), confirmed with fstat after, and a checked path is resolved
// beneath its root with no symbolic link followed.
#include "platform/user_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

std::atomic<bool> g_openat2_allowed{true};

constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool kind_ok(const struct stat& st, OpenKind kind) {
  return kind == OpenKind::RegularFile ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

Opened failure(int err) {
  Opened o;
  o.err = err;
  return o;
}

Opened wrong(const struct stat& st) {
  Opened o;
  o.wrong_type = true;
  o.st = st;
  return o;
}

// -1 with errno ENOSYS when openat2 is not to be used or the kernel (or a seccomp filter, which
// answers EPERM) refuses it.
int try_openat2(int dirfd, const char* path, int flags, std::uint64_t resolve) {
  if (!g_openat2_allowed.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    g_openat2_allowed.store(false, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

// One component down from `dir`, never through a symbolic link: the new folder's descriptor,
// or -1 with errno (ELOOP for a link, ENOTDIR for anything else that is not a folder).
int step_down(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kWalkFlags | O_NOFOLLOW);
  if (fd < 0) {
    // O_PATH | O_NOFOLLOW | O_DIRECTORY on a link answers ENOTDIR: say what it is.
    const int e = errno;
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = e;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    const int e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Walks `components` down from `start` (which stays open); the last folder's descriptor.
UniqueFd walk(int start, const std::vector<std::string>& components, int* err) {
  UniqueFd cur(::dup(start));
  if (!cur) {
    *err = errno;
    return {};
  }
  for (const auto& c : components) {
    UniqueFd next(step_down(cur.get(), c));
    if (!next) {
      *err = errno;
      return {};
    }
    cur = std::move(next);
  }
  return cur;
}

std::vector<std::string> split(std::string_view rel, bool* bad) {
  std::vector<std::string> out;
  *bad = false;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    std::string_view c = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (c.empty() || c == ".") continue;
    if (c == "..") *bad = true;
    out.emplace_back(c);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// Opens the folder `rel_or_abs` relative to `base` (its components: `parts`) with openat2 and
// `resolve`, or by the walk where openat2 cannot serve.
UniqueFd open_folder_nofollow(int base, const std::string& rel_or_abs, const std::vector<std::string>& parts,
                              std::uint64_t resolve, int* err) {
  const int fd = try_openat2(base, rel_or_abs.c_str(), kWalkFlags, resolve);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != ENOSYS) {
    *err = errno;  // EXDEV: the path leaves the root; ELOOP: a link on the way
    return {};
  }
  return walk(base, parts, err);
}

// The final step below `parent`: kind first from the link itself, then the open.
Opened open_last(int parent, const std::string& name, OpenKind kind) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  if (S_ISLNK(st.st_mode)) return failure(ELOOP);
  if (!kind_ok(st, kind)) return wrong(st);
  Opened o;
  o.fd = UniqueFd(::openat(parent, name.c_str(), (kind == OpenKind::RegularFile ? kFileFlags : kFolderFlags) | O_NOFOLLOW));
  if (!o.fd) return failure(errno);
  if (::fstat(o.fd.get(), &o.st) != 0) return failure(errno);
  if (!kind_ok(o.st, kind)) return wrong(o.st);  // swapped between the two calls
  return o;
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Opened::moved() const { return err == ELOOP || err == EXDEV || err == ENOTDIR; }

std::string file_kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISREG(mode)) return "regular file";
  return "special file";
}

std::string open_failure_text(const Opened& o) {
  if (o.wrong_type) return "not a regular file (" + file_kind_text(o.st.st_mode) + ")";
  return std::generic_category().message(o.err);
}

Opened open_path(const std::string& path, OpenKind kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure(errno);
  if (!kind_ok(st, kind)) return wrong(st);
  Opened o;
  o.fd = UniqueFd(::open(path.c_str(), kind == OpenKind::RegularFile ? kFileFlags : kFolderFlags));
  if (!o.fd) return failure(errno);
  if (::fstat(o.fd.get(), &o.st) != 0) return failure(errno);
  if (!kind_ok(o.st, kind)) return wrong(o.st);
  return o;
}

Opened open_beneath(const std::string& root, const std::string& path, OpenKind kind) {
  if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/') return failure(EXDEV);
  std::string_view rel;
  if (root == "/") {
    rel = std::string_view(path).substr(1);
  } else {
    std::string_view r(root);
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    if (path.compare(0, r.size(), r) != 0 || (path.size() > r.size() && path[r.size()] != '/')) return failure(EXDEV);
    rel = std::string_view(path).substr(r.size());
  }
  bool bad = false;
  const auto root_parts = split(root, &bad);
  if (bad) return failure(EXDEV);
  const auto parts = split(rel, &bad);
  if (bad) return failure(EXDEV);

  int err = 0;
  UniqueFd top(::open("/", kWalkFlags));
  if (!top) return failure(errno);
  UniqueFd root_fd = open_folder_nofollow(top.get(), root, root_parts, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, &err);
  if (!root_fd) return failure(err);

  if (parts.empty()) {
    if (kind == OpenKind::RegularFile) {
      struct stat st {};
      ::fstat(root_fd.get(), &st);
      return wrong(st);
    }
    return open_last(root_fd.get(), ".", kind);
  }
  UniqueFd parent;
  if (parts.size() == 1) {
    parent = std::move(root_fd);
  } else {
    const std::vector<std::string> dirs(parts.begin(), parts.end() - 1);
    parent = open_folder_nofollow(root_fd.get(), join(parts, parts.size() - 1), dirs,
                                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, &err);
    if (!parent) return failure(err);
  }
  return open_last(parent.get(), parts.back(), kind);
}

void set_openat2_allowed(bool allowed) { g_openat2_allowed.store(allowed, std::memory_order_relaxed); }

ReadAll read_all(int fd, std::uint64_t cap) {
  ReadAll r;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.err = errno;
    return r;
  }
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  std::uint64_t expect = 0;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    expect = static_cast<std::uint64_t>(st.st_size) - (pos > 0 && pos <= st.st_size ? static_cast<std::uint64_t>(pos) : 0);
  if (expect > cap) {
    r.too_large = true;
    return r;
  }
  try {
    r.bytes.resize(static_cast<std::size_t>(expect));
  } catch (const std::bad_alloc&) {
    r.err = ENOMEM;
    return r;
  }
  std::size_t have = 0;
  for (;;) {
    if (have == r.bytes.size()) {
      // The end, as fstat said: one byte read aside tells whether the file grew since, so that a
      // file of known size is never copied into a larger buffer just to see its end.
      std::uint8_t probe;
      ssize_t n = 0;
      do n = ::read(fd, &probe, 1);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        r.err = errno;
        r.bytes.clear();
        return r;
      }
      if (n == 0) break;
      if (have >= cap) {
        r.too_large = true;
        r.bytes.clear();
        return r;
      }
      // It grew: go on in steps, within the cap.
      try {
        r.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, have + (1u << 16))));
      } catch (const std::bad_alloc&) {
        r.err = ENOMEM;
        r.bytes.clear();
        return r;
      }
      r.bytes[have++] = probe;
      continue;
    }
    const ssize_t n = ::read(fd, r.bytes.data() + have, r.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      r.bytes.clear();
      return r;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  r.bytes.resize(have);
  return r;
}

long long pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  std::size_t have = 0;
  auto* p = static_cast<char*>(buf);
  while (have < n) {
    const ssize_t got = ::pread(fd, p + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(have);
}

}  // namespace platform
