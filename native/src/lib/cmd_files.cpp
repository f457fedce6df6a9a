// File commands inside the user folders: list_images_dir (image files of one folder, sorted by
// UTF-8 bytes, at most 500), sha256_file (lowercase hex digest) and save_report_file (a text
// file written whole under a cleaned name). Every path is opened beneath its user folder from
// the canonical form the guard checked, following no symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "lib/args.hpp"
#include "lib/guards.hpp"
#include "lib/dispatch.hpp"
#include "lib/guards.hpp"

namespace lib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxListedImages = 500;
constexpr std::size_t kDigestChunk = 1 << 20;  // bytes read per step: memory stays bounded

bool in_file_name_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

hc::Error read_error(int err) { return hc::fail(std::string("lecture : ") + std::strerror(err)); }

constexpr int kMaxKeptNameTries = 99;

bool entry_exists_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// `name` when nothing of that name is in the folder, else the first free "<stem>-<k><ext>"
// (k from 2), so that a write that must keep what is there never replaces it; empty when no
// such name is free.
std::string free_name_at(int dir_fd, const std::string& name) {
  if (!entry_exists_at(dir_fd, name)) return name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? std::string() : name.substr(dot);
  for (int k = 2; k <= kMaxKeptNameTries; ++k) {
    std::string candidate = stem + "-" + std::to_string(k) + ext;
    if (!entry_exists_at(dir_fd, candidate)) return candidate;
  }
  return {};
}

}  // namespace

// The characters of `name` in A-Z, a-z, 0-9, "-", "." and "_", in order; every other byte
// (the bytes of a multi-byte character included) is dropped.
std::string clean_file_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if (in_file_name_alphabet(c)) out.push_back(c);
  return out;
}

// The direct entries of the open folder `dir_fd` (canonical path `folder`) that are regular
// files (a link counts by its target) with an image-listing extension, as full path texts
// sorted by their bytes. Named pipes, devices, sockets and folders are left out, whatever their
// names: a batch must never walk into an open that does not return. Unreadable entries and
// paths that are not valid UTF-8 are left out.
hc::Expected<std::vector<std::string>> list_image_files(int dir_fd, const fs::path& folder) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return hc::fail("dossier : " + std::generic_category().message(e));
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path full = folder / name;
    const auto ext = path_extension(full);
    if (!ext || !is_image_listing_extension(ascii_lower(*ext))) continue;
    if (!is_valid_utf8(full.native())) continue;
    if (e->d_type != DT_REG) {
      struct stat st {};
      if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    out.push_back(full.native());
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());  // char_traits<char> compares as unsigned bytes
  return out;
}

// SHA-256 of an open file streamed in chunks (no whole-file buffer), as 64 lowercase hex digits.
hc::Expected<std::string> sha256_hex_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return read_error(ENOMEM);
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kDigestChunk]);
  if (!buf) return read_error(ENOMEM);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kDigestChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) return read_error(ENOMEM);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return read_error(ENOMEM);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

void register_files_commands() {
  register_command("list_images_dir", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string path = a.text("path");
    auto folder = check_folder_path(path);
    if (!folder) return hc::fail(folder.error());
    auto dir = open_guarded(*folder, platform::OpenKind::Folder);
    if (dir.moved()) return hc::fail(kFolderOutsideText);
    if (dir.wrong_type) return hc::fail("un dossier est attendu");
    if (!dir.ok()) return hc::fail("dossier : " + platform::open_failure_text(dir));
    auto files = list_image_files(dir.fd.get(), *folder);
    if (!files) return hc::fail(files.error());
    if (files->size() > kMaxListedImages)
      return hc::fail(std::to_string(files->size()) + " images — limite 500 par lot");
    return Reply::of(json(std::move(*files)));
  });

  register_command("sha256_file", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string path = a.text("path");
    auto file = check_file_path(path);
    if (!file) return hc::fail(file.error());
    auto opened = open_guarded(*file, platform::OpenKind::RegularFile);
    if (opened.moved()) return hc::fail(kFileOutsideText);
    if (opened.wrong_type) return hc::fail("un fichier est attendu");
    if (!opened.ok()) return read_error(opened.err);
    auto hex = sha256_hex_of_fd(opened.fd.get());
    if (!hex) return hc::fail(hex.error());
    return Reply::of(json(std::move(*hex)));
  });

  register_command("save_report_file", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string dir = a.text("dir");
    const std::string name = a.text("name");
    const std::string& contents = a.text_ref("contents");
    // keep: a file already under that name stays; the text goes under the next free name.
    const bool keep = a.opt_boolean("keep").value_or(false);
    std::string clean = clean_file_name(name);
    if (clean.empty() || clean.front() == '.') return hc::fail("nom de fichier invalide");
    auto folder = check_folder_path(dir);
    if (!folder) return hc::fail(folder.error());
    auto into = open_guarded(*folder, platform::OpenKind::Folder);
    if (into.moved()) return hc::fail(kFolderOutsideText);
    if (into.wrong_type) return hc::fail("un dossier est attendu");
    if (!into.ok()) return hc::fail("écriture : " + platform::open_failure_text(into));
    if (keep) {
      clean = free_name_at(into.fd.get(), clean);
      if (clean.empty()) return hc::fail("aucun nom libre pour ce fichier dans le dossier");
    }
    const fs::path target = *folder / clean;
    auto written = write_file_atomic_at(into.fd.get(), clean, contents);
    if (!written) return hc::fail(written.error());
    return Reply::of(json(path_text_lossy(target)));
  });
}

}  // namespace lib
