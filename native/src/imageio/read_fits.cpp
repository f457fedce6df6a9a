// imageio::read_fits: header cards, the first image plane of BITPIX 8/16/32/-32/-64 (big-endian),
// BSCALE/BZERO applied in double, rows flipped to top-first, then a linear stretch of the
// finite range onto 0..1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "imageio/imageio.hpp"
#include "platform/user_file.hpp"

namespace imageio {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// Decodes UTF-8 into code points; nullopt when the bytes are not valid UTF-8 (overlongs,
// surrogates and values above U+10FFFF included).
std::optional<std::u32string> decode_utf8(const std::uint8_t* p, std::size_t n) {
  std::u32string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp, min;
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Unicode White_Space, as text trimming understands it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim_end(std::u32string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

// The value as ASCII text; any other character makes it unparsable (empty text never parses).
std::string ascii(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c > 0x7F) return {};
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Strict integers: optional "+" (or "-" for signed types), then decimal digits only, in range.
template <class I>
std::optional<I> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || (std::is_signed_v<I> && s.front() == '-'))) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Parse the magnitude with its sign so the most negative value stays in range.
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  I v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Decimal and exponent notation (e or E), optional sign, inf and nan words; no Fortran D
// exponent, no hexadecimal. Locale-independent.
std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::size_t bytes_per_pixel(std::int32_t bitpix) {
  switch (bitpix) {
    case 8: return 1;
    case 16: return 2;
    case 32:
    case -32: return 4;
    case -64: return 8;
    default: return 0;
  }
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

double sample(const std::uint8_t* p, std::int32_t bitpix) {
  switch (bitpix) {
    case 8: return p[0];
    case 16: return static_cast<std::int16_t>(be16(p));
    case 32: return static_cast<std::int32_t>(be32(p));
    case -32: {
      const std::uint32_t u = be32(p);
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    default: {
      const std::uint64_t u = be64(p);
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
  }
}

struct Header {
  std::int32_t bitpix = 8;
  std::int32_t naxis = 0;
  std::uint64_t naxis1 = 0;
  std::uint64_t naxis2 = 0;
  double bscale = 1.0;
  double bzero = 0.0;
  std::size_t end_block = 0;  // index of the block holding the END card
};

// Scans the whole blocks for the END card, applying the keyword cards met before it.
hc::Expected<Header> read_header(std::span<const std::uint8_t> file) {
  Header h;
  const std::size_t blocks = file.size() / kBlockBytes;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t c = 0; c < kBlockBytes / kCardBytes; ++c) {
      const std::uint8_t* card = file.data() + b * kBlockBytes + c * kCardBytes;
      auto decoded = decode_utf8(card, kCardBytes);
      const std::u32string text = decoded ? *decoded : std::u32string();
      const std::u32string_view s = trim_end(text);
      if (s.size() < 3) continue;
      if (s.substr(0, 3) == U"END" && (s.size() == 3 || is_space(s[3]))) {
        h.end_block = b;
        return h;
      }
      if (s.size() <= 9 || s[8] != U'=') continue;
      const std::string key = ascii(trim(s.substr(0, 8)));
      std::u32string_view v = trim(s.substr(9));
      if (!v.empty() && v.front() == U'\'') {
        while (!v.empty() && v.front() == U'\'') v.remove_prefix(1);
        while (!v.empty() && v.back() == U'\'') v.remove_suffix(1);
        v = trim(v);
      } else {
        v = trim(v.substr(0, v.find(U'/')));
      }
      const std::string value = ascii(v);
      if (key == "BITPIX") {
        auto r = parse_int<std::int32_t>(value);
        if (!r) return hc::fail("FITS : BITPIX invalide");
        h.bitpix = *r;
      } else if (key == "NAXIS") {
        auto r = parse_int<std::int32_t>(value);
        if (!r) return hc::fail("FITS : NAXIS invalide");
        h.naxis = *r;
      } else if (key == "NAXIS1") {
        auto r = parse_int<std::uint64_t>(value);
        if (!r) return hc::fail("FITS : NAXIS1 invalide");
        h.naxis1 = *r;
      } else if (key == "NAXIS2") {
        auto r = parse_int<std::uint64_t>(value);
        if (!r) return hc::fail("FITS : NAXIS2 invalide");
        h.naxis2 = *r;
      } else if (key == "BSCALE") {
        h.bscale = parse_float(value).value_or(1.0);
        // A scale or offset that is not finite would turn every sample into a blank.
        if (!std::isfinite(h.bscale)) return hc::fail("FITS : BSCALE invalide");
      } else if (key == "BZERO") {
        h.bzero = parse_float(value).value_or(0.0);
        if (!std::isfinite(h.bzero)) return hc::fail("FITS : BZERO invalide");
      }
    }
  }
  return hc::fail("FITS : pas de carte END");
}

// Linear stretch of the finite range onto 0..1, in single precision. Blank samples (NaN) stay
// blank: the detection pipeline leaves them out of its statistics and of detection, and the
// previews show them black. Answers how many samples were finite.
std::size_t normalise(std::vector<float>& px) {
  float lo = std::numeric_limits<float>::max();
  float hi = -std::numeric_limits<float>::max();
  std::size_t finite = 0;
  for (float p : px) {
    if (!std::isfinite(p)) continue;
    ++finite;
    if (p < lo) lo = p;
    if (p > hi) hi = p;
  }
  const float range = hi - lo;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(range >= 1e-12f)) {
    for (float& p : px) p = std::isnan(p) ? p : 0.0f;
    return finite;
  }
  if (std::isfinite(range)) {
    const float inv = 1.0f / range;
    for (float& p : px) p = std::isnan(p) ? p : std::clamp((p - lo) * inv, 0.0f, 1.0f);
  } else {
    // A range beyond the float maximum: stretch in double so finite samples do not collapse.
    const double dlo = lo, drange = static_cast<double>(hi) - dlo;
    for (float& p : px) p = std::isnan(p) ? p : static_cast<float>(std::clamp((p - dlo) / drange, 0.0, 1.0));
  }
  return finite;
}

}  // namespace

