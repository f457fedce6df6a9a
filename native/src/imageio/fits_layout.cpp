// The card layout of written FITS files: 80-column cards from their keyword, value and comment,
// values right-aligned in columns 11 to 30 and quoted strings from column 11, headers and data
// padded to 2880-byte blocks, data as big-endian 32-bit floats with the bottom row first.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {
// Width of the value field: 8 keyword columns and the 2 of "= " come first, so 20 more end in
// column 30.
constexpr std::size_t kValueColumns = 20;
}

hc::Expected<std::string> card_text(const FitsCard& c) {
  if (c.keyword.size() > 8) return hc::fail("FITS : mot-clé trop long (" + c.keyword + ")");
  std::string card(c.keyword);
  // Only pads, since longer keywords were refused above; without that check this would cut them
  // silently.
  card.resize(8, ' ');
  if (c.value.empty()) {
    if (!c.comment.empty()) card += " " + c.comment;
  } else {
    card += "= ";
    // A quoted string starts in column 11; any other value ends in column 30.
    if (c.value.front() != '\'') {
      // Must come before the subtraction below, which is unsigned and would wrap for a longer
      // value.
      if (c.value.size() > kValueColumns) return hc::fail("FITS : valeur de " + c.keyword + " trop longue pour une carte");
      card.append(kValueColumns - c.value.size(), ' ');
    }
    card += c.value;
    if (!c.comment.empty()) card += " / " + c.comment;
  }
  // Sizes count bytes, so an accented UTF-8 letter in a comment uses two of the 80. Without this
  // test the resize below would truncate the card.
  if (card.size() > kCardBytes) return hc::fail("FITS : carte de plus de 80 caractères (" + card.substr(0, 8) + ")");
  card.resize(kCardBytes, ' ');
  return card;
}

hc::Expected<std::string> fixed_point(double x, int decimals) {
  if (!std::isfinite(x)) return hc::fail("FITS : valeur non finie");
  // The largest double has 309 integer digits; with sign and point that leaves room for 89
  // decimals. Beyond the buffer, to_chars reports an error, returned as a refusal.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return hc::fail("FITS : valeur non représentable");
  return std::string(buf, r.ptr);
}

hc::Expected<std::string> exponent_form(double x) {
  if (!std::isfinite(x)) return hc::fail("FITS : valeur non finie");
  char buf[64];
  // to_chars writes "d.ddddddddddde-03": keep the mantissa, rewrite the exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 10);
  if (r.ec != std::errc()) return hc::fail("FITS : valeur non représentable");
  std::string s(buf, r.ptr);
  const std::size_t e = s.find('e');
  // Reading the exponent as an int drops the plus sign and leading zeros: 0.25 gives "e-01", then
  // -1, hence "E-1"; "e+00" gives "E0".
  const int exp = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e) + "E" + std::to_string(exp);
}

hc::Expected<std::string> fits_header(std::span<const FitsCard> cards) {
  const std::size_t header_cards = cards.size() + 1;
  // Rounds up to whole blocks: 35 cards and END fill 2880 bytes exactly, a 36th card makes it
  // 5760.
  const std::size_t header_bytes = (header_cards * kCardBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  std::string header;
  header.reserve(header_bytes);
  for (const FitsCard& c : cards) {
    auto text = card_text(c);
    if (!text) return hc::fail(text.error());
    header += *text;
  }
  header += "END";
  // Fills out the END card and the rest of its block in one step.
  header.resize(header_bytes, ' ');
  return header;
}

hc::Expected<std::vector<std::uint8_t>> write_f32_fits(std::span<const FitsCard> cards, std::span<const float> pixels,
                                                       std::size_t width, std::size_t height) {
  auto header = fits_header(cards);
  if (!header) return hc::fail(header.error());
  const std::size_t data_bytes = width * height * 4;
  const std::size_t data_padded = (data_bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  std::vector<std::uint8_t> out;
  out.reserve(header->size() + data_padded);
  out.insert(out.end(), header->begin(), header->end());
  // The test decrements r before the body, so rows run from height - 1 down to 0 and a zero height
  // writes none.
  for (std::size_t r = height; r-- > 0;) {
    const float* row = pixels.data() + r * width;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint32_t u;
      // Copies the bit pattern, so NaN samples pass through; the shifts then give big-endian order
      // on any host.
      std::memcpy(&u, &row[x], 4);
      out.push_back(static_cast<std::uint8_t>(u >> 24));
      out.push_back(static_cast<std::uint8_t>(u >> 16));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
      out.push_back(static_cast<std::uint8_t>(u));
    }
  }
  // Data is padded with zero bytes, not the header's spaces: 100 x 100 pixels take 40000 bytes,
  // padded to 40320.
  out.resize(header->size() + data_padded, 0);
  return out;
}

}  // namespace imageio
