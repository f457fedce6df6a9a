// The card layout of written FITS files: 80-column cards, values right-aligned in columns
// 11 to 30, headers and data padded to 2880-byte blocks, data as big-endian 32-bit floats with
// the bottom row of the image first.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {
constexpr std::size_t kValueColumns = 20;
}

hc::Expected<std::string> text_card(std::string_view text) {
  if (text.size() > kCardBytes) return hc::fail("FITS : carte de plus de 80 caractères (" + std::string(text.substr(0, 8)) + ")");
  std::string card(text);
  card.resize(kCardBytes, ' ');
  return card;
}

hc::Expected<std::string> value_card(std::string_view keyword, std::string_view value) {
  if (keyword.size() > 8) return hc::fail("FITS : mot-clé trop long (" + std::string(keyword) + ")");
  if (value.size() > kValueColumns)
    return hc::fail("FITS : valeur de " + std::string(keyword) + " trop longue pour une carte");
  std::string card(keyword);
  card.resize(8, ' ');
  card += "= ";
  card.append(kValueColumns - value.size(), ' ');
  card += value;
  card.resize(kCardBytes, ' ');
  return card;
}

hc::Expected<std::string> fixed_point(double x, int decimals) {
  if (!std::isfinite(x)) return hc::fail("FITS : valeur non finie");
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
  const int exp = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e) + "E" + std::to_string(exp);
}

std::vector<std::uint8_t> assemble_f32_image(std::span<const std::string> cards, std::span<const float> pixels,
                                             std::size_t width, std::size_t height) {
  const std::size_t header_cards = cards.size() + 1;
  const std::size_t header_bytes = (header_cards * kCardBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  const std::size_t data_bytes = width * height * 4;
  const std::size_t data_padded = (data_bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  std::vector<std::uint8_t> out;
  out.reserve(header_bytes + data_padded);
  for (const std::string& c : cards) out.insert(out.end(), c.begin(), c.end());
  static constexpr char kEnd[] = "END";
  out.insert(out.end(), kEnd, kEnd + 3);
  out.resize(header_bytes, ' ');
  for (std::size_t r = height; r-- > 0;) {
    const float* row = pixels.data() + r * width;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint32_t u;
      std::memcpy(&u, &row[x], 4);
      out.push_back(static_cast<std::uint8_t>(u >> 24));
      out.push_back(static_cast<std::uint8_t>(u >> 16));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
      out.push_back(static_cast<std::uint8_t>(u));
    }
  }
  out.resize(header_bytes + data_padded, 0);
  return out;
}

}  // namespace imageio
