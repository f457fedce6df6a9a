// imageio::build_stack_fits: the exported stack's header cards and data. CD values are
// converted from radians to degrees per pixel, and the second column changes sign because FITS
// rows run upward; a radial lens follows as SIP terms, then what the file combines.
#include "imageio/imageio.hpp"

#include <date/date.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>


namespace imageio {

namespace {

constexpr double kDegPerRad = 57.29577951308232;

// A valued card whose value text comes from `formatted`; either failure names the keyword.
hc::Expected<std::string> number_card(const char* keyword, const hc::Expected<std::string>& formatted) {
  // The formatter's own error text is dropped here; the caller learns only which keyword had no
  // usable value.
  if (!formatted) return hc::fail("FITS : valeur WCS " + std::string(keyword) + " non finie");
  return imageio::value_card(keyword, *formatted);
}

// 'YYYY-MM-DDThh:mm:ss.sss' (UTC), or none for a time outside years 1 to 9999.
std::optional<std::string> fits_date(double unix_ms) {
  // The finite test has to come first: NaN makes both range comparisons false and would otherwise
  // reach llround, which has no defined result for it.
  if (!std::isfinite(unix_ms) || unix_ms < -62135596800000.0 || unix_ms >= 253402300800000.0) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(std::llround(unix_ms));
  const date::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(ms)};
  // floor rounds toward earlier days, so times before 1970 keep a positive time of day: -1 ms
  // falls on 1969-12-31 with 23:59:59.999 left over, where truncation would give 1970-01-01 and a
  // negative remainder.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::milliseconds> tod{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "'%04d-%02u-%02uT%02d:%02d:%02d.%03d'", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                int(tod.seconds().count()), int(tod.subseconds().count()));
  return std::string(buf);
}

}  // namespace

hc::Expected<std::vector<std::uint8_t>> build_stack_fits(std::span<const float> mean, std::size_t width, std::size_t height,
                                     std::uint32_t n_used, const std::optional<solve::WcsLite>& wcs,
                                                         const StackFitsInfo& info) {
  std::size_t n = 0;
  // The pixel count must match the data exactly. The last test keeps the size in bytes, four per
  // float, within size_t.
  if (__builtin_mul_overflow(width, height, &n) || n != mean.size() || n > SIZE_MAX / 4)
    return hc::fail("FITS : dimensions d'image incohérentes");
  // Seven digits are the limit because the fixed COMMENT text below takes 73 characters, and 73 +
  // 7 fills the 80 columns of a FITS card exactly.
  if (n_used > 9'999'999) return hc::fail("FITS : nombre de frames trop grand pour la carte COMMENT");

  std::vector<std::string> cards;
  std::string first_error;
  // Cards are kept in call order. After a failure the remaining cards are still tried, but only
  // the first error is remembered, and it is checked once before the file is assembled.
  auto add_or_note = [&](hc::Expected<std::string> card) {
    if (card) cards.push_back(std::move(*card));
    else if (first_error.empty()) first_error = card.error();
  };

  // FITS requires SIMPLE, BITPIX, NAXIS, NAXIS1 and NAXIS2 in this order at the start. The padding
  // puts T, -32 and 2 at column 30, where fixed-format values end.
  add_or_note(imageio::text_card("SIMPLE  =                    T / Halvorn Corvada"));
  add_or_note(imageio::text_card("BITPIX  =                  -32"));
  add_or_note(imageio::text_card("NAXIS   =                    2"));
  add_or_note(imageio::value_card("NAXIS1", std::to_string(width)));
  add_or_note(imageio::value_card("NAXIS2", std::to_string(height)));
  add_or_note(imageio::text_card("COMMENT  Empilement de " + std::to_string(n_used) +
                              " frames alignees sur les etoiles (Halvorn Corvada)"));
  if (wcs) {
    const solve::WcsLite& w = *wcs;
    // This one result decides the CTYPE suffix, the CD scale and whether A and B terms are
    // written. The three must agree, or a reader would apply the wrong distortion.
    const auto sip = radial_sip(w, width, height);
    add_or_note(imageio::text_card(sip ? "CTYPE1  = 'RA---TAN-SIP'" : "CTYPE1  = 'RA---TAN'"));
    add_or_note(imageio::text_card(sip ? "CTYPE2  = 'DEC--TAN-SIP'" : "CTYPE2  = 'DEC--TAN'"));
    add_or_note(number_card("CRVAL1", imageio::fixed_point(w.crval[0], 10)));
    add_or_note(number_card("CRVAL2", imageio::fixed_point(w.crval[1], 10)));
    // FITS counts pixels from 1, hence the added 1.0 on the zero-based column.
    add_or_note(number_card("CRPIX1", imageio::fixed_point(w.crpix[0] + 1.0, 4)));
    // Flipping a zero-based row gives height - 1 - y, and counting from 1 adds one back, leaving
    // height - y. With height 1000, row 0 becomes 1000 and row 999 becomes 1.
    add_or_note(number_card("CRPIX2", imageio::fixed_point(static_cast<double>(height) - w.crpix[1], 4)));
    // The SIP fit brings its own linear scale, applied to all four CD terms; without SIP the
    // factor 1.0 leaves them as solved.
    const double k = sip ? sip->cd_scale : 1.0;
    add_or_note(number_card("CD1_1", imageio::exponent_form(w.cd[0][0] * k * kDegPerRad)));
    // With the row offset reversed, this term must change sign to give the same sky offset: 1e-5
    // rad per pixel is written as about -5.7296e-4 degrees.
    add_or_note(number_card("CD1_2", imageio::exponent_form(w.cd[0][1] * k * -kDegPerRad)));
    add_or_note(number_card("CD2_1", imageio::exponent_form(w.cd[1][0] * k * kDegPerRad)));
    add_or_note(number_card("CD2_2", imageio::exponent_form(w.cd[1][1] * k * -kDegPerRad)));
    if (sip) {
      add_or_note(imageio::value_card("A_ORDER", std::to_string(sip->order)));
      for (const auto& t : sip->a) {
        // The two exponents form the keyword, so p = 2 and q = 1 gives A_2_1.
        const std::string key = "A_" + std::to_string(t.p) + "_" + std::to_string(t.q);
        add_or_note(number_card(key.c_str(), imageio::exponent_form(t.coef)));
      }
      add_or_note(imageio::value_card("B_ORDER", std::to_string(sip->order)));
      // FITS y runs upward: v = -dy, and the radial terms keep their form.
      for (const auto& t : sip->b) {
        const std::string key = "B_" + std::to_string(t.p) + "_" + std::to_string(t.q);
        add_or_note(number_card(key.c_str(), imageio::exponent_form(t.coef)));
      }
    }
  }
  // A start time that fits_date cannot express just leaves the card out; it does not fail the
  // export as a bad WCS value does.
  if (info.start_unix_ms) {
    // A string value starts in column 11, left-aligned.
    if (auto d = fits_date(*info.start_unix_ms)) add_or_note(imageio::text_card("DATE-OBS= " + *d));
  }
  add_or_note(imageio::value_card("NCOMBINE", std::to_string(n_used)));
  // The card holds the total over the stacked frames: 120 frames of 2.5 s give 300.0000. A NaN,
  // infinite, zero or negative frame time writes no card.
  if (std::isfinite(info.frame_s) && info.frame_s > 0)
    add_or_note(number_card("EXPTIME", imageio::fixed_point(info.frame_s * n_used, 4)));
  // A single failed card stops the export here, before the pixel data is assembled.
  if (!first_error.empty()) return hc::fail(first_error);
  return imageio::assemble_f32_image(cards, mean, width, height);
}

}  // namespace imageio
