// The real photos of ../shared/testdata/realsky/ (truth.json and truth-more.json) with the
// number of moving lights each holds by the README, read as the analysis studio reads them, and
// the same sky changed as a user's copy may be: halved (2 x 2 means), doubled (bilinear) or with
// Gaussian noise added, or recompressed as a JPEG.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hc_test {

struct RealPhoto {
  std::string id, file;
  int trails_min = 0, trails_max = 0;  // the README's count, within one where it is a count
  bool fisheye = false;
  bool more = false;  // from truth-more.json
};

// Every photo of both truth files, in their order; empty when the folder has no truth.json.
std::vector<RealPhoto> real_photos(const std::string& dir);

struct Picture {
  std::vector<float> pixels;
  std::uint64_t width = 0, height = 0;
};

// The photo's luminance (FITS or picture file); an empty picture with `error` set on failure.
Picture load_real_photo(const std::string& dir, const RealPhoto& p, std::string& error);

Picture half_size(const Picture& p);    // each pixel the mean of a 2 x 2 block
Picture double_size(const Picture& p);  // bilinear, pixel centres aligned
// Gaussian noise of `sigma` (frame units) from a fixed seed, clamped to [0, 1] when the
// picture's values all lie there.
Picture with_noise(const Picture& p, float sigma, std::uint64_t seed);
// Re-encoded in memory as an 8-bit grey JPEG of `quality` (libjpeg-turbo) and decoded by the
// program's own decoder: the picture's range [lowest, highest] is spread over 0..255 and the
// decoded levels mapped back to it (the identity for a picture in [0, 1]). Empty on failure.
Picture recompressed(const Picture& p, int quality);

}  // namespace hc_test
