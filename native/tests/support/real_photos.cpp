/*
 * Lists the photos named in the truth files, loads one as a single-channel float picture and makes
 * changed copies of it. An entry from real_photos goes to load_real_photo with the same folder,
 * and the resulting Picture feeds the functions that halve, double, add noise or recompress; these
 * leave their input untouched. Pixels are stored row by row, (x, y) at y * width + x. Loading and
 * recompression report failure as an empty Picture.
 */
#include "support/real_photos.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include <turbojpeg.h>

#include <nlohmann/json.hpp>

#include "imageio/imageio.hpp"

namespace hc_test {

namespace {

// The README's moving lights: one per photo but those below; the shower image holds at least
// eight (its source names 34).
void trail_count(RealPhoto& p) {
  static const char* const none[] = {"re07", "re08", "fe04", "fe06"};
  p.trails_min = p.trails_max = 1;
  for (const char* id : none)
    if (p.id == id) p.trails_min = p.trails_max = 0;
  if (p.id == "fe16") p.trails_min = p.trails_max = 2;
  if (p.id == "re16") p.trails_min = 8, p.trails_max = 34;
}

}  // namespace

std::vector<RealPhoto> real_photos(const std::string& dir) {
  std::vector<RealPhoto> out;
  for (const char* name : {"truth.json", "truth-more.json"}) {
    std::ifstream in(dir + "/" + name);
    if (!in) {
      // A missing first file ends the search with an empty list, even if the second exists; a
      // missing second file leaves the first one's photos.
      if (out.empty()) return out;
      continue;
    }
    // With exceptions off, malformed text gives a discarded value and the file is skipped.
    const auto truth = nlohmann::json::parse(in, nullptr, false);
    if (truth.is_discarded() || !truth.contains("entries")) continue;
    for (const auto& e : truth["entries"]) {
      RealPhoto p;
      p.id = e.value("id", "");
      p.file = e.value("file", "");
      p.fisheye = e.value("kind", "") == "fisheye";
      p.more = std::string(name) == "truth-more.json";
      if (p.id.empty() || p.file.empty()) continue;
      trail_count(p);
      out.push_back(p);
    }
  }
  return out;
}

Picture load_real_photo(const std::string& dir, const RealPhoto& p, std::string& error) {
  Picture pic;
  const std::string path = dir + "/" + p.file;
  // Without a dot, rfind gives npos, which wraps to 0 when 1 is added, so the whole name is taken
  // as the extension.
  const std::string ext = p.file.substr(p.file.rfind('.') + 1);
  if (ext == "fits" || ext == "fit") {
    auto img = imageio::read_fits(path);
    if (!img) {
      error = img.error();
      return pic;
    }
    pic.pixels = std::move(img->pixels), pic.width = img->width, pic.height = img->height;
  } else {
    auto img = imageio::decode_image_file(path, ext);
    if (!img) {
      error = img.error();
      return pic;
    }
    pic.pixels = std::move(img->pixels), pic.width = img->width, pic.height = img->height;
  }
  return pic;
}

Picture half_size(const Picture& p) {
  Picture h;
  // An odd last column or row is dropped: width 5 gives 2, made from columns 0 to 3. The lower
  // bound keeps a side of one pixel at one.
  h.width = std::max<std::uint64_t>(1, p.width / 2);
  h.height = std::max<std::uint64_t>(1, p.height / 2);
  h.pixels.resize(h.width * h.height);
  for (std::uint64_t y = 0; y < h.height; ++y)
    for (std::uint64_t x = 0; x < h.width; ++x) {
      // The limits matter for a side of one pixel, where both samples fall on index 0.
      const std::uint64_t x0 = std::min(2 * x, p.width - 1), x1 = std::min(2 * x + 1, p.width - 1);
      const std::uint64_t y0 = std::min(2 * y, p.height - 1), y1 = std::min(2 * y + 1, p.height - 1);
      h.pixels[y * h.width + x] = 0.25f * (p.pixels[y0 * p.width + x0] + p.pixels[y0 * p.width + x1] +
                                           p.pixels[y1 * p.width + x0] + p.pixels[y1 * p.width + x1]);
    }
  return h;
}

Picture double_size(const Picture& p) {
  Picture d;
  d.width = 2 * p.width;
  d.height = 2 * p.height;
  d.pixels.resize(d.width * d.height);
  // Takes signed coordinates because the interpolation asks for -1 and for one past the end; the
  // edge pixel is repeated there.
  auto at = [&](std::int64_t x, std::int64_t y) {
    x = std::clamp<std::int64_t>(x, 0, static_cast<std::int64_t>(p.width) - 1);
    y = std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(p.height) - 1);
    return p.pixels[static_cast<std::uint64_t>(y) * p.width + static_cast<std::uint64_t>(x)];
  };
  for (std::uint64_t y = 0; y < d.height; ++y) {
    // Maps the centre of an output pixel into the source: y = 0 gives -0.25, so iy = -1 and fy =
    // 0.75, and y = 1 gives 0.25. floor is needed because a plain cast would turn -0.25 into 0 and
    // make the weight negative.
    const float sy = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f;
    const auto iy = static_cast<std::int64_t>(std::floor(sy));
    const float fy = sy - static_cast<float>(iy);
    for (std::uint64_t x = 0; x < d.width; ++x) {
      const float sx = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
      const auto ix = static_cast<std::int64_t>(std::floor(sx));
      const float fx = sx - static_cast<float>(ix);
      const float top = at(ix, iy) * (1.0f - fx) + at(ix + 1, iy) * fx;
      const float bottom = at(ix, iy + 1) * (1.0f - fx) + at(ix + 1, iy + 1) * fx;
      d.pixels[y * d.width + x] = top * (1.0f - fy) + bottom * fy;
    }
  }
  return d;
}

