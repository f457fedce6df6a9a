// The lossy UTF-8 conversion and white-space trimming of element-set text.
#include <cstdint>

#include "tle/tle.hpp"

namespace tle {

namespace {

// Length of the valid sequence at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  // These bounds apply to the second byte alone; later bytes get the full 0x80 to 0xBF. Narrowing
  // them after E0, ED, F0 and F4 refuses overlong forms, surrogates and code points above
  // U+10FFFF: E0 80 80 fails because 0x80 is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC) n = 3;
  else if (b == 0xED) n = 3, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF) n = 3;
  else if (b == 0xF0) n = 4, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else if (b == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// `n` must be the non-zero length from sequence_length, as nothing is checked again. E2 80 83
// gives 0x02, then 0x80, then 0x2003, which is_space accepts.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing one byte lets a good character after a bad lead survive: E2 41 becomes U+FFFD
      // and "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = sequence_length(s, start);
    if (n == 0 || !is_space(decode(s, start, n))) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && continuation(static_cast<unsigned char>(s[b]))) --b;
    const std::size_t n = sequence_length(s, b);
    // The character must end exactly at `end`, so stray continuation bytes stop the trimming.
    // Since end - b is at least 1, a length of 0 never reaches decode.
    if (n != end - b || !is_space(decode(s, b, n))) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace tle
