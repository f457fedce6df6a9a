// Files the decoders must refuse or read whole: cut streams, pixel data shorter than the header
// declares, small files that claim huge frames (refused before any allocation, checked under
// an address-space cap), tiled and planar TIFF at full depth, 64-bit float TIFF, top-down BMP,
// CMYK JPEG and the first frame of an animated WebP.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "imageio/png_fixture.hpp"

namespace decode_faults_test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pitch 0 means tightly packed rows, so px must hold w * h pixels of format pf with no padding.
Bytes jpeg(const Bytes& px, int w, int h, int pf, int samp, int quality) {
  tjhandle tj = tjInitCompress();
  // Starting from a null buffer of size 0 makes TurboJPEG allocate the output itself, which is why
  // it is released with tjFree after the copy.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, pf, &buf, &size, samp, quality, 0), 0) << tjGetErrorStr2(tj);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A linear congruential generator with a fixed seed gives the same noise on each run. The top five
// bits of s span 0..31, so pixels lie in 40..71; the first step gives s = 1022226848, s >> 27 = 7
// and a pixel of 47. Noise compresses poorly, so the scan data far outweighs the JPEG headers.
Bytes noisy_grey(int w, int h) {
  Bytes px(static_cast<std::size_t>(w) * h);
  std::uint32_t s = 5;
  for (auto& v : px) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(40 + (s >> 27));
  }
  return px;
}

// Little-endian, as BMP fields are. The caller guarantees that at + 1 lies inside f.
void put16(Bytes& f, std::size_t at, std::uint16_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& f, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

// 24-bit BMP header for w x h (negative h: top-down) followed by `data` pixel bytes.
Bytes bmp(std::int32_t w, std::int32_t h, std::size_t data) {
  // The 54 bytes are a 14-byte file header and a 40-byte info header. The number of stored bytes
  // is independent of w and h, which lets a test declare more pixels than it supplies.
  Bytes f(54 + data, 0);
  f[0] = 'B';
  f[1] = 'M';
  put32(f, 2, static_cast<std::uint32_t>(f.size()));
  put32(f, 10, 54);
  put32(f, 14, 40);
  put32(f, 18, static_cast<std::uint32_t>(w));
  // The cast keeps the two's complement bits: h = -2 is stored as FE FF FF FF, which a BMP reader
  // takes as a signed, top-down height.
  put32(f, 22, static_cast<std::uint32_t>(h));
  put16(f, 26, 1);
  put16(f, 28, 24);
  return f;
}

// The SOF0 marker's height and width replaced.
Bytes with_jpeg_size(Bytes f, std::uint16_t w, std::uint16_t h) {
  // After the two marker bytes come a two-byte length and one precision byte, so height sits at i
  // + 5 and width at i + 7, both high byte first: 11000 becomes 2A F8. The compressed data is left
  // as it was for the small image.
  for (std::size_t i = 0; i + 9 < f.size(); ++i) {
    // C2 is the progressive frame header, which has the same layout as the baseline C0.
    if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC2)) {
      f[i + 5] = static_cast<std::uint8_t>(h >> 8);
      f[i + 6] = static_cast<std::uint8_t>(h);
      f[i + 7] = static_cast<std::uint8_t>(w >> 8);
      f[i + 8] = static_cast<std::uint8_t>(w);
      return f;
    }
  }
  ADD_FAILURE() << "no SOF marker";
  return f;
}

// A lossless WebP whose VP8L header claims w x h.
Bytes webp_claiming(std::uint32_t w, std::uint32_t h) {
  // A real 1 x 1 file is encoded first, so that everything except the size bits patched below is
  // well formed.
  const std::uint8_t px[3] = {10, 20, 30};
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(px, 1, 1, 3, &out);
  Bytes f(out, out + n);
  WebPFree(out);
  for (std::size_t i = 0; i + 13 < f.size(); ++i) {
    // The chunk is the tag, four bytes of length, the signature byte 0x2f at i + 8, then the 32
    // header bits at i + 9.
    if (std::memcmp(f.data() + i, "VP8L", 4) == 0 && f[i + 8] == 0x2f) {
      // Width - 1 fills the low 14 bits and height - 1 the next 14, so w and h must be 1..16384.
      // For 11000 x 11000 this is 10999 + 10999 * 16384 = 180218615. The alpha hint and version
      // bits above them become zero.
      const std::uint32_t bits = (w - 1) | (h - 1) << 14;
      put32(f, i + 9, bits);
      return f;
    }
  }
  ADD_FAILURE() << "no VP8L chunk";
  return f;
}

