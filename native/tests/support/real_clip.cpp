/*
 * Tells whether a clip can be decoded here, and decodes it by reading raw RGB frames from a player
 * process and handing their luma to a callback. The real_clip functions are the general ones with
 * one clip's name and size filled in.
 */
#include "support/real_clip.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace test_support {

namespace {
constexpr const char* kRealClipName = "vid01_rms_cz0003_meteor_20210307.mp4";
}  // namespace

std::string clip_path(const std::string& name) { return HC_TESTDATA_DIR "/realvideo/" + name; }

std::string real_clip_path() { return clip_path(kRealClipName); }

std::string clip_unavailable(const std::string& name) {
  const std::string path = clip_path(name);
  if (!std::filesystem::exists(path)) return "no " + path;
  // `command -v` prints something only when the player is found, so no output means it is absent.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("command -v gst-launch-1.0 2>/dev/null", "r"), pclose);
  char buf[256];
  if (!p || std::fgets(buf, sizeof buf, p.get()) == nullptr) return "no gst-launch-1.0 to decode " + path;
  return {};
}

std::string real_clip_unavailable() { return clip_unavailable(kRealClipName); }

std::size_t for_each_clip_frame(const std::string& name, std::size_t width, std::size_t height,
                                const std::function<bool(std::span<const std::uint8_t>)>& take) {
  const std::string cmd = "gst-launch-1.0 -q filesrc location='" + clip_path(name) +
                          "' ! decodebin ! videoconvert ! video/x-raw,format=RGB,width=" + std::to_string(width) +
                          ",height=" + std::to_string(height) + " ! fdsink fd=1";
  std::unique_ptr<FILE, int (*)(FILE*)> in(popen(cmd.c_str(), "r"), pclose);
  if (!in) return 0;
  // Both buffers are reused, so the span given to `take` holds its frame only during that call.
  std::vector<std::uint8_t> rgb(3 * width * height), luma(width * height);
  std::size_t n = 0;
  // A short read ends the loop, so a partial last frame is dropped.
  while (std::fread(rgb.data(), 1, rgb.size(), in.get()) == rgb.size()) {
    // The weights add up to 256, so white stays 255.
    for (std::size_t i = 0; i < luma.size(); ++i)
      luma[i] = static_cast<std::uint8_t>((77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2]) >> 8);
    // The frame on which `take` returns false is counted too.
    ++n;
    if (!take(luma)) break;
  }
  return n;
}

std::size_t for_each_real_clip_frame(const std::function<bool(std::span<const std::uint8_t>)>& take) {
  return for_each_clip_frame(kRealClipName, kRealClipWidth, kRealClipHeight, take);
}

}  // namespace test_support
