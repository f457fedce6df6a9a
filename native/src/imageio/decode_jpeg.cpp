// JPEG through libjpeg-turbo: grey, RGB and Adobe CMYK; damaged or cut data is refused.
#include "imageio/decode_shared.hpp"

#include <turbojpeg.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace imageio {

hc::Expected<LumaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return hc::fail(std::string("turbojpeg: ") + tjGetErrorStr2(nullptr));
  auto err = [&] { return hc::fail(std::string("turbojpeg: ") + tjGetErrorStr2(tj.get())); };
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<unsigned long>::max())) return hc::fail("file too large");
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &w, &h, &subsamp, &colorspace) != 0) return err();
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok) return hc::fail(ok.error());
  // Every 8 x 8 block of the first component costs at least one bit of its DC code, also in a
  // progressive stream.
  const std::uint64_t blocks = ((static_cast<std::uint64_t>(w) + 7) / 8) * ((static_cast<std::uint64_t>(h) + 7) / 8);
  if (bytes.size() * 8 < blocks) return claims_too_much(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), bytes.size());
  const bool grey = colorspace == TJCS_GRAY;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const std::size_t channels = grey ? 1 : cmyk ? 4 : 3;
  const int pf = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * channels);
  // A warning means damaged or missing data (a cut file decodes with a grey fill): refused, the
  // frame would be analysed as if it were whole. Stray bytes between markers, which cameras and
  // editors leave and which cost no pixel, are the one warning let through.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), buf.data(), w, 0, h, pf, 0) != 0) {
    const std::string text = tjGetErrorStr2(tj.get());
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING) return err();
    if (text.find("extraneous bytes before marker") == std::string::npos)
      return hc::fail("jpeg: truncated or damaged data (" + text + ")");
  }
  LumaImage img = blank(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  if (cmyk) {
    // Adobe's inverted CMYK, as cameras and editors write it: R = C K / 255 and so on.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      const std::uint8_t* p = buf.data() + 4 * i;
      const std::uint32_t r = p[0] * p[3] / 255, g = p[1] * p[3] / 255, b = p[2] * p[3] / 255;
      img.pixels[i] = unit(rec709(r, g, b) * 257);
    }
    return img;
  }
  integer_luma(buf.data(), channels, !grey, img.pixels.size(), img.pixels.data());
  return img;
}

}  // namespace imageio