// The empty braces are the end-of-stream iterator. A file that cannot be opened gives an empty
// result, not an error.
Bytes read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The tests fill this by position, so the order of the fields matters: a field added in the middle
// would shift the values after it.
struct TiffSpec {
  std::uint32_t w = 4, h = 4;
  std::uint16_t spp = 1, bits = 16, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
};

// A TIFF of w x h whose every sample of channel c holds value(c), written by libtiff in strips
// of 3 rows or in 16 x 16 tiles.
template <class T>
Bytes tiff(const TiffSpec& s, T (*value)(std::uint16_t)) {
  // The process id keeps test processes running side by side apart. Calls within one process share
  // the name, which works because the file is removed before the function returns; two threads
  // could not call this at once. T must match the bits and format of the spec, since libtiff takes
  // the samples as raw bytes.
  const auto path = std::filesystem::temp_directory_path() / ("hc_faults_" + std::to_string(::getpid()) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  const bool separate = s.planar == PLANARCONFIG_SEPARATE;
  // Samples per pixel in one write buffer: one when each channel has its own plane, otherwise all
  // of them interleaved.
  const std::uint16_t per = separate ? 1 : s.spp;
  if (s.tiled) {
    // TIFF requires tile sides to be multiples of 16. The unsigned literals matter because
    // TIFFSetField reads its values as variadic arguments.
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
    for (std::uint16_t p = 0; p < (separate ? s.spp : 1); ++p)
      for (std::uint32_t y = 0; y < s.h; y += 16)
        for (std::uint32_t x = 0; x < s.w; x += 16) {
          // Tiles are written at full size even where they pass the image edge. A 40 x 20 image
          // takes tiles at x = 0, 16, 32 and y = 0, 16, six per plane, with the right and bottom
          // ones partly outside the image.
          std::vector<T> tile(16 * 16 * per);
          for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = value(separate ? p : static_cast<std::uint16_t>(i % per));
          EXPECT_GT(TIFFWriteTile(t, tile.data(), x, y, 0, p), 0);
        }
  } else {
    // With 20 rows this makes seven strips, the last one of two rows, so a short final strip is
    // covered too.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3u);
    for (std::uint16_t p = 0; p < (separate ? s.spp : 1); ++p)
      for (std::uint32_t y = 0; y < s.h; ++y) {
        // Rows go out in order and plane by plane, because libtiff can write compressed strips,
        // such as the LZW case, only in sequence.
        std::vector<T> row(s.w * per);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = value(separate ? p : static_cast<std::uint16_t>(i % per));
        EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, p), 1);
      }
  }
  // Closing flushes the last strip and writes the directory, so it must come before the file is
  // read back.
  TIFFClose(t);
  Bytes out = read_all(path);
  std::filesystem::remove(path);
  return out;
}

std::uint16_t grey40000(std::uint16_t) { return 40000; }
// The channels differ and their luminance weights differ, so planes read in the wrong order change
// the result.
std::uint16_t rgb16(std::uint16_t c) { return c == 0 ? 10000 : c == 1 ? 40000 : 60000; }
double grey_quarter(std::uint16_t) { return 0.25; }

