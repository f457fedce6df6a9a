// The FITS file of a stacked image: its header cards built from the stack and the solve record,
// laid out with the image by the FITS writer (imageio).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/expected.hpp"
#include "solve/records.hpp"

namespace lib {

// 32-bit float data (the unit mean image, bottom row first) and, with a tangent-plane solution,
// the RA---TAN / DEC--TAN cards in degrees with FITS pixel numbering (from 1, rows upward).
// What the file says of the frames it combines, after the WCS cards: DATE-OBS (the clip's
// start, UTC to the millisecond) when known, NCOMBINE (n_used) and EXPTIME (n_used frames of
// frame_s seconds) when the frame time is known. A solution with a radial lens (k1 or k2) is
// written as RA---TAN-SIP / DEC--TAN-SIP with its A and B terms (solve::radial_sip). The
// COMMENT card is in English when `english` (the page's language), else in French.
struct StackFitsInfo {
  std::optional<double> start_unix_ms;
  double frame_s = 0;
  bool english = false;
};

// The whole file's bytes. Refused, with a text beginning "FITS : ", when `mean` does not hold
// width * height values, when `n_used` has more than seven digits (the COMMENT card would
// exceed 80 columns), or when a WCS value is not finite or does not fit its 20-column field.
hc::Expected<std::vector<std::uint8_t>> build_stack_fits(std::span<const float> mean, std::size_t width,
                                                         std::size_t height, std::uint32_t n_used,
                                                         const std::optional<solve::WcsLite>& wcs,
                                                         const StackFitsInfo& info = {});

}  // namespace lib
