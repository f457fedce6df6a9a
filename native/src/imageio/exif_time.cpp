// EXIF photo dates through exiv2. exiv2 is never handed the whole file: a PNG or a WebP is
// walked chunk by chunk here and exiv2 reads a copy of its metadata chunks only (its own PNG
// reader walks a file of zeros 12 bytes at a time, minutes for a large one), a JPEG is given its
// head (the Exif segment comes before the image data), and a TIFF, whose directories may lie
// anywhere, has its primary directory and Exif directory followed here and copied, with the two
// date entries' values only, into a small TIFF of their own (exiv2's own reader would map the
// whole file and copy whatever length an entry declares). Other files hold no EXIF block exiv2
// reads. Only the Exif.Image (IFD0) and Exif.Photo groups are consulted, so a date in the
// thumbnail's directory is never used.
#include "imageio/imageio.hpp"

#include <unistd.h>

#include <exiv2/exiv2.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/user_file.hpp"
#include "platform/utf8.hpp"

namespace imageio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// exiv2 reports warnings on standard error; the program keeps standard error for debug lines.
void quiet_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

std::optional<ExifDateValue> stored_value(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end()) return std::nullopt;
  const Exiv2::Value& v = it->value();
  if (v.typeId() == Exiv2::asciiString) {
    if (const auto* s = dynamic_cast<const Exiv2::StringValueBase*>(&v)) {
      const std::string& raw = s->value_;
      return ExifDateValue{true, raw.substr(0, raw.find('\0'))};
    }
  }
  return ExifDateValue{false, v.toString()};
}

// Exactly n bytes at `offset`, or false.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got, offset += std::uint64_t(got), n -= std::size_t(got);
  }
  return true;
}

std::uint32_t big32(const unsigned char* b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}
std::uint32_t little32(const unsigned char* b) {
  return std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0];
}
void put_little32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char((v >> (8 * i)) & 0xff);
}

