// The cache file: where it lives, its header, whole-file reads and atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/atomic_write.hpp"
#include "platform/user_file.hpp"
#include "platform/utf8.hpp"
#include "tle/tle.hpp"

namespace tle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFetchedKey = "# fetched_unix_ms=";
constexpr std::string_view kSourceKey = "# source=";
constexpr std::size_t kHeaderLinesRead = 8;

// An environment variable that is set, non-empty and valid UTF-8: an empty value would put
// the cache in the working folder, so it counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A decimal floating-point number, the whole text (an optional leading "+").
std::optional<double> read_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                      std::int64_t(st.st_mtim.tv_sec) * 1000000000 + std::int64_t(st.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::string origin_of_label(std::string_view label) {
  if (label == kDownloadSource) return "celestrak";
  return std::string(label);
}

hc::Expected<std::string> read_text_file(const fs::path& path, double* mtime_ms, FileIdentity* identity) {
  // Opened as every user file is (a named pipe or a device is refused, never waited on), and
  // read through that descriptor up to the element-set format's bound.
  platform::Opened opened = platform::open_path(path.string(), platform::OpenKind::RegularFile);
  if (!opened.ok()) return hc::fail(platform::open_failure_text(opened));
  const int fd = opened.fd.release();
  const struct stat& st = opened.st;
  if (mtime_ms) *mtime_ms = double(st.st_mtim.tv_sec) * 1000.0 + double(st.st_mtim.tv_nsec / 1000000);
  if (identity) *identity = identity_of(st);
  std::string bytes;
  // One buffer of the size the descriptor gives (the checks below still bound a growing file).
  if (st.st_size > 0 && std::uint64_t(st.st_size) <= kMaxTleFileBytes) bytes.reserve(std::size_t(st.st_size));
  char buf[65536];
  for (;;) {
    if (std::uint64_t(st.st_size) > kMaxTleFileBytes || bytes.size() > kMaxTleFileBytes) {
      ::close(fd);
      return hc::fail("fichier de plus de 32 Mio");
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return hc::fail(std::strerror(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!platform::is_valid_utf8(bytes)) return hc::fail("stream did not contain valid UTF-8");
  return bytes;
}

std::int64_t system_now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

fs::path tle_cache_path() {
  fs::path base;
  if (auto v = env_text("USERPROFILE")) base = *v;
  else if (auto h = env_text("HOME")) base = *h;
  else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec || base.empty()) base = "/tmp";
  }
  return base / kCacheFolder / kCacheFile;
}

std::string path_display(const fs::path& p) { return utf8_lossy(p.native()); }

hc::Expected<CacheText> read_tle_cache(FileIdentity* identity) {
  double mtime = 0;  // 0 when the system does not give it
  auto file = read_text_file(tle_cache_path(), &mtime, identity);
  if (!file) return hc::fail("cache TLE : " + file.error());
  CacheText out;
  out.fetched_unix_ms = mtime;
  std::string_view rest = *file;
  for (std::size_t n = 0; n < kHeaderLinesRead && !rest.empty(); ++n) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kFetchedKey.size() && line.starts_with(kFetchedKey))
      if (auto v = read_number(trim_space(line.substr(kFetchedKey.size())))) out.fetched_unix_ms = *v;
    // The writer's label, only to say where the sets came from; the first one counts.
    if (out.origin.empty() && line.starts_with(kSourceKey)) out.origin = origin_of_label(trim_space(line.substr(kSourceKey.size())));
  }
  out.text = std::move(*file);
  return out;
}

hc::Expected<fs::path> write_tle_cache(std::string_view text, std::string_view source, const Context& ctx) {
  const fs::path path = tle_cache_path();
  // The cache folder is opened beneath its base without following a link (a link planted at
  // ~/.halvorn would send the write anywhere), made when missing; the file is written relative
  // to that descriptor.
  const fs::path base = path.parent_path().parent_path();
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return hc::fail("dossier cache : " + std::string(std::strerror(errno)));
  if (::mkdirat(base_fd, kCacheFolder, 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    ::close(base_fd);
    return hc::fail("dossier cache : " + std::string(std::strerror(err)));
  }
  const int dir_fd = ::openat(base_fd, kCacheFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int open_err = errno;
  ::close(base_fd);
  if (dir_fd < 0) return hc::fail("dossier cache : " + std::string(std::strerror(open_err == ENOTDIR ? ELOOP : open_err)));
  platform::UniqueFd dir(dir_fd);
  const std::int64_t now = ctx.now_unix_ms();
  std::string file = "# halvorn-corvada tle cache\n# fetched_unix_ms=" + std::to_string(now < 0 ? 0 : now) +
                     "\n# source=" + std::string(source) + "\n";
  file.append(text);
  auto written = platform::write_file_atomic_at(dir.get(), kCacheFile, file);
  if (!written) return hc::fail("écriture TLE : " + written.error());
  return path;
}

}  // namespace tle
