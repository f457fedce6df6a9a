// The decoders' common entry: the decoder chosen by the extension, the file's first bytes checked
// against that format's signature, the whole-file read, and the size limits every decoder
// checks from its header.
#include "imageio/decode_shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/frame_limit.hpp"
#include "platform/user_file.hpp"

namespace imageio {

namespace {

// Files are read whole, up to what their format can need for an image within the pixel limit:
// the pixels the header declares (the format's largest pixel when it declares none where it is
// looked for) at the format's worst case of bytes per pixel, plus room for metadata. Never more
// than this.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kMetadataRoom = std::uint64_t{64} << 20;

std::uint32_t be32(const std::uint8_t* b) { return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]; }
std::uint32_t le32(const std::uint8_t* b) { return std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0]; }
std::uint16_t le16(const std::uint8_t* b) { return std::uint16_t(b[1] << 8 | b[0]); }
std::uint16_t be16(const std::uint8_t* b) { return std::uint16_t(b[0] << 8 | b[1]); }

// Bytes for `pixels` at `bytes_per_pixel` (worst case), with room for metadata, within the cap.
std::uint64_t room_for(std::uint64_t pixels, double bytes_per_pixel) {
  const double need = double(std::min(pixels, platform::kMaxFramePixels)) * bytes_per_pixel + double(kMetadataRoom);
  return need >= double(kMaxFileBytes) ? kMaxFileBytes : std::uint64_t(need);
}

// The pixels a TIFF's first directory declares, with its samples and bits; none when it cannot
// be read there.
std::optional<double> tiff_bytes_per_image(int fd, std::span<const std::uint8_t> head) {
  if (head.size() < 8 || head[2] + head[3] != 42) return std::nullopt;  // classic TIFF only
  const bool le = head[0] == 'I';
  const auto u16 = [le](const std::uint8_t* b) { return le ? le16(b) : be16(b); };
  const auto u32 = [le](const std::uint8_t* b) { return le ? le32(b) : be32(b); };
  const std::uint32_t at = u32(head.data() + 4);
  std::uint8_t count_bytes[2];
  if (platform::pread_full(fd, count_bytes, 2, at) != 2) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(u16(count_bytes), 512);
  std::vector<std::uint8_t> entries(n * 12);
  if (platform::pread_full(fd, entries.data(), entries.size(), std::uint64_t(at) + 2) != static_cast<long long>(entries.size()))
    return std::nullopt;
  double w = 0, h = 0, spp = 1, bps = 8;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = entries.data() + 12 * i;
    const std::uint16_t tag = u16(e), type = u16(e + 2);
    const double v = type == 3 ? u16(e + 8) : u32(e + 8);  // SHORT or LONG, the first value
    if (tag == 256) w = v;
    else if (tag == 257) h = v;
    else if (tag == 277) spp = std::max(1.0, v);
    else if (tag == 258 && u32(e + 4) == 1) bps = std::max(1.0, v);  // one value in place
    else if (tag == 258) bps = 32;  // per sample, elsewhere: the largest
  }
  if (!(w > 0 && h > 0)) return std::nullopt;
  // Compression may expand a little (LZW, PackBits): twice the raw samples.
  return std::min(w * h, double(platform::kMaxFramePixels)) * spp * bps / 8 * 2;
}

// The largest read a file of this format, with this head, can need; none when the head shows
// it holds no image (a PNG without its header chunk first or with no pixels in it, a WebP
// whose first chunk is no image's, a classic TIFF whose first directory declares no size).
std::optional<std::uint64_t> read_cap(int fd, std::span<const std::uint8_t> head, std::string_view ext) {
  if (ext == "png") {
    // The first chunk is the header, IHDR, of 13 bytes: width, height, bit depth, colour type.
    // Without it, or with no pixels declared, the file holds no image the decoder reads.
    static constexpr std::uint8_t kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (head.size() < 26 || !std::equal(kIhdr, kIhdr + 8, head.data() + 8)) return std::nullopt;
    const double px = double(be32(head.data() + 16)) * double(be32(head.data() + 20));
    if (!(px > 0)) return std::nullopt;
    // At most 4 samples of 16 bits, a filter byte a row and deflate's stored blocks.
    const double samples = head[25] == 6 ? 4 : head[25] == 2 ? 3 : head[25] == 4 ? 2 : 1;
    const double bytes = std::max(1.0, double(head[24]) / 8) * samples * 1.01 + 0.01;
    return room_for(std::uint64_t(std::min(px, 1e18)), bytes);
  }
  if (ext == "webp" && head.size() >= 12) {
    // After the RIFF header the first chunk is the image's (lossy, lossless or extended);
    // anything else holds no image the decoder reads.
    const auto first_chunk = [&](const char* fourcc) {
      return head.size() >= 16 && std::equal(fourcc, fourcc + 4, head.data() + 12);
    };
    if (!first_chunk("VP8 ") && !first_chunk("VP8L") && !first_chunk("VP8X")) return std::nullopt;
    return std::min<std::uint64_t>(std::uint64_t(le32(head.data() + 4)) + 8, room_for(platform::kMaxFramePixels, 4.4));
  }
  // A JPEG of three 8-bit components at its worst (noise at the highest quality) stays under
  // twice its raw samples.
  if (ext == "jpg" || ext == "jpeg") return room_for(platform::kMaxFramePixels, 6);
  if (ext == "bmp" && head.size() >= 30) {
    const double px = std::abs(double(std::int32_t(le32(head.data() + 18)))) * std::abs(double(std::int32_t(le32(head.data() + 22))));
    const double bytes = std::max(1.0, double(le16(head.data() + 28)) / 8) + 0.01;
    if (px > 0) return room_for(std::uint64_t(std::min(px, 1e18)), bytes);
  }
  if ((ext == "tif" || ext == "tiff") && head.size() >= 8 && head[2] + head[3] == 42) {
    const auto bytes = tiff_bytes_per_image(fd, head);
    if (!bytes) return std::nullopt;
    const double need = *bytes + double(kMetadataRoom);
    return need >= double(kMaxFileBytes) ? kMaxFileBytes : std::uint64_t(need);
  }
  return kMaxFileBytes;
}

hc::Error too_large(std::uint64_t w, std::uint64_t h) {
  return hc::fail("image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
                  std::to_string(platform::kMaxFramePixels) + " pixels");
}

// The bytes of an open regular file, within the size limit.
hc::Expected<std::vector<std::uint8_t>> read_fd(int fd, std::uint64_t cap = kMaxFileBytes) {
  auto r = platform::read_all(fd, cap);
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
  // Read from its start (the header's offsets count from there), within what its format needs.
  const auto cap = start > 0 ? std::optional<std::uint64_t>(kMaxFileBytes) : read_cap(fd, first, ext);
  if (!cap) {
    auto refused = decode_image_bytes(first, ext);  // the decoder's own text for what the head holds
    if (!refused) return hc::fail(refused.error());
    return refused;
  }
  auto bytes = read_fd(fd, *cap);
  if (!bytes) return hc::fail(bytes.error());
  return decode_image_bytes(*bytes, ext);
}

}  // namespace imageio
