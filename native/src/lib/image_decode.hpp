// Photographs as luminance frames for the detection pipeline: the decoder is chosen by the
// file's extension (never by its content), the stored pixels are turned into 16-bit Rec. 709
// luminance (no linearisation, alpha dropped) and each sample s into s / 65535 in single
// precision, rows top first as stored (orientation tags are not applied).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "platform/expected.hpp"

namespace lib {

// The detection pipeline's frame limit: larger images are refused from their header, before
// any pixel buffer is allocated.
inline constexpr std::uint64_t kMaxDecodedPixels = pipeline::kMaxFramePixels;

struct LumaImage {
  std::vector<float> pixels;  // width * height, row-major, row 0 at the top, within 0..1
  std::size_t width = 0;
  std::size_t height = 0;
};

// Reads the file at `path` whole and decodes it with the decoder that `ext` (the lower-case
// extension of the path the user gave) names: png, jpg/jpeg, tif/tiff, webp, bmp. The error is
// the decoder's description (the command adds its own prefix).
// A path that is not a regular file (a named pipe, a folder) is refused without being opened.
hc::Expected<LumaImage> decode_image_file(const std::string& path, std::string_view ext);
// The same from a regular file already opened (by lib::open_guarded), read from its offset.
hc::Expected<LumaImage> decode_image_fd(int fd, std::string_view ext);
// The same on a file's bytes.
hc::Expected<LumaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, std::string_view ext);

}  // namespace lib
