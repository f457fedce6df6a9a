// Parsing of the built-in star catalogue and its once-only, process-wide build.
#include "astro/catalogue.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "astro/astro.hpp"
#include "platform/embedded.hpp"

namespace star_data {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace star_data

namespace astro {

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters; p must have 4 readable bytes.
std::uint32_t le_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

float le_f32(const std::uint8_t* p) {
  // The bits are copied rather than cast through a pointer, which would break the aliasing rules.
  const std::uint32_t u = le_u32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// UTF-8 decoding that replaces each invalid sequence (maximal subpart) with U+FFFD.
std::string utf8_lossy(const std::uint8_t* p, std::size_t n) {
  static const char kRepl[] = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The bounds apply to the second byte only: E0 and F0 raise lo to refuse overlong forms, ED
    // lowers hi to refuse surrogates, F4 lowers it to stop at U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    // Stray continuation bytes and the leads C0, C1 and F5 to FF match no case and are replaced
    // one at a time.
    if (len == 0) {
      out += kRepl;
      ++i;
      continue;
    }
    // k counts the bytes accepted so far. For E2 82 41 it stops at 2: one U+FFFD is written, i
    // advances by 2, and 41 is then decoded as "A".
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const std::uint8_t c = p[i + k];
      const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) out.append(reinterpret_cast<const char*>(p + i), len);
    else out += kRepl;
    i += k;
  }
  return out;
}

}  // namespace

hc::Expected<StarCatalogue> parse_star_catalogue(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "HCA1", 4) != 0) return hc::fail("magic HCA1 absent");
  const std::uint64_t n = le_u32(bytes.data() + 4);
  const std::uint64_t m = le_u32(bytes.data() + 8);
  // A 12-byte header, 12 bytes per star, 24 per name: n = 2 and m = 1 give 60. The counts are
  // widened to 64 bits so that the sum cannot wrap. The exact match bounds every read below and
  // both reservations.
  const std::uint64_t expected = 24 * m + 12 * n + 12;
  if (bytes.size() != expected)
    return hc::fail("taille " + std::to_string(bytes.size()) + " != attendue " + std::to_string(expected));
  StarCatalogue cat;
  cat.stars.reserve(n);
  cat.names.reserve(m);
  const std::uint8_t* p = bytes.data() + 12;
  for (std::uint64_t i = 0; i < n; ++i, p += 12) {
    CatalogueStar s;
    s.ra_deg = double(le_f32(p));
    s.dec_deg = double(le_f32(p + 4));
    s.mag = le_f32(p + 8);
    const double ra = s.ra_deg * kDeg, dec = s.dec_deg * kDeg;
    s.x = std::cos(dec) * std::cos(ra);
    s.y = std::cos(dec) * std::sin(ra);
    s.z = std::sin(dec);
    cat.stars.push_back(s);
  }
  for (std::uint64_t i = 0; i < m; ++i, p += 24) {
    const std::uint32_t index = le_u32(p);
    const std::uint8_t* raw = p + 4;
    // A name filling all 20 bytes has no terminator, so the length is capped.
    std::size_t len = 0;
    while (len < 20 && raw[len] != 0) ++len;
    std::string name = utf8_lossy(raw, len);
    if (index >= n) return hc::fail("nom '" + name + "' : index " + std::to_string(index) + " hors catalogue");
    cat.names.push_back(StarName{index, std::move(name)});
  }
  return cat;
}

std::span<const std::uint8_t> builtin_star_catalogue_bytes() {
  const platform::EmbeddedFile* f =
      platform::find_embedded({star_data::files(), star_data::file_count()}, "/stars_v1.bin");
  // The empty span fails the parser's size check, so a missing file surfaces as a parse error.
  if (!f) return {};
  return {f->data, f->size};
}

StarCatalogue star_catalogue_init() {
  auto r = parse_star_catalogue(builtin_star_catalogue_bytes());
  if (!r) throw std::logic_error("catalogue stars_v1.bin invalide: \"" + r.error() + "\"");
  return std::move(*r);
}

const StarCatalogue& star_catalogue() {
  // The outcome, success or failure, is recorded once; std::call_once alone would retry a
  // throwing initialiser on the next access.
  static std::once_flag once;
  static std::optional<StarCatalogue> built;
  static std::string failure;
  std::call_once(once, [] {
    try {
      built.emplace(star_catalogue_init());
    } catch (const std::exception& e) {
      // Caught inside the lambda so that call_once sees a normal return and marks the flag done;
      // built stays empty, which is how failure is recognised below.
      failure = e.what();
    }
  });
  if (!built) throw std::logic_error(failure);
  return *built;
}

// Linear scan; the pointer refers into cat and lasts only while its names are unchanged.
const std::string* star_name(const StarCatalogue& cat, std::uint32_t index) {
  for (const auto& n : cat.names)
    if (n.index == index) return &n.name;
  return nullptr;
}

}  // namespace astro