TEST(DecodeFaults, RefusedWithAClearText) {
  // The sizes claimed in the cases stay below the decoder's limit of 130000000 pixels: 11000 x
  // 11000 is 121000000 and 8 x 14221318 is 113770544. The refusal therefore has to come from
  // comparing the claim with the file. For the 1000 x 1000 BMP, rows of 3000 bytes need no
  // padding, giving the 3000000 bytes in the message.
  const Bytes whole = jpeg(noisy_grey(256, 256), 256, 256, TJPF_GRAY, TJSAMP_GRAY, 90);
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 6 / 10));
  Bytes tiny_jpeg = jpeg(noisy_grey(8, 8), 8, 8, TJPF_GRAY, TJSAMP_GRAY, 75);
  struct Case {
    const char* name;
    Bytes file;
    const char* ext;
    const char* starts;
  } cases[] = {
      {"cut JPEG", cut, "jpg", "jpeg: truncated or damaged data ("},
      {"BMP of 1000x1000 with 100 pixel bytes", bmp(1000, 1000, 100), "bmp",
       "bmp: pixel data shorter than the header declares (100 of 3000000 bytes)"},
      {"BMP header claiming 11000x11000", bmp(11000, 11000, 20), "bmp", "bmp: pixel data shorter than the header"},
      {"BMP claiming 8 x 14221318", bmp(8, 14221318, 174), "bmp", "bmp: pixel data shorter than the header"},
      {"JPEG of 8x8 claiming 11000x11000", with_jpeg_size(tiny_jpeg, 11000, 11000), "jpg", "file of "},
      {"WebP claiming 11000x11000", webp_claiming(11000, 11000), "webp", "file of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = imageio::decode_image_bytes(c.file, c.ext);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with" and the rest of the text may vary.
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
  }
}

TEST(DecodeFaults, StrayBytesBeforeAMarkerCostNoPixelAndAreRead) {
  const Bytes whole = jpeg(noisy_grey(64, 64), 64, 64, TJPF_GRAY, TJSAMP_GRAY, 90);
  Bytes stray = whole;
  // The last two bytes are FF D9. Neither inserted byte is FF, so neither can begin a marker of
  // its own.
  stray.insert(stray.end() - 2, {0x00, 0x11});  // before the end-of-image marker
  auto a = imageio::decode_image_bytes(whole, "jpg");
  auto b = imageio::decode_image_bytes(stray, "jpg");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->pixels, b->pixels);
}

TEST(DecodeFaults, ClaimedSizeBombsFailFastUnderAMemoryCap) {
  // The refusals come from the header alone: in a child capped at 256 MiB of address space
  // (a 121 Mpx float frame alone is 484 MB) every bomb still gets its text back.
  Bytes tiny_jpeg = jpeg(noisy_grey(8, 8), 8, 8, TJPF_GRAY, TJSAMP_GRAY, 75);
  struct Bomb {
    Bytes file;
    const char* ext;
    const char* starts;
  };
  // The files are built before the fork, so encoding them does not take place under the cap.
  const std::vector<Bomb> bombs = {
      {with_jpeg_size(tiny_jpeg, 11000, 11000), "jpg", "file of "},
      {bmp(11000, 11000, 2000), "bmp", "bmp: pixel data shorter than the header declares (2000 of "},
      {webp_claiming(11000, 11000), "webp", "file of "},
  };
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{rlim_t(256) << 20, rlim_t(256) << 20};
    setrlimit(RLIMIT_AS, &lim);
    int bad = 0;
    for (const auto& b : bombs) {
      auto r = imageio::decode_image_bytes(b.file, b.ext);
      // A bomb that decodes counts as a failure too, and testing r first keeps error() from being
      // called on a success.
      if (r || r.error().rfind(b.starts, 0) != 0) ++bad;
    }
    // _exit skips the exit handlers and stream flushing inherited from the test process. The
    // count, at most 3, fits in an exit status.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal, for example after an uncaught allocation failure, is not WIFEXITED
  // and fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(DecodeFaults, TiffAtFullDepthInEveryLayout) {
  struct Case {
    const char* name;
    TiffSpec spec;
    bool rgb;
  } cases[] = {
      {"16-bit strips", {40, 20, 1, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false}, false},
      {"16-bit tiles, uncompressed", {40, 20, 1, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true}, false},
      {"16-bit tiles, deflate", {40, 20, 1, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, true}, false},
      {"16-bit RGB planes", {40, 20, 3, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, false}, true},
      {"16-bit RGB planes in tiles", {40, 20, 3, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = imageio::decode_image_bytes(tiff<std::uint16_t>(c.spec, c.rgb ? rgb16 : grey40000), "tif");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->width, 40u);
    ASSERT_EQ(r->height, 20u);
    // 21260000 + 286080000 + 43320000 = 350660000, which fits in 32 bits; divided by 10000 it is
    // 35066.
    const std::uint32_t expect = c.rgb ? (2126u * 10000 + 7152u * 40000 + 722u * 60000) / 10000 : 40000u;
    for (float v : r->pixels) ASSERT_EQ(v, static_cast<float>(expect) / 65535.0f);
  }
  TiffSpec f64{6, 5, 1, 64, SAMPLEFORMAT_IEEEFP, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false};
  auto r = imageio::decode_image_bytes(tiff<double>(f64, grey_quarter), "tif");
  ASSERT_TRUE(r) << r.error();
  // 0.25 * 65535 = 16383.75, which rounds to 16384.
  for (float v : r->pixels) EXPECT_EQ(v, 16384.0f / 65535.0f);
}

TEST(DecodeFaults, TopDownBmpKeepsItsRowOrder) {
  Bytes f = bmp(8, -2, 48);  // 8 px rows of 24 bytes, first stored row the top one
  for (int x = 0; x < 8; ++x) {
    f[54 + 3 * x] = f[54 + 3 * x + 1] = f[54 + 3 * x + 2] = 200;  // top row light
    f[54 + 24 + 3 * x] = f[54 + 24 + 3 * x + 1] = f[54 + 24 + 3 * x + 2] = 10;
  }
  auto r = imageio::decode_image_bytes(f, "bmp");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->width, 8u);
  ASSERT_EQ(r->height, 2u);
  // Equal channels pass through the weights unchanged, as these sum to 10000. Multiplying by 257
  // widens 8 bits to 16, so that 255 becomes 65535.
  EXPECT_EQ(r->pixels[0], 200.0f * 257.0f / 65535.0f);
  // Index 8 is the first pixel of the second row; a flipped image would swap these two values.
  EXPECT_EQ(r->pixels[8], 10.0f * 257.0f / 65535.0f);
}

