// lib::build_stack_fits: the exported stack's header cards, laid out with its data by the FITS
// writer. CD values are converted from radians to degrees per pixel, and the second column
// changes sign because FITS rows run upward; a radial lens follows as SIP terms, then what the
// file combines.
#include "lib/stack_fits.hpp"

#include <date/date.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"

namespace lib {

namespace {

constexpr double kDegPerRad = 57.29577951308232;

// 'YYYY-MM-DDThh:mm:ss.sss' (UTC), or none for a time outside years 1 to 9999.
std::optional<std::string> fits_date(double unix_ms) {
  if (!std::isfinite(unix_ms) || unix_ms < -62135596800000.0 || unix_ms >= 253402300800000.0) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(std::llround(unix_ms));
  const date::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(ms)};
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

hc::Expected<std::vector<std::uint8_t>> build_stack_fits(std::span<const float> mean, std::size_t width,
                                                         std::size_t height, std::uint32_t n_used,
                                                         const std::optional<solve::WcsLite>& wcs,
                                                         const StackFitsInfo& info) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) || n != mean.size() || n > SIZE_MAX / 4)
    return hc::fail("FITS : dimensions d'image incohérentes");
  if (n_used > 9'999'999) return hc::fail("FITS : nombre de frames trop grand pour la carte COMMENT");

  // The cards stop at the first value that cannot be written as a number; the writer then
  // tells whether a card before it is refused, so the first fault in card order is the one told.
  std::vector<imageio::FitsCard> cards;
  std::string unwritable;
  auto add = [&](std::string keyword, std::string value, std::string comment = {}) {
    if (unwritable.empty()) cards.push_back({std::move(keyword), std::move(value), std::move(comment)});
  };
  auto add_number = [&](const std::string& keyword, const hc::Expected<std::string>& formatted) {
    if (!unwritable.empty()) return;
    if (!formatted) unwritable = "FITS : valeur WCS " + keyword + " non finie";
    else cards.push_back({keyword, *formatted, {}});
  };

  add("SIMPLE", "T", "Halvorn Corvada");
  add("BITPIX", "-32");
  add("NAXIS", "2");
  add("NAXIS1", std::to_string(width));
  add("NAXIS2", std::to_string(height));
  add("COMMENT", {}, info.english
                         ? "Stack of " + std::to_string(n_used) + " frames aligned on the stars (Halvorn Corvada)"
                         : "Empilement de " + std::to_string(n_used) + " frames alignees sur les etoiles (Halvorn Corvada)");
  if (wcs) {
    const solve::WcsLite& w = *wcs;
    const auto sip = solve::radial_sip(w, width, height);
    add("CTYPE1", sip ? "'RA---TAN-SIP'" : "'RA---TAN'");
    add("CTYPE2", sip ? "'DEC--TAN-SIP'" : "'DEC--TAN'");
    add_number("CRVAL1", imageio::fixed_point(w.crval[0], 10));
    add_number("CRVAL2", imageio::fixed_point(w.crval[1], 10));
    add_number("CRPIX1", imageio::fixed_point(w.crpix[0] + 1.0, 4));
    add_number("CRPIX2", imageio::fixed_point(static_cast<double>(height) - w.crpix[1], 4));
    const double k = sip ? sip->cd_scale : 1.0;
    add_number("CD1_1", imageio::exponent_form(w.cd[0][0] * k * kDegPerRad));
    add_number("CD1_2", imageio::exponent_form(w.cd[0][1] * k * -kDegPerRad));
    add_number("CD2_1", imageio::exponent_form(w.cd[1][0] * k * kDegPerRad));
    add_number("CD2_2", imageio::exponent_form(w.cd[1][1] * k * -kDegPerRad));
    if (sip) {
      add("A_ORDER", std::to_string(sip->order));
      for (const auto& t : sip->a)
        add_number("A_" + std::to_string(t.p) + "_" + std::to_string(t.q), imageio::exponent_form(t.coef));
      add("B_ORDER", std::to_string(sip->order));
      // FITS y runs upward: v = -dy, and the radial terms keep their form.
      for (const auto& t : sip->b)
        add_number("B_" + std::to_string(t.p) + "_" + std::to_string(t.q), imageio::exponent_form(t.coef));
    }
  }
  if (info.start_unix_ms) {
    if (auto d = fits_date(*info.start_unix_ms)) add("DATE-OBS", *d);
  }
  add("NCOMBINE", std::to_string(n_used));
  if (std::isfinite(info.frame_s) && info.frame_s > 0)
    add_number("EXPTIME", imageio::fixed_point(info.frame_s * n_used, 4));
  if (!unwritable.empty()) {
    if (auto header = imageio::fits_header(cards); !header) return hc::fail(header.error());
    return hc::fail(unwritable);
  }
  return imageio::write_f32_fits(cards, mean, width, height);
}

}  // namespace lib