bool letters(const unsigned char* t) {
  for (int i = 0; i < 4; ++i)
    if (!((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z'))) return false;
  return true;
}

// What the walks copy at most: the chunks looked at and the metadata bytes kept. A real file
// holds its metadata in a few chunks; a file that needs more is read as far as these allow.
constexpr std::size_t kMaxChunksWalked = 1u << 18;
constexpr std::uint64_t kMaxMetadataBytes = 32ull << 20;
// A JPEG's Exif segment (at most 64 KiB) comes first after the start marker, before the image.
constexpr std::uint64_t kJpegHeadBytes = 4ull << 20;

// A PNG of its signature, header and text or Exif chunks, up to the first chunk that is not
// one (a type of four letters) or the end: the image data is never read.
std::optional<std::string> png_metadata(int fd) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::uint64_t at = 8;
  for (std::size_t n = 0; n < kMaxChunksWalked; ++n) {
    unsigned char head[8];
    if (!read_at(fd, at, head, 8)) break;
    const std::uint32_t length = big32(head);
    if (length > 0x7fffffffu || !letters(head + 4)) break;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IEND") break;
    const bool wanted = type == "IHDR" || type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt";
    if (wanted) {
      if (out.size() + 12 + length > kMaxMetadataBytes) break;
      const std::size_t base = out.size();
      out.resize(base + 12 + length);
      if (!read_at(fd, at, out.data() + base, 12 + length)) {
        out.resize(base);
        break;
      }
    }
    at += 12 + std::uint64_t(length);
  }
  static const char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', 'B', '`', '\x82'};
  out.append(kEnd, 12);
  return out;
}

// A WebP of its RIFF header and every chunk but the image data's (kept whole when small, for
// the size a reader may look for in it).
std::optional<std::string> webp_metadata(int fd) {
  std::string out("RIFF\0\0\0\0WEBP", 12);
  std::uint64_t at = 12;
  for (std::size_t n = 0; n < kMaxChunksWalked; ++n) {
    unsigned char head[8];
    if (!read_at(fd, at, head, 8)) break;
    const std::uint32_t length = little32(head + 4);
    const std::uint64_t padded = std::uint64_t(length) + (length & 1);
    const std::string_view type(reinterpret_cast<const char*>(head), 4);
    bool printable = true;
    for (unsigned char c : type) printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable) break;
    const bool image = type == "VP8 " || type == "VP8L" || type == "ALPH" || type == "ANMF";
    if (!image || padded <= 65536) {
      if (out.size() + 8 + padded > kMaxMetadataBytes) break;
      const std::size_t base = out.size();
      out.resize(base + 8 + std::size_t(padded));
      if (!read_at(fd, at, out.data() + base, 8 + std::size_t(padded))) {
        out.resize(base);
        break;
      }
    }
    at += 8 + padded;
  }
  put_little32(out, 4, std::uint32_t(out.size() - 8));
  return out;
}

// A TIFF entry's value is copied up to this many bytes (a date is 20); a longer one is cut, its
// count with it.
constexpr std::uint64_t kMaxTiffValue = 64u << 10;

std::size_t tiff_type_size(unsigned type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;   // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                   // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;         // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

struct TiffOrder {
  bool little;
  std::uint32_t u16(const unsigned char* b) const { return little ? b[0] | b[1] << 8 : b[0] << 8 | b[1]; }
  std::uint32_t u32(const unsigned char* b) const { return little ? little32(b) : big32(b); }
  void put16(std::string& s, std::uint32_t v) const {
    const char lo = char(v & 0xff), hi = char((v >> 8) & 0xff);
    s += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  void put32(std::string& s, std::uint32_t v) const {
    put16(s, little ? v & 0xffff : v >> 16);
    put16(s, little ? v >> 16 : v & 0xffff);
  }
};

// The 12 bytes of the first entry of `tag` in the directory at `offset`, or none.
std::optional<std::array<unsigned char, 12>> tiff_entry(int fd, const TiffOrder& o, std::uint32_t offset, unsigned tag) {
  unsigned char count_bytes[2];
  if (offset == 0 || !read_at(fd, offset, count_bytes, 2)) return std::nullopt;
  const std::uint32_t count = o.u16(count_bytes);
  std::string entries(std::size_t(count) * 12, '\0');  // at most 786 KB: the count is 16 bits
  if (!read_at(fd, std::uint64_t(offset) + 2, entries.data(), entries.size())) return std::nullopt;
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto* e = reinterpret_cast<const unsigned char*>(entries.data()) + 12 * k;
    if (o.u16(e) != tag) continue;
    std::array<unsigned char, 12> out;
    std::memcpy(out.data(), e, 12);
    return out;
  }
  return std::nullopt;
}

// An entry as the small TIFF holds it: its tag, type and count (cut to kMaxTiffValue), and its
// value: the 4 bytes of the entry, or, when longer, the bytes read from where it points.
struct TiffValue {
  std::array<unsigned char, 12> entry;
  std::string value;  // empty: the value is inline
};

std::optional<TiffValue> read_tiff_value(int fd, const TiffOrder& o, const std::array<unsigned char, 12>& e) {
  const std::size_t unit = tiff_type_size(o.u16(e.data() + 2));
  if (unit == 0) return std::nullopt;
  std::uint64_t count = o.u32(e.data() + 4);
  if (count * unit > kMaxTiffValue) count = kMaxTiffValue / unit;
  TiffValue v{e, {}};
  std::string c;
  o.put32(c, std::uint32_t(count));
  std::memcpy(v.entry.data() + 4, c.data(), 4);
  const std::size_t size = std::size_t(count * unit);
  if (size > 4) {
    v.value.assign(size, '\0');
    if (!read_at(fd, o.u32(e.data() + 8), v.value.data(), size)) return std::nullopt;
  }
  return v;
}

// A small TIFF of the file's primary directory, holding its DateTime and the pointer to an Exif
// directory that holds the DateTimeOriginal, when the file has them; none when neither is found.
std::optional<std::string> tiff_metadata(int fd, const unsigned char* magic) {
  const TiffOrder o{magic[0] == 'I'};
  const std::uint32_t ifd0 = o.u32(magic + 4);
  std::optional<TiffValue> date, original;
  if (const auto e = tiff_entry(fd, o, ifd0, 0x0132)) date = read_tiff_value(fd, o, *e);
  const auto pointer = tiff_entry(fd, o, ifd0, 0x8769);
  if (pointer && tiff_type_size(o.u16(pointer->data() + 2)) == 4)
    if (const auto e = tiff_entry(fd, o, o.u32(pointer->data() + 8), 0x9003)) original = read_tiff_value(fd, o, *e);
  if (!date && !original) return std::nullopt;
  // The header, IFD0 (DateTime, then the Exif pointer), the Exif directory, then the values.
  const std::uint32_t n0 = (date ? 1 : 0) + (original ? 1 : 0);
  const std::uint32_t exif_at = 8 + 2 + 12 * n0 + 4;
  const std::uint32_t data_at = exif_at + (original ? 2 + 12 + 4 : 0);
  std::string out(reinterpret_cast<const char*>(magic), 4), data;
  o.put32(out, 8);
  o.put16(out, n0);
  const auto put_entry = [&](std::string& into, const TiffValue& v) {
    into.append(reinterpret_cast<const char*>(v.entry.data()), 8);
    if (v.value.empty()) {
      into.append(reinterpret_cast<const char*>(v.entry.data()) + 8, 4);
      return;
    }
    o.put32(into, data_at + std::uint32_t(data.size()));
    data += v.value;
    if (data.size() & 1) data.push_back('\0');  // values start on a word boundary
  };
  if (date) put_entry(out, *date);
  if (original) {
    o.put16(out, 0x8769);
    o.put16(out, 4);  // LONG
    o.put32(out, 1);
    o.put32(out, exif_at);
  }
  o.put32(out, 0);  // no next directory: the thumbnail's is never read
  if (original) {
    o.put16(out, 1);
    put_entry(out, *original);
    o.put32(out, 0);
  }
  return out + data;
}

std::optional<std::string> head_bytes(int fd, std::uint64_t cap) {
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    const ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(buf, std::size_t(got));
  }
  return out;
}

// What exiv2 reads of the file: a copy of its metadata (held in `storage`, which exiv2's memory
// reader does not copy); none for a file of another kind.
Exiv2::BasicIo::AutoPtr metadata_io(int fd, std::string& storage) {
  unsigned char magic[12] = {};
  if (!read_at(fd, 0, magic, sizeof magic)) return Exiv2::BasicIo::AutoPtr();
  std::optional<std::string> bytes;
  if (std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) bytes = png_metadata(fd);
  else if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0) bytes = webp_metadata(fd);
  else if (magic[0] == 0xff && magic[1] == 0xd8) bytes = head_bytes(fd, kJpegHeadBytes);
  else if (std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0) bytes = tiff_metadata(fd, magic);
  if (!bytes) return Exiv2::BasicIo::AutoPtr();
  storage = std::move(*bytes);
  return Exiv2::BasicIo::AutoPtr(
      new Exiv2::MemIo(reinterpret_cast<const Exiv2::byte*>(storage.data()), static_cast<long>(storage.size())));
}

}  // namespace

std::string format_exif_datetime(const ExifDateValue& v) {
  if (!v.is_text) return platform::utf8_lossy(v.text);
  const std::string& s = v.text;
  const auto colon_at = [](std::size_t i) { return i == 4 || i == 7 || i == 13 || i == 16; };
  if (s.size() >= 19) {
    bool date = true;
    for (std::size_t i = 0; i < 19 && date; ++i) {
      if (colon_at(i)) date = s[i] == ':';
      else if (i == 10) date = s[i] == ' ';
      else date = is_digit(s[i]);
    }
    if (date) {
      std::string out = s.substr(0, 19);
      out[4] = '-';
      out[7] = '-';
      return out;
    }
  }
  if (s.size() == 19) {
    bool all_blank = true, blank_with_colons = true;
    for (std::size_t i = 0; i < 19; ++i) {
      all_blank = all_blank && s[i] == ' ';
      blank_with_colons = blank_with_colons && s[i] == (colon_at(i) ? ':' : ' ');
    }
    if (all_blank || blank_with_colons) return "unknown";
  }
  return "\"" + platform::utf8_lossy(s) + "\"";
}

std::optional<std::string> read_exif_datetime_fd(int fd) {
  quiet_exiv2();
  try {
    std::string storage;  // outlives the reader that views it
    Exiv2::BasicIo::AutoPtr io = metadata_io(fd, storage);
    if (!io.get()) return std::nullopt;
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::move(io));
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return std::nullopt;
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Image.DateTime"})
      if (auto v = stored_value(exif, key)) return format_exif_datetime(*v);
  } catch (...) {
    // An unknown container, a damaged block, an unreadable file: the caller uses the file time.
  }
  return std::nullopt;
}

}  // namespace imageio
