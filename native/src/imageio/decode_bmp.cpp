// BMP through stb_image (header-only, compiled here alone), after the header's own account of
// its pixel data is checked.
#include "imageio/decode_shared.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace imageio {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The header's own account of the pixel data: uncompressed rows must all be in the file (the
// BMP reader would fill missing rows with zeros), a run-length stream must at least be able
// to hold the declared pixels (255 per two bytes). A negative height is a top-down image.
hc::Expected<void> check_bmp_data(std::span<const std::uint8_t> bytes, std::uint64_t& w, std::uint64_t& h) {
  if (bytes.size() < 30 || bytes[0] != 'B' || bytes[1] != 'M') return hc::fail("bmp: not a BMP file");
  const std::uint64_t offset = le32(bytes.data() + 10);
  const std::uint32_t header = le32(bytes.data() + 14);
  std::int64_t sw, sh;
  std::uint32_t bpp, compression = 0;
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    sw = bytes[18] | bytes[19] << 8;
    sh = bytes[20] | bytes[21] << 8;
    bpp = bytes[24] | bytes[25] << 8;
  } else {
    if (bytes.size() < 34) return hc::fail("bmp: header cut short");
    sw = static_cast<std::int32_t>(le32(bytes.data() + 18));
    sh = static_cast<std::int32_t>(le32(bytes.data() + 22));
    bpp = bytes[28] | bytes[29] << 8;
    compression = le32(bytes.data() + 30);
  }
  if (sw <= 0 || sh == 0) return hc::fail("bmp: image has no pixels");
  w = static_cast<std::uint64_t>(sw);
  h = static_cast<std::uint64_t>(sh < 0 ? -sh : sh);
  if (auto ok = check_size(w, h); !ok) return ok;
  const std::uint64_t have = bytes.size() > offset ? bytes.size() - offset : 0;
  if (compression == 1 || compression == 2) {  // RLE8, RLE4
    if (have * 255 / 2 < w * h / (compression == 2 ? 2 : 1)) return claims_too_much(w, h, bytes.size());
    return {};
  }
  if (compression != 0 && compression != 3 && compression != 6) return {};  // left to the reader
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  const std::uint64_t need = stride * h;
  if (have < need) {
    return hc::fail("bmp: pixel data shorter than the header declares (" + std::to_string(have) + " of " +
                    std::to_string(need) + " bytes)");
  }
  return {};
}

}  // namespace

hc::Expected<LumaImage> decode_bmp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return hc::fail("bmp: file too large");
  std::uint64_t dw = 0, dh = 0;
  if (auto ok = check_bmp_data(bytes, dw, dh); !ok) return hc::fail(ok.error());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 0),
                                                          stbi_image_free);
  if (!px) return hc::fail(std::string("bmp: ") + stbi_failure_reason());
  if (static_cast<std::uint64_t>(w) != dw || static_cast<std::uint64_t>(h) != dh) return hc::fail("bmp: inconsistent size");
  LumaImage img = blank(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  integer_luma(px.get(), static_cast<std::size_t>(comp), comp >= 3, img.pixels.size(), img.pixels.data());
  return img;
}

}  // namespace imageio
