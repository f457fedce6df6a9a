// imageio::build_stack_fits: the exported stack's header cards (7 without a WCS, 17 with one) and
// data. CD values are converted from radians to degrees per pixel, and the second column
// changes sign because FITS rows run upward.
#include "imageio/imageio.hpp"

#include <cstdint>
#include <string>
#include <vector>


namespace imageio {

namespace {

constexpr double kDegPerRad = 57.29577951308232;

// A valued card whose value text comes from `formatted`; either failure names the keyword.
hc::Expected<std::string> number_card(const char* keyword, const hc::Expected<std::string>& formatted) {
  if (!formatted) return hc::fail("FITS : valeur WCS " + std::string(keyword) + " non finie");
  return imageio::value_card(keyword, *formatted);
}

}  // namespace

hc::Expected<std::vector<std::uint8_t>> build_stack_fits(std::span<const float> mean, std::size_t width, std::size_t height,
                                     std::uint32_t n_used, const std::optional<solve::WcsLite>& wcs) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) || n != mean.size() || n > SIZE_MAX / 4)
    return hc::fail("FITS : dimensions d'image incohérentes");
  if (n_used > 9'999'999) return hc::fail("FITS : nombre de frames trop grand pour la carte COMMENT");

  std::vector<std::string> cards;
  std::string first_error;
  auto add_or_note = [&](hc::Expected<std::string> card) {
    if (card) cards.push_back(std::move(*card));
    else if (first_error.empty()) first_error = card.error();
  };

  add_or_note(imageio::text_card("SIMPLE  =                    T / Halvorn Corvada"));
  add_or_note(imageio::text_card("BITPIX  =                  -32"));
  add_or_note(imageio::text_card("NAXIS   =                    2"));
  add_or_note(imageio::value_card("NAXIS1", std::to_string(width)));
  add_or_note(imageio::value_card("NAXIS2", std::to_string(height)));
  add_or_note(imageio::text_card("COMMENT  Empilement de " + std::to_string(n_used) +
                              " frames alignees sur les etoiles (Halvorn Corvada)"));
  if (wcs) {
    const solve::WcsLite& w = *wcs;
    add_or_note(imageio::text_card("CTYPE1  = 'RA---TAN'"));
    add_or_note(imageio::text_card("CTYPE2  = 'DEC--TAN'"));
    add_or_note(number_card("CRVAL1", imageio::fixed_point(w.crval[0], 10)));
    add_or_note(number_card("CRVAL2", imageio::fixed_point(w.crval[1], 10)));
    add_or_note(number_card("CRPIX1", imageio::fixed_point(w.crpix[0] + 1.0, 4)));
    add_or_note(number_card("CRPIX2", imageio::fixed_point(static_cast<double>(height) - w.crpix[1], 4)));
    add_or_note(number_card("CD1_1", imageio::exponent_form(w.cd[0][0] * kDegPerRad)));
    add_or_note(number_card("CD1_2", imageio::exponent_form(w.cd[0][1] * -kDegPerRad)));
    add_or_note(number_card("CD2_1", imageio::exponent_form(w.cd[1][0] * kDegPerRad)));
    add_or_note(number_card("CD2_2", imageio::exponent_form(w.cd[1][1] * -kDegPerRad)));
  }
  if (!first_error.empty()) return hc::fail(first_error);
  return imageio::assemble_f32_image(cards, mean, width, height);
}

}  // namespace imageio
