// Writes one clip of the tests' generator as raw 8-bit frames (width * height bytes each, one
// after another, 25 frames/s) for the page's browser tests, which encode it to WebM, e.g.
//   gst-launch-1.0 filesrc location=meteor.raw ! rawvideoparse format=gray8 width=320 height=240
//     framerate=25/1 ! videoconvert ! vp8enc ! webmmux ! filesink location=meteor.webm
// Usage: video_clip_raw SCENARIO OUT.raw [SEED]. Prints "width height frames" on success.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "support/video_clip.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s SCENARIO OUT.raw [SEED]\n  scenarios: satellite meteor aircraft fixed near unusual shadow "
                 "tripod pan doubled shot_ramp clean_ramp\n",
                 argv[0]);
    return 2;
  }
  try {
    const auto clip = test_support::make_clip(argv[1], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
    const std::string tmp = std::string(argv[2]) + ".part";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      for (const auto& f : clip.frames) out.write(reinterpret_cast<const char*>(f.pixels.data()), f.pixels.size());
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
        std::remove(tmp.c_str());
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
      std::perror(argv[2]);
      std::remove(tmp.c_str());
      return 1;
    }
    std::printf("%zu %zu %zu\n", clip.width, clip.height, clip.frames.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
