// libFuzzer target for the FITS reader: any bytes must give an image or an error text, never a
// crash, and an image must hold width * height values within 0..1 or blank (NaN).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imageio/imageio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = imageio::parse_fits(std::span<const std::uint8_t>(data, size));
  if (!r) {
    if (r.error().rfind("FITS : ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (r->pixels.size() != r->width * r->height) __builtin_trap();
  for (float p : r->pixels)
    if (!(p >= 0.0f && p <= 1.0f) && !std::isnan(p)) __builtin_trap();
  return 0;
}
