// WebP through libwebp: a still picture as RGB, an animation's first frame composed on its
// canvas.
#include "imageio/decode_shared.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <string>
#include <vector>

namespace imageio {

namespace {

// Only the header probe yields a status to translate; the later decode calls just report success
// or failure, so their messages are fixed strings.
const char* webp_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "decoding failed";
  }
}

}  // namespace

// Works in order: header features, size check, size-to-bytes check, then one of two decode paths.
// Both paths end in integer_luma with 8-bit samples, so a pixel becomes floor(Rec.709 / 10000) *
// 257 / 65535; white gives 255 * 257 = 65535, exactly 1.0.
hc::Expected<LumaImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f{};
  if (VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f); s != VP8_STATUS_OK)
    return hc::fail(std::string("webp: ") + webp_status_text(s));
  if (auto ok = check_size(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height)); !ok)
    return hc::fail(ok.error());
  // An entropy-coded stream can describe a flat picture in very few bytes; a photo to analyse
  // does not come at less than one byte per 4096 pixels.
  const std::uint64_t npx = static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height);
  // For example, 1920 x 1080 is 2073600 pixels, so a file of 506 bytes (2072576) is refused and
  // one of 507 (2076672) passes.
  if (bytes.size() * 4096 < npx)
    return claims_too_much(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), bytes.size());
  const std::size_t w = static_cast<std::size_t>(f.width), h = static_cast<std::size_t>(f.height);
  if (f.has_animation) {
    // The first frame of an animation, composed on its canvas.
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) return hc::fail("webp: decoding failed");
    opt.color_mode = MODE_RGBA;
    // The decoder reads from the caller's bytes without copying them, so they must stay alive as
    // long as it does.
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> dec(WebPAnimDecoderNew(&data, &opt),
                                                                          WebPAnimDecoderDelete);
    if (!dec) return hc::fail("webp: animation cannot be read");
    WebPAnimInfo info{};
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return hc::fail("webp: animation cannot be read");
    // The output is sized from the decoder's canvas, not from f, so this size gets its own check
    // before blank allocates.
    if (auto ok = check_size(info.canvas_width, info.canvas_height); !ok) return hc::fail(ok.error());
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;
    // The frame buffer belongs to the decoder: it must not be freed here, and must be read before
    // dec goes away.
    if (!WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp) || rgba == nullptr)
      return hc::fail("webp: first frame cannot be decoded");
    LumaImage img = blank(info.canvas_width, info.canvas_height);
    // Alpha is skipped, not blended: a transparent pixel counts with its stored RGB.
    integer_luma(rgba, 4, true, img.pixels.size(), img.pixels.data());
    return img;
  }
  // Rows are packed at width * 3 bytes without padding, which integer_luma relies on to walk the
  // picture as one run of pixels.
  std::vector<std::uint8_t> buf(w * h * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), buf.data(), buf.size(), f.width * 3))
    return hc::fail("webp: decoding failed");
  LumaImage img = blank(w, h);
  integer_luma(buf.data(), 3, true, img.pixels.size(), img.pixels.data());
  return img;
}

}  // namespace imageio