hc::Expected<FitsImage> parse_fits(std::span<const std::uint8_t> file) {
  if (file.size() < kBlockBytes) return hc::fail("FITS : fichier trop court");
  auto header = read_header(file);
  if (!header) return hc::fail(header.error());
  const Header& h = *header;
  if (h.naxis < 2 || h.naxis1 == 0 || h.naxis2 == 0) return hc::fail("FITS : image 2D requise (NAXIS1/NAXIS2)");
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(h.naxis1, h.naxis2, &n) || n > kMaxFitsPixels) return hc::fail("FITS : image trop grande");
  const std::size_t bpp = bytes_per_pixel(h.bitpix);
  if (bpp == 0) return hc::fail("FITS : BITPIX " + std::to_string(h.bitpix) + " non supporté");
  // n is at most 80e6 and bpp at most 8, and the start lies inside the file: no overflow.
  const std::uint64_t start = (static_cast<std::uint64_t>(h.end_block) + 1) * kBlockBytes;
  if (start + n * bpp > file.size()) return hc::fail("FITS : données tronquées");

  const std::size_t w = static_cast<std::size_t>(h.naxis1), ht = static_cast<std::size_t>(h.naxis2);
  FitsImage img;
  img.width = w;
  img.height = ht;
  img.bitpix = h.bitpix;
  img.pixels.resize(static_cast<std::size_t>(n));
  const std::uint8_t* data = file.data() + start;
  for (std::size_t fr = 0; fr < ht; ++fr) {
    // File row fr (the first is the bottom of the picture) becomes row ht - 1 - fr.
    float* out = img.pixels.data() + (ht - 1 - fr) * w;
    const std::uint8_t* in = data + fr * w * bpp;
    for (std::size_t x = 0; x < w; ++x)
      out[x] = static_cast<float>(sample(in + x * bpp, h.bitpix) * h.bscale + h.bzero);
  }
  img.finite = normalise(img.pixels);
  return img;
}

