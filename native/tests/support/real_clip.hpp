// The shared real meteor-camera clip, decoded by GStreamer's command-line player and turned into
// luma as the page does ((77 R + 150 G + 29 B) >> 8), one frame after another.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace test_support {

inline constexpr std::size_t kRealClipWidth = 1280, kRealClipHeight = 720;

// The clip's path under the shared test data.
std::string real_clip_path();

// Why the clip cannot be decoded here (absent, or no player), empty when it can.
std::string real_clip_unavailable();

// Hands each frame's luma, in order, to `take` (which returns false to stop); the number of frames
// handed over, 0 when the player fails.
std::size_t for_each_real_clip_frame(const std::function<bool(std::span<const std::uint8_t>)>& take);

// The same for another clip of the shared folder (its file name there), of width x height.
std::string clip_path(const std::string& name);
std::string clip_unavailable(const std::string& name);
std::size_t for_each_clip_frame(const std::string& name, std::size_t width, std::size_t height,
                                const std::function<bool(std::span<const std::uint8_t>)>& take);

}  // namespace test_support
