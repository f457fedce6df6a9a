// The FITS file of a stacked image: 32-bit float data (the unit mean image, bottom row first)
// and, with a tangent-plane solution, the RA---TAN / DEC--TAN cards in degrees with FITS pixel
// numbering (from 1, rows upward).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/invocation.hpp"
#include "platform/expected.hpp"
#include "solve/records.hpp"

namespace lib {

// The whole file's bytes. Refused, with a text beginning "FITS : ", when `mean` does not hold
// width * height values, when `n_used` has more than seven digits (the COMMENT card would
// exceed 80 columns), or when a WCS value is not finite or does not fit its 20-column field.
hc::Expected<Bytes> build_stack_fits(std::span<const float> mean, std::size_t width, std::size_t height,
                                     std::uint32_t n_used, const std::optional<solve::WcsLite>& wcs);

}  // namespace lib