Picture with_noise(const Picture& p, float sigma, std::uint64_t seed) {
  Picture n = p;
  bool unit = true;
  // A NaN fails both comparisons, so a picture holding one is not clamped.
  for (float v : p.pixels) unit = unit && v >= 0.0f && v <= 1.0f;
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  for (float& v : n.pixels) {
    // Skipped pixels draw no random number, so their positions affect which noise the later pixels
    // get.
    if (!std::isfinite(v)) continue;
    v += g(rng);
    if (unit) v = std::clamp(v, 0.0f, 1.0f);
  }
  return n;
}

Picture recompressed(const Picture& p, int quality) {
  float lo = 3.4028235e38f, hi = -3.4028235e38f;
  for (float v : p.pixels)
    if (std::isfinite(v)) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
  // Without a finite pixel, lo and hi keep their starting values, lo above hi.
  if (!(hi >= lo)) return {};
  bool unit = lo >= 0.0f && hi <= 1.0f;
  if (unit) lo = 0.0f, hi = 1.0f;
  // A flat picture gets a span of 1 to avoid dividing by zero. With lo = 100 and hi = 300, a value
  // of 150 becomes 0.25, stored as level 64, which maps back to about 150.2 before any JPEG loss.
  const float span = hi > lo ? hi - lo : 1.0f;
  std::vector<unsigned char> grey(p.pixels.size());
  for (std::size_t i = 0; i < grey.size(); ++i) {
    // Non-finite pixels are stored as the lowest level, so they come back as finite values.
    const float v = std::isfinite(p.pixels[i]) ? (p.pixels[i] - lo) / span : 0.0f;
    grey[i] = static_cast<unsigned char>(std::clamp(std::lround(255.0f * v), 0L, 255L));
  }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const bool ok = tj != nullptr && tjCompress2(tj, grey.data(), static_cast<int>(p.width), 0, static_cast<int>(p.height),
                                               TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, quality, 0) == 0;
  if (tj != nullptr) tjDestroy(tj);
  if (!ok) {
    tjFree(jpeg);
    return {};
  }
  auto dec = imageio::decode_image_bytes(std::span<const std::uint8_t>(jpeg, size), "jpg");
  // The JPEG buffer was allocated by turbojpeg and has to live until the decoder has read it.
  tjFree(jpeg);
  if (!dec || dec->width != p.width || dec->height != p.height) return {};
  Picture out;
  out.width = p.width, out.height = p.height;
  out.pixels = std::move(dec->pixels);
  if (!unit)
    for (float& v : out.pixels) v = lo + v * span;
  return out;
}

}  // namespace hc_test
