// Encodes raw samples as a PNG file in memory (libspng), for the decoder and command tests.
#pragma once
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace lib_image_test {

// raw holds packed rows without filter bytes, and its size must match the image exactly or
// encoding fails. 16-bit samples are in host order.
inline std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::uint8_t depth,
                                     const std::vector<std::uint8_t>& raw) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Must be set before encoding for spng_get_png_buffer to have anything to return.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = depth;
  ihdr.color_type = color_type;
  spng_set_ihdr(ctx, &ihdr);
  EXPECT_EQ(spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<std::uint8_t> out(buf, buf + len);
  // The buffer belongs to the caller and outlives the context.
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

}  // namespace lib_image_test
