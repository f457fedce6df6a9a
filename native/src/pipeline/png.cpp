// Reply images: 8-bit greyscale PNG (libspng; zlib level 1 with run-length matching and the
// "sub" row filter, the fastest setting that still compresses sky images well) in standard
// Base64 with "=" padding (OpenSSL).
#include <zlib.h>

#include <cstdlib>

#include <openssl/evp.h>
#include <spng.h>

#include "pipeline/pipeline.hpp"

namespace pipeline {

// Turns a tightly packed buffer, one byte per pixel, into Base64 text of a PNG, not raw PNG bytes.
// The pixels go through an spng context into a heap buffer, which is then encoded into the
// returned string. Failures come back as an error here, while the wrapper below reduces them to an
// empty string.
hc::Expected<std::string> encode_gray_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                          std::uint32_t height) {
  if (width == 0 || height == 0) return hc::fail("image vide");
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  if (static_cast<std::uint64_t>(width) * height != pixels.size()) return hc::fail("taille du tampon incohérente");
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return hc::fail("out of memory");
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  // The first non-zero rc skips the remaining steps and is the one reported.
  int rc = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (rc == 0) rc = spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
  if (rc == 0) rc = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  if (rc == 0) rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) {
    spng_ctx_free(ctx);
    return hc::fail(spng_strerror(rc));
  }
  std::size_t size = 0;
  int err = 0;
  void* png = spng_get_png_buffer(ctx, &size, &err);
  // The PNG buffer now belongs to this function, so it outlives the context and each path below
  // must free it.
  spng_ctx_free(ctx);
  if (png == nullptr || err != 0) {
    std::free(png);
    return hc::fail(spng_strerror(err != 0 ? err : SPNG_EINTERNAL));
  }
  if (size == 0 || size >= (std::size_t{1} << 31)) {
    std::free(png);
    return hc::fail("image PNG trop grande pour le Base64");
  }
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes: 10
  // bytes give 16 + 1.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(png),
                                static_cast<int>(size));
  std::free(png);
  // n excludes the NUL, so this trims it.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string encode_gray_png_base64(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t height) {
  auto r = encode_gray_png(pixels, width, height);
  // The error text is dropped here.
  return r ? std::move(*r) : std::string();
}

}  // namespace pipeline
