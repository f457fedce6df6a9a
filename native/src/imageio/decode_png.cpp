// PNG through libspng: grey, grey+alpha, RGB and RGBA of 8 or 16 bits as stored, lower grey
// depths expanded to 8 bits, palettes to 8-bit RGBA.
#include "imageio/decode_shared.hpp"

#include <spng.h>

#include <memory>
#include <string>
#include <vector>

namespace imageio {

namespace {

// Ancillary PNG chunks (text, ICC profiles) kept in memory at most.
constexpr std::size_t kMaxPngChunkBytes = 64u << 20;

}  // namespace

hc::Expected<LumaImage> decode_png(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return hc::fail("spng: out of memory");
  auto err = [](int rc) { return hc::fail(std::string("spng: ") + spng_strerror(rc)); };
  spng_set_chunk_limits(ctx.get(), kMaxPngChunkBytes, kMaxPngChunkBytes);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return err(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return err(rc);
  if (auto ok = check_size(ihdr.width, ihdr.height); !ok) return hc::fail(ok.error());
  {
    // The filtered rows of at least one byte per pixel (palettes and low depths give less, so
    // one bit per pixel is the floor) come out of a deflate stream of bounded ratio.
    const std::uint64_t raw = static_cast<std::uint64_t>(ihdr.height) * (1 + (static_cast<std::uint64_t>(ihdr.width) + 7) / 8);
    if (bytes.size() * kMaxInflation < raw) return claims_too_much(ihdr.width, ihdr.height, bytes.size());
  }

  // Grey, grey+alpha, RGB and RGBA of 8 or 16 bits are decoded as stored (host-endian
  // samples); grey below 8 bits is expanded to 8, palettes to 8-bit RGBA.
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const bool deep = ihdr.bit_depth == 16;
  int fmt = SPNG_FMT_PNG;
  std::size_t channels;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = 1; if (ihdr.bit_depth < 8) fmt = SPNG_FMT_G8; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: channels = 4; fmt = SPNG_FMT_RGBA8; break;
  }

  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size)) return err(rc);
  std::vector<std::uint8_t> buf(size);
  if (int rc = spng_decode_image(ctx.get(), buf.data(), buf.size(), fmt, 0)) return err(rc);
  LumaImage img = blank(ihdr.width, ihdr.height);
  const std::size_t n = img.pixels.size();
  if (deep)
    integer_luma(reinterpret_cast<const std::uint16_t*>(buf.data()), channels, !grey, n, img.pixels.data());
  else
    integer_luma(buf.data(), channels, !grey, n, img.pixels.data());
  return img;
}

}  // namespace imageio