namespace {

// Header blocks read at most while looking for END: 28.8 MB of cards, far beyond any real header.
constexpr std::size_t kMaxHeaderBlocks = 10000;

// Whether the block holds the END card, by read_header's rule for it.
bool block_has_end(const std::uint8_t* block) {
  for (std::size_t c = 0; c < kBlockBytes / kCardBytes; ++c) {
    auto decoded = decode_utf8(block + c * kCardBytes, kCardBytes);
    if (!decoded) continue;
    const std::u32string_view s = trim_end(*decoded);
    if (s.size() >= 3 && s.substr(0, 3) == U"END" && (s.size() == 3 || is_space(s[3]))) return true;
  }
  return false;
}

}  // namespace

hc::Expected<FitsImage> read_fits(const std::string& path) {
  auto opened = platform::open_path(path, platform::OpenKind::RegularFile);
  if (opened.wrong_type) return hc::fail("FITS : lecture : un fichier est attendu");
  if (!opened.ok()) return hc::fail("FITS : lecture : " + system_text(opened.err));
  return read_fits_fd(opened.fd.get());
}

// The header blocks up to END, then exactly the primary data they declare: trailing extensions
// and anything past the data are never read, and a hostile header cannot make the reader pull
// in more than the pixel cap allows.
hc::Expected<FitsImage> read_fits_fd(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint64_t offset = 0;
  bool ended = false;
  for (std::size_t b = 0; b < kMaxHeaderBlocks && !ended; ++b) {
    bytes.resize(static_cast<std::size_t>(offset) + kBlockBytes);
    const long long got = platform::pread_full(fd, bytes.data() + offset, kBlockBytes, offset);
    if (got < 0) return hc::fail("FITS : " + system_text(errno));
    if (static_cast<std::size_t>(got) < kBlockBytes) {
      bytes.resize(static_cast<std::size_t>(offset) + static_cast<std::size_t>(got));
      return parse_fits(bytes);  // a partial block: the parser says what is missing
    }
    ended = block_has_end(bytes.data() + offset);
    offset += kBlockBytes;
  }
  if (!ended) return hc::fail("FITS : pas de carte END");
  auto header = read_header(bytes);
  if (!header) return hc::fail(header.error());
  const Header& h = *header;
  std::uint64_t n = 0;
  const std::size_t bpp = bytes_per_pixel(h.bitpix);
  if (h.naxis < 2 || h.naxis1 == 0 || h.naxis2 == 0 || __builtin_mul_overflow(h.naxis1, h.naxis2, &n) ||
      n > kMaxFitsPixels || bpp == 0)
    return parse_fits(bytes);  // refused from the header alone, with the parser's own text
  std::uint64_t need = (static_cast<std::uint64_t>(h.end_block) + 1) * kBlockBytes + n * bpp;
  // A file shorter than its header says is refused by the parser; no buffer beyond the file.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) need = std::min<std::uint64_t>(need, static_cast<std::uint64_t>(st.st_size));
  if (need > offset) {
    try {
      bytes.resize(static_cast<std::size_t>(need));
    } catch (const std::bad_alloc&) {
      return hc::fail("FITS : " + system_text(ENOMEM));
    }
    const long long got = platform::pread_full(fd, bytes.data() + offset, static_cast<std::size_t>(need - offset), offset);
    if (got < 0) return hc::fail("FITS : " + system_text(errno));
    bytes.resize(static_cast<std::size_t>(offset) + static_cast<std::size_t>(got));
  }
  return parse_fits(bytes);
}

}  // namespace imageio
