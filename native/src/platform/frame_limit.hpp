// The largest frame the program analyses, decodes or accepts as a solver's luminance body: one
// limit, checked from a header or a declared size before any pixel buffer is allocated.
#pragma once
#include <cstdint>

namespace platform {

// Pixels of one frame (width x height), 130 Mpx.
inline constexpr std::uint64_t kMaxFramePixels = 130'000'000;

}  // namespace platform
