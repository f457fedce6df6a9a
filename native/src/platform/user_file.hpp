// Opening the files and folders the user names. Two dangers: an open that never returns (a
// named pipe or a device named like an image), and a path that changes between the check of
// its canonical form and its use (a folder swapped for a symbolic link). So every open is
// O_NONBLOCK | O_NOCTTY | O_CLOEXEC and is followed by fstat, and a checked path is opened
// beneath its allowed root without following any symbolic link: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of openat(O_NOFOLLOW) calls, one
// component at a time. Whatever is then read, hashed, served or written goes through the
// descriptor that was checked.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

enum class OpenKind {
  RegularFile,  // read only; anything but a regular file is refused before it is opened
  Folder,       // a folder, for listing and for writing entries relative to it
};

struct Opened {
  UniqueFd fd;      // open when the call succeeded
  int err = 0;      // the system error of the failed step; 0 with `wrong_type`
  bool wrong_type = false;  // the object exists but is not of the kind asked for
  struct stat st {};        // the object's status, when it was reached (also with wrong_type)

  bool ok() const { return static_cast<bool>(fd); }
  // A component is now a symbolic link, or lies outside the root: the path changed after it
  // was checked (or the root is not one of its ancestors).
  bool moved() const;
};

// The object's kind in words, for refusals: "named pipe", "folder", "device", "socket", ...
std::string file_kind_text(mode_t mode);
// The system's description of `o`'s failure, or "not a regular file (<kind>)".
std::string open_failure_text(const Opened& o);

// Opens `path` (followed as given) with the safe flags and checks its kind with fstat.
Opened open_path(const std::string& path, OpenKind kind);

// Opens the absolute path `path`, which must lie below or at the absolute folder `root`,
// resolving no symbolic link anywhere on the way (the root's own path included): both are
// expected in canonical form, so a link met now means the path changed since.
Opened open_beneath(const std::string& root, const std::string& path, OpenKind kind);

// Whether open_beneath may use openat2 (the walk serves when it may not, or when the kernel
// refuses the call); tests turn it off to exercise the walk.
void set_openat2_allowed(bool allowed);

// Reads a regular file from its descriptor's current offset to its end; more than `cap` bytes
// fail with `too_large`. One allocation sized from fstat.
struct ReadAll {
  std::vector<std::uint8_t> bytes;
  int err = 0;
  bool too_large = false;
  bool ok() const { return err == 0 && !too_large; }
};
ReadAll read_all(int fd, std::uint64_t cap);

// Reads up to `n` bytes at `offset` (fewer only at the end of the file); -1 with errno set on
// failure.
long long pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset);

}  // namespace platform