TEST(DecodeFaults, CmykJpegAndAnimatedWebpDecode) {
  // Inverted CMYK as editors store it: C = M = Y = 255 and K = 128 is a mid grey.
  Bytes cmyk(16 * 16 * 4);
  for (std::size_t i = 0; i < cmyk.size(); i += 4) cmyk[i] = cmyk[i + 1] = cmyk[i + 2] = 255, cmyk[i + 3] = 128;
  auto c = imageio::decode_image_bytes(jpeg(cmyk, 16, 16, TJPF_CMYK, TJSAMP_444, 100), "jpg");
  ASSERT_TRUE(c) << c.error();
  // JPEG is lossy even at quality 100, hence a tolerance of two and a half 8-bit levels.
  for (float v : c->pixels) EXPECT_NEAR(v, 128.0f / 255.0f, 2.5f / 255.0f);

  // Two frames, first white then black: the first is analysed.
  WebPAnimEncoderOptions opt;
  ASSERT_TRUE(WebPAnimEncoderOptionsInit(&opt));
  WebPAnimEncoder* enc = WebPAnimEncoderNew(8, 8, &opt);
  ASSERT_NE(enc, nullptr);
  WebPConfig cfg;
  ASSERT_TRUE(WebPConfigInit(&cfg));
  // Lossless coding lets the white frame be compared with exactly 1.0 below.
  cfg.lossless = 1;
  for (int k = 0; k < 2; ++k) {
    WebPPicture pic;
    ASSERT_TRUE(WebPPictureInit(&pic));
    pic.width = pic.height = 8;
    // Must be set before WebPPictureAlloc, which uses it to choose between the argb buffer and the
    // YUV planes.
    pic.use_argb = 1;
    ASSERT_TRUE(WebPPictureAlloc(&pic));
    for (int i = 0; i < 64; ++i) pic.argb[i] = k == 0 ? 0xffffffffu : 0xff000000u;
    ASSERT_TRUE(WebPAnimEncoderAdd(enc, &pic, k * 100, &cfg));
    WebPPictureFree(&pic);
  }
  // The null frame ends the sequence. Its timestamp of 200 ms gives the second frame, which
  // started at 100, its duration.
  ASSERT_TRUE(WebPAnimEncoderAdd(enc, nullptr, 200, nullptr));
  WebPData data;
  WebPDataInit(&data);
  ASSERT_TRUE(WebPAnimEncoderAssemble(enc, &data));
  // Copied out before WebPDataClear frees the assembled bytes.
  Bytes anim(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  auto a = imageio::decode_image_bytes(anim, "webp");
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->width, 8u);
  for (float v : a->pixels) EXPECT_EQ(v, 1.0f);
}

}  // namespace

}  // namespace decode_faults_test
