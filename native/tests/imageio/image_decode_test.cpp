// The still-image decoders: luminance of one-pixel images of each format and depth, row order,
// the extension choosing the decoder, and the pixel limit checked from the header.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "imageio/png_fixture.hpp"

namespace image_decode_test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected values are formed from a 16-bit level; an 8-bit level is multiplied by 257 first, so
// 128 becomes 32896.
float u16(std::uint32_t s) { return static_cast<float>(s) / 65535.0f; }

using lib_image_test::png;

// JPEG subtracts 128 from samples before the transform, so a pixel of 128 has only zero
// coefficients and comes back exact. Other values may be off by rounding.
Bytes jpeg_grey(std::uint8_t v) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const std::uint8_t px[1] = {v};
  EXPECT_EQ(tjCompress2(tj, px, 1, 0, 1, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 100, 0), 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One-pixel TIFF of `spp` samples of `bits` bits (format uint or IEEE float) written by libtiff.
Bytes tiff(std::uint16_t spp, std::uint16_t bits, std::uint16_t format, const void* pixel, std::size_t bytes) {
  // Named after the process, so parallel test processes do not overwrite one another's file. Each
  // call removes it before returning.
  const auto path = std::filesystem::temp_directory_path() / ("hc_tiff_" + std::to_string(::getpid()) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1u);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // libtiff takes a non-const buffer and may alter it while encoding, so it is given a copy of the
  // caller's pixel.
  std::vector<std::uint8_t> row(static_cast<const std::uint8_t*>(pixel), static_cast<const std::uint8_t*>(pixel) + bytes);
  EXPECT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
  TIFFClose(t);
  Bytes out = read_all(path);
  std::filesystem::remove(path);
  return out;
}

// The stride of 3 is one row of one RGB pixel. The encoder allocates the output, which must go
// back through WebPFree.
Bytes webp_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const std::uint8_t px[3] = {r, g, b};
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(px, 1, 1, 3, &out);
  Bytes bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

// 24-bit BMP of one pixel: BGR stored, row padded to 4 bytes.
Bytes bmp_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // 54 header bytes, three of pixel data and one of padding.
  Bytes f(58, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) f[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, 58);
  put32(10, 54);
  put32(14, 40);
  put32(18, 1);
  put32(22, 1);
  // Planes and bits per pixel are 16-bit fields; their high bytes are already zero.
  f[26] = 1;
  f[28] = 24;
  put32(34, 4);
  f[54] = b;
  f[55] = g;
  f[56] = r;
  return f;
}

// Returns -1 on a refused file. That lies outside 0..1, so the caller's comparison fails as well
// and the remaining cases still run. EXPECT is used because ASSERT cannot return from a function
// with a value.
float one_pixel(const Bytes& file, const char* ext) {
  auto r = imageio::decode_image_bytes(file, ext);
  EXPECT_TRUE(r) << ext << ": " << (r ? "" : r.error());
  if (!r) return -1;
  EXPECT_EQ(r->width, 1u);
  EXPECT_EQ(r->height, 1u);
  return r->pixels.at(0);
}

// 16-bit samples as the encoder takes them: host byte order.
Bytes host16(std::initializer_list<std::uint16_t> v) {
  Bytes b(v.size() * 2);
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

TEST(ImageDecode, LuminanceOfOnePixel) {
  // 8-bit colour is weighted and floored at 8 bits and then widened, while 16-bit colour is
  // weighted at full depth: 2126 * 65535 / 10000 gives 13932. The same pure red therefore has two
  // expected values.
  const float red8 = u16(13878);  // floor(2126 * 255 / 10000) = 54, times 257
  const std::uint16_t grey16[1] = {40000};
  const std::uint16_t rgb16[3] = {65535, 0, 0};
  const std::uint8_t rgb8[3] = {255, 0, 0};
  const float rgbf[3] = {1.0f, 0.5f, 0.25f};
  const float grey_over[1] = {2.0f};
  struct Case {
    const char* what;
    Bytes file;
    const char* ext;
    float expected;
  };
  // Alpha has no effect on the result: the RGBA 8 pixel is fully transparent and still reads as
  // red. The 16-bit green of 1000 gives 7152 * 1000 / 10000 = 715 after flooring. The 4-bit pixel
  // sits in the high half of its byte, so 0xF0 is level 15, full white.
  const std::vector<Case> cases = {
      {"PNG grey 8", png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {128}), "png", u16(32896)},
      {"PNG grey 8 of 255", png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {255}), "png", 1.0f},
      {"PNG grey+alpha 8", png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {128, 7}), "png", u16(32896)},
      {"PNG RGB 8", png(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {255, 0, 0}), "png", red8},
      {"PNG RGBA 8", png(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {255, 0, 0, 0}), "png", red8},
      {"PNG grey 16", png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, host16({40000})), "png", u16(40000)},
      {"PNG RGB 16", png(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 16, host16({65535, 0, 0})), "png", u16(13932)},
      {"PNG RGBA 16", png(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, host16({0, 1000, 0, 9})), "png", u16(715)},
      {"PNG grey+alpha 16", png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, host16({40000, 1})), "png", u16(40000)},
      {"PNG grey 4-bit expands to 8", png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 4, {0xF0}), "png", 1.0f},
      {"JPEG grey", jpeg_grey(128), "jpg", u16(32896)},
      {"JPEG named jpeg", jpeg_grey(128), "jpeg", u16(32896)},
      {"TIFF RGB 8", tiff(3, 8, SAMPLEFORMAT_UINT, rgb8, 3), "tif", red8},
      {"TIFF grey 16", tiff(1, 16, SAMPLEFORMAT_UINT, grey16, 2), "tiff", u16(40000)},
      {"TIFF RGB 16", tiff(3, 16, SAMPLEFORMAT_UINT, rgb16, 6), "tiff", u16(13932)},
      // (2126 + 7152 * 0.5 + 722 * 0.25) / 10000 = 0.58825, times 65535 = 38550.96, rounded.
      {"TIFF RGB float", tiff(3, 32, SAMPLEFORMAT_IEEEFP, rgbf, 12), "tif", u16(38551)},
      {"TIFF grey float clamps", tiff(1, 32, SAMPLEFORMAT_IEEEFP, grey_over, 4), "tif", 1.0f},
      {"WebP RGB", webp_rgb(255, 0, 0), "webp", red8},
      {"BMP RGB", bmp_rgb(255, 0, 0), "bmp", red8},
  };
  // The comparison is exact, so a change in how a decoder rounds shows up here.
  for (const auto& c : cases) EXPECT_EQ(one_pixel(c.file, c.ext), c.expected) << c.what;
}

