// The decoders' common entry: the decoder chosen by the extension, the file's first bytes checked
// against that format's signature, the whole-file read, and the size limits every decoder
// checks from its header.
#include "imageio/decode_shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/frame_limit.hpp"
#include "platform/user_file.hpp"

namespace imageio {

namespace {

// Files are read whole; beyond this no supported image within the pixel limit is plausible.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;

hc::Error too_large(std::uint64_t w, std::uint64_t h) {
  return hc::fail("image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
                  std::to_string(platform::kMaxFramePixels) + " pixels");
}

// The bytes of an open regular file, within the size limit.
hc::Expected<std::vector<std::uint8_t>> read_fd(int fd) {
  auto r = platform::read_all(fd, kMaxFileBytes);
  if (r.too_large) return hc::fail("file too large");
  if (!r.ok()) return hc::fail(std::generic_category().message(r.err));
  return std::move(r.bytes);
}

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Whether the first bytes of a file are the signature of the format its extension names
// (extensions without a known signature pass).
bool signature_matches(std::span<const std::uint8_t> b, std::string_view ext) {
  if (ext == "png") return starts_with(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  if (ext == "jpg" || ext == "jpeg") return starts_with(b, {0xFF, 0xD8});
  if (ext == "tif" || ext == "tiff")
    return starts_with(b, {'I', 'I', 42, 0}) || starts_with(b, {'M', 'M', 0, 42}) || starts_with(b, {'I', 'I', 43, 0}) ||
           starts_with(b, {'M', 'M', 0, 43});
  if (ext == "webp") return starts_with(b, {'R', 'I', 'F', 'F'}) && starts_with(b, {'W', 'E', 'B', 'P'}, 8);
  if (ext == "bmp") return starts_with(b, {'B', 'M'});
  return true;
}

}  // namespace

hc::Expected<void> check_size(std::uint64_t w, std::uint64_t h) {
  std::uint64_t n = 0;
  if (w == 0 || h == 0) return hc::fail("image has no pixels");
  if (__builtin_mul_overflow(w, h, &n) || n > platform::kMaxFramePixels) return too_large(w, h);
  return {};
}

hc::Error claims_too_much(std::uint64_t w, std::uint64_t h, std::size_t bytes) {
  return hc::fail("file of " + std::to_string(bytes) + " bytes cannot hold the " + std::to_string(w) + "x" +
                  std::to_string(h) + " pixels it declares");
}

hc::Expected<LumaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, std::string_view ext) {
  if (ext == "png") return decode_png(bytes);
  if (ext == "jpg" || ext == "jpeg") return decode_jpeg(bytes);
  if (ext == "tif" || ext == "tiff") return decode_tiff(bytes);
  if (ext == "webp") return decode_webp(bytes);
  if (ext == "bmp") return decode_bmp(bytes);
  return hc::fail("unsupported image format");
}

hc::Expected<LumaImage> decode_image_file(const std::string& path, std::string_view ext) {
  // Never blocks: a named pipe or device is refused from its status, before any open.
  auto opened = platform::open_path(path, platform::OpenKind::RegularFile);
  if (!opened.ok()) return hc::fail(platform::open_failure_text(opened));
  return decode_image_fd(opened.fd.get(), ext);
}

hc::Expected<LumaImage> decode_image_fd(int fd, std::string_view ext) {
  // The first bytes decide: a file whose signature is not its extension's format is refused
  // with its decoder's own text (given only those bytes), before the rest is read.
  std::uint8_t head[4096];
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  const long long got = platform::pread_full(fd, head, sizeof head, start > 0 ? static_cast<std::uint64_t>(start) : 0);
  if (got < 0) return hc::fail(std::generic_category().message(errno));
  const std::span<const std::uint8_t> first(head, static_cast<std::size_t>(got));
  if (!signature_matches(first, ext)) {
    auto refused = decode_image_bytes(first, ext);
    if (!refused) return hc::fail(refused.error());
  }
  auto bytes = read_fd(fd);
  if (!bytes) return hc::fail(bytes.error());
  return decode_image_bytes(*bytes, ext);
}

}  // namespace imageio
