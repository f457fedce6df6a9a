// What the per-format decoders share (private to imageio): the size checks made from a file's
// header before any pixel buffer is allocated, and the luminance rules: grey 8-bit v*257, grey
// 16-bit v, RGB(A) 8-bit floor(Rec.709 / 10000)*257, RGB(A) 16-bit floor(Rec.709 / 10000),
// float RGB(A) Rec.709 in double clamped to 0..1 and rounded to the nearest of 65535 steps.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imageio/imageio.hpp"
#include "platform/numbers.hpp"

namespace imageio {

// Checks the declared size against the frame limit; the product is taken without overflow.
hc::Expected<void> check_size(std::uint64_t w, std::uint64_t h);

// A compressed stream cannot hold more than this many decoded bytes per stored byte (deflate's
// limit is about 1032:1); a file that claims more is refused before anything is allocated.
constexpr std::uint64_t kMaxInflation = 1032;

hc::Error claims_too_much(std::uint64_t w, std::uint64_t h, std::size_t bytes);

inline float unit(std::uint32_t s16) { return static_cast<float>(s16) / 65535.0f; }

inline std::uint32_t rec709(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (2126 * r + 7152 * g + 722 * b) / 10000;
}

// Integer samples (8 or 16 bits) with `channels` per pixel: 1-2 grey (+alpha), 3-4 RGB(+alpha);
// extra channels beyond those are ignored.
template <class T>
void integer_luma(const T* src, std::size_t channels, bool rgb, std::size_t n, float* out) {
  constexpr std::uint32_t scale = sizeof(T) == 1 ? 257 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const T* p = src + i * channels;
    const std::uint32_t l = rgb ? rec709(p[0], p[1], p[2]) : std::uint32_t{p[0]};
    out[i] = unit(l * scale);
  }
}

inline std::uint32_t float_to_16(double l) {
  return hc::saturate_cast<std::uint32_t>(std::round(std::clamp(l, 0.0, 1.0) * 65535.0));
}

inline LumaImage blank(std::size_t w, std::size_t h) {
  LumaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(w * h);
  return img;
}

// The decoders, one per format (decode_<format>.cpp); each error text is the library's.
hc::Expected<LumaImage> decode_png(std::span<const std::uint8_t> bytes);
hc::Expected<LumaImage> decode_jpeg(std::span<const std::uint8_t> bytes);
hc::Expected<LumaImage> decode_tiff(std::span<const std::uint8_t> bytes);
hc::Expected<LumaImage> decode_webp(std::span<const std::uint8_t> bytes);
hc::Expected<LumaImage> decode_bmp(std::span<const std::uint8_t> bytes);

}  // namespace imageio