TEST(ImageDecode, RowsTopFirst) {
  // Four different levels make a swap of rows or of columns visible; 51 and 102 widen to 13107 and
  // 26214.
  auto r = imageio::decode_image_bytes(png(2, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, {0, 255, 51, 102}), "png");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pixels, (std::vector<float>{0.0f, 1.0f, u16(51 * 257), u16(102 * 257)}));
}

TEST(ImageDecode, ExtensionChoosesTheDecoder) {
  // The bytes are a valid JPEG, so success here would mean that the content had overruled the
  // extension.
  auto r = imageio::decode_image_bytes(jpeg_grey(128), "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("spng: ", 0), 0u) << r.error();
  EXPECT_FALSE(imageio::decode_image_bytes(png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {1}), "jpg"));
  EXPECT_FALSE(imageio::decode_image_bytes(png(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {1}), "bmp"));
  EXPECT_FALSE(imageio::decode_image_bytes(Bytes(100, 0), "tif"));
  EXPECT_FALSE(imageio::decode_image_bytes(Bytes(100, 0), "webp"));
}

// The bit-by-bit CRC-32 that PNG uses. The header needs a correct checksum, or a decoder could
// refuse it for that reason instead of its size.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG of only a signature and an IHDR chunk declaring w x h grey 8-bit pixels.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  auto put32 = [&](std::uint32_t v) {
    // PNG integers are stored high byte first, unlike those of BMP.
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put32(w);
  put32(h);
  // Bit depth 8, colour type 0 for grey, then compression, filter and interlace methods, all 0.
  f.insert(f.end(), {8, 0, 0, 0, 0});
  // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12, but not
  // the length field.
  put32(crc32(f.data() + 12, 17));
  return f;
}

TEST(ImageDecode, HugeDeclaredSizeRefusedFromTheHeader) {
  // The product is 10000000000 pixels, more than 32 bits hold, so the limit check needs wider
  // arithmetic.
  const auto header = png_header_only(100000, 100000);
  auto r = imageio::decode_image_bytes(header, "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "image of 100000x100000 pixels exceeds the limit of 130000000 pixels");
  // Refused before any pixel buffer: in a child whose address space is capped at 2 GiB, the
  // same text comes back (a 10 GB allocation attempt would fail differently or abort).
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{rlim_t(2) << 30, rlim_t(2) << 30};
    setrlimit(RLIMIT_AS, &lim);
    auto c = imageio::decode_image_bytes(header, "png");
    // The exit status carries the verdict to the parent, as a failed expectation in the child
    // would not reach its results.
    _exit(!c && c.error() == "image of 100000x100000 pixels exceeds the limit of 130000000 pixels" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Within the limit the same header reaches the decoder, which finds no image data.
  auto small = imageio::decode_image_bytes(png_header_only(10, 10), "png");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().rfind("spng: ", 0), 0u);
}

TEST(ImageDecode, FileErrors) {
  // Here the system's message stands alone, without the prefix that read_fits puts before it.
  auto r = imageio::decode_image_file("/nonexistent/hc/photo.png", "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace

}  // namespace image_decode_test
