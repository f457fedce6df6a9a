// Temporary file plus rename(2) in the target's own folder (a rename never crosses file
// systems and replaces the name atomically). The folder is opened once and every step works
// relative to that descriptor, so the folder cannot be swapped between the steps.
#include "platform/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace platform {

namespace {

hc::Error write_error(int err) { return hc::fail(std::strerror(err)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A hidden name of fixed length whatever the target's length, with an extension that no
// image listing picks up.
std::string temp_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, 35);
  std::string s = ".hc-";
  for (int i = 0; i < 12; ++i) s.push_back(kAlphabet[pick(rd)]);
  return s + ".tmp";
}

bool write_all(int fd, std::string_view bytes, int* err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_our_temp_name(std::string_view n) {
  if (n.size() != 4 + 12 + 4 || !n.starts_with(".hc-") || !n.ends_with(".tmp")) return false;
  for (char c : n.substr(4, 12))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

namespace {

// No writer holds the file: its lock can be taken. A writer locks its temporary file from its
// creation to its rename, and a killed writer's lock went with it.
bool orphaned(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

void remove_stale_temporaries(int dir_fd, std::chrono::seconds age) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d)) {
    if (!is_our_temp_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // Older than `age`, or left by a writer that is gone (past the instant between a writer's
    // creation of the file and its lock).
    const bool stale = now - mtime > age || (now - mtime > kOrphanGrace && orphaned(dir_fd, e->d_name));
    if (stale) ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd >= 0) remove_stale_temporaries(dir.fd, std::chrono::hours(24));
}

hc::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return write_error(EISDIR);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return write_error(errno);
  return write_file_atomic_at(dir.fd, name.native(), bytes);
}

hc::Expected<void> write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return write_error(EISDIR);
  remove_stale_temporaries(dir_fd, std::chrono::hours(24));
  struct { int fd; } dir{dir_fd};

  mode_t mode = 0666;  // narrowed by the umask for a new file
  bool keep_mode = false;
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return write_error(ELOOP);  // as open(2) with O_NOFOLLOW answers
    if (S_ISDIR(st.st_mode)) return write_error(EISDIR);
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      keep_mode = true;
    }
  } else if (errno != ENOENT) {
    return write_error(errno);
  }

  std::string tmp;
  Fd file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    tmp = temp_name();
    file.fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd < 0 && errno != EEXIST) return write_error(errno);
  }
  if (file.fd < 0) return write_error(EEXIST);
  // Held until the file is renamed or removed (its close): the mark of a live writer.
  ::flock(file.fd, LOCK_EX);

  int err = 0;
  bool ok = write_all(file.fd, bytes, &err);
  if (ok && keep_mode && ::fchmod(file.fd, mode) != 0) ok = false, err = errno;
  if (ok && ::fsync(file.fd) != 0) ok = false, err = errno;
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return write_error(err);
  }
  ::fsync(dir.fd);  // the rename itself reaches the disk; a failure here changes nothing visible
  return {};
}

}  // namespace platform
