// Image decoders by extension (libspng, libjpeg-turbo, libtiff, libwebp, stb for BMP) and the
// luminance rules: grey 8-bit v*257, grey 16-bit v, RGB(A) 8-bit floor(Rec.709 / 10000)*257,
// RGB(A) 16-bit floor(Rec.709 / 10000), float RGB(A) Rec.709 in double clamped to 0..1 and
// rounded to the nearest of 65535 steps.
#include "lib/image_decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/numbers.hpp"
#include "platform/user_file.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace lib {

namespace {

// Files are read whole; beyond this no supported image within the pixel limit is plausible.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;
// Ancillary PNG chunks (text, ICC profiles) kept in memory at most.
constexpr std::size_t kMaxPngChunkBytes = 64u << 20;

// Both sides go into the text as plain numbers, so a size whose product would overflow can still
// be reported.
hc::Error too_large(std::uint64_t w, std::uint64_t h) {
  return hc::fail("image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
                  std::to_string(kMaxDecodedPixels) + " pixels");
}

// Checks the declared size against the pixel limit; the product is taken without overflow.
hc::Expected<void> check_size(std::uint64_t w, std::uint64_t h) {
  // The size comes from a file header, so every decoder here calls this before it allocates
  // pixels. An empty side is refused first. When the multiplication wraps, the builtin returns
  // true and the test stops there, so the truncated n is not compared with the limit.
  std::uint64_t n = 0;
  if (w == 0 || h == 0) return hc::fail("image has no pixels");
  if (__builtin_mul_overflow(w, h, &n) || n > kMaxDecodedPixels) return too_large(w, h);
  return {};
}

// Maps the 16-bit scale to 0..1: 0 gives 0.0 and 65535 gives exactly 1.0. The argument must
// already be at most 65535, as nothing is clamped here.
float unit(std::uint32_t s16) { return static_cast<float>(s16) / 65535.0f; }

// The weights add up to 10000, so equal channels come back unchanged: r = g = b = 255 gives
// 2550000 / 10000 = 255. With 16-bit samples the sum reaches at most 10000 * 65535 = 655350000,
// which fits 32 bits. The division rounds down: pure blue 255 gives 184110 / 10000 = 18.
std::uint32_t rec709(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (2126 * r + 7152 * g + 722 * b) / 10000;
}

// Integer samples (8 or 16 bits) with `channels` per pixel: 1-2 grey (+alpha), 3-4 RGB(+alpha);
// extra channels beyond those are ignored.
template <class T>
void integer_luma(const T* src, std::size_t channels, bool rgb, std::size_t n, float* out) {
  // Stretches 8-bit values over the full 16-bit range, since 255 * 257 = 65535; 16-bit samples are
  // already on that scale.
  constexpr std::uint32_t scale = sizeof(T) == 1 ? 257 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const T* p = src + i * channels;
    // Alpha sits after the colour samples and is not read, so transparency has no effect. For
    // 8-bit red (255, 0, 0) the luma is 542130 / 10000 = 54, then 54 * 257 = 13878, stored as
    // about 0.212.
    const std::uint32_t l = rgb ? rec709(p[0], p[1], p[2]) : std::uint32_t{p[0]};
    out[i] = unit(l * scale);
  }
}

// Clamping comes before scaling, so samples outside 0..1 end at black or white: 1.7 gives 65535
// and -0.2 gives 0. std::round takes halves away from zero, so 0.5 becomes 32767.5 and then 32768.
std::uint32_t float_to_16(double l) {
  return hc::saturate_cast<std::uint32_t>(std::round(std::clamp(l, 0.0, 1.0) * 65535.0));
}

// Float samples pass through the same 65536 levels as integer ones, so a float image and its
// 16-bit counterpart share one output grid. The weighted sum is taken in double and is rounded
// once, at the end.
void float_luma(const float* src, std::size_t channels, bool rgb, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = src + i * channels;
    const double l = rgb ? (2126.0 * p[0] + 7152.0 * p[1] + 722.0 * p[2]) / 10000.0 : static_cast<double>(p[0]);
    out[i] = unit(float_to_16(l));
  }
}

// Callers have passed w and h through check_size, which keeps the product within the pixel limit.
// The pixels are laid out row by row without padding, which the decoders rely on when they fill
// the whole image in one pass.
LumaImage blank(std::size_t w, std::size_t h) {
  LumaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(w * h);
  return img;
}

// ---- PNG (libspng) ----

hc::Expected<LumaImage> decode_png(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return hc::fail("spng: out of memory");
  auto err = [](int rc) { return hc::fail(std::string("spng: ") + spng_strerror(rc)); };
  spng_set_chunk_limits(ctx.get(), kMaxPngChunkBytes, kMaxPngChunkBytes);
  // libspng reads straight from the caller's bytes rather than from a copy, so they must stay
  // alive as long as ctx. Its functions return 0 on success, hence any non-zero rc is an error.
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return err(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return err(rc);
  // The header alone gives the size, so an oversized image is refused before its pixels are
  // decompressed.
  if (auto ok = check_size(ihdr.width, ihdr.height); !ok) return hc::fail(ok.error());

  // Grey, grey+alpha, RGB and RGBA of 8 or 16 bits are decoded as stored (host-endian
  // samples); grey below 8 bits is expanded to 8, palettes to 8-bit RGBA.
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const bool deep = ihdr.bit_depth == 16;
  int fmt = SPNG_FMT_PNG;
  std::size_t channels;
  // channels must match the sample count of the layout that fmt produces, because integer_luma
  // steps through the buffer by it. The default case is the palette type: its indices become four
  // 8-bit samples, and as palette images have at most 8 bits, deep is false for them.
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = 1; if (ihdr.bit_depth < 8) fmt = SPNG_FMT_G8; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: channels = 4; fmt = SPNG_FMT_RGBA8; break;
  }

  std::size_t size = 0;
  // The byte count depends on fmt, so it is asked for after the format is chosen. A 2x1 RGB image
  // of 16 bits needs 2 * 3 * 2 = 12 bytes.
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size)) return err(rc);
  std::vector<std::uint8_t> buf(size);
  if (int rc = spng_decode_image(ctx.get(), buf.data(), buf.size(), fmt, 0)) return err(rc);
  LumaImage img = blank(ihdr.width, ihdr.height);
  const std::size_t n = img.pixels.size();
  if (deep)
    integer_luma(reinterpret_cast<const std::uint16_t*>(buf.data()), channels, !grey, n, img.pixels.data());
  else
    integer_luma(buf.data(), channels, !grey, n, img.pixels.data());
  return img;
}

// ---- JPEG (libjpeg-turbo) ----

hc::Expected<LumaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
  // No handle exists at this point, so the error text is asked for with a null one; the err lambda
  // below uses the handle's own text.
  if (!tj) return hc::fail(std::string("turbojpeg: ") + tjGetErrorStr2(nullptr));
  auto err = [&] { return hc::fail(std::string("turbojpeg: ") + tjGetErrorStr2(tj.get())); };
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // The library takes the length as unsigned long, which has 32 bits on some platforms; a longer
  // input would be cut short by the conversion.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<unsigned long>::max())) return hc::fail("file too large");
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &w, &h, &subsamp, &colorspace) != 0) return err();
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok) return hc::fail(ok.error());
  const bool grey = colorspace == TJCS_GRAY;
  const std::size_t channels = grey ? 1 : 3;
  // Rows are packed without padding, which matches the pitch of 0 passed to the decompressor. Grey
  // files are decoded to one channel, so their luma is the stored grey rather than a weighted sum.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * channels);
  // Warnings (a damaged but decodable stream) keep the decoded pixels; errors refuse the file.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), buf.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING)
    return err();
  LumaImage img = blank(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  integer_luma(buf.data(), channels, !grey, img.pixels.size(), img.pixels.data());
  return img;
}

// ---- WebP (libwebp) ----

const char* webp_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "decoding failed";
  }
}

hc::Expected<LumaImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures f{};
  // Parses the header without decoding, which gives both a specific status text and the size to
  // check before the buffer is allocated.
  if (VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f); s != VP8_STATUS_OK)
    return hc::fail(std::string("webp: ") + webp_status_text(s));
  if (auto ok = check_size(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height)); !ok)
    return hc::fail(ok.error());
  const std::size_t w = static_cast<std::size_t>(f.width), h = static_cast<std::size_t>(f.height);
  std::vector<std::uint8_t> buf(w * h * 3);
  // The row stride is three bytes per pixel, and asking for RGB drops any alpha. This call reports
  // failure by a null pointer without a status code, hence the fixed text.
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), buf.data(), buf.size(), f.width * 3))
    return hc::fail("webp: decoding failed");
  LumaImage img = blank(w, h);
  integer_luma(buf.data(), 3, true, img.pixels.size(), img.pixels.data());
  return img;
}

// ---- BMP (stb_image) ----

hc::Expected<LumaImage> decode_bmp(std::span<const std::uint8_t> bytes) {
  // stb takes the length as int. The file size limit of 2^31 bytes is one above the largest 32-bit
  // int, 2147483647, so it does not replace this test.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return hc::fail("bmp: file too large");
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) return hc::fail(std::string("bmp: ") + stbi_failure_reason());
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)); !ok) return hc::fail(ok.error());
  // Asking for 0 components keeps the file's own count, which stb writes to comp; the luma step
  // below needs that count both as its stride and to tell grey from colour.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 0),
                                                          stbi_image_free);
  if (!px) return hc::fail(std::string("bmp: ") + stbi_failure_reason());
  LumaImage img = blank(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  integer_luma(px.get(), static_cast<std::size_t>(comp), comp >= 3, img.pixels.size(), img.pixels.data());
  return img;
}

// ---- TIFF (libtiff), read from memory ----

struct MemFile {
  // A view of the caller's bytes, not a copy; they must outlive the TIFF handle that reads through
  // this struct.
  std::span<const std::uint8_t> bytes;
  toff_t pos = 0;
  std::string error;  // the last error libtiff reported
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<MemFile*>(h);
  // Reading at or past the end gives 0 bytes, and a read that crosses the end is shortened: with
  // 10 bytes, pos 8 and size 4, two bytes are copied. libtiff sees the short count and reports the
  // error itself.
  if (size < 0 || m->pos >= m->bytes.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  // Any other whence counts from the start. toff_t is unsigned, so a negative offset arrives
  // wrapped and the addition wraps back: pos 10 with an offset of -4 gives 6. A position past the
  // end is accepted here and makes the next mem_read return 0.
  const toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  m->pos = base + off;
  return m->pos;
}
// The bytes belong to the caller, so closing releases nothing.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
// Returning 0 says that the file cannot be mapped, so libtiff goes through mem_read.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  // The text is cut at 511 characters and replaces the previous one. Returning 1 marks the message
  // as handled, so libtiff does not pass it on to its global handlers, which print to stderr by
  // default.
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  static_cast<MemFile*>(user)->error = std::string(module ? module : "tiff") + ": " + buf;
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Strip-organised contiguous grey or RGB images of 8/16-bit integers or 32-bit floats are
// read at their own depth; every other layout goes through libtiff's 8-bit RGBA reader.
hc::Expected<LumaImage> decode_tiff(std::span<const std::uint8_t> bytes) {
  // Declared before tif so that it is destroyed after it: TIFFClose may still call the callbacks,
  // which use this object.
  MemFile mem{bytes, 0, {}};
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  // The handlers are attached to the open options, so errors raised while opening also reach mem
  // and stay separate from other TIFF handles in the process.
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_warning, &mem);
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
      TIFFClientOpenExt("image", "rm", &mem, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap,
                        opts.get()),
      TIFFClose);
  auto err = [&](const char* fallback) { return hc::fail(mem.error.empty() ? std::string(fallback) : mem.error); };
  if (!tif) return err("tiff: cannot open");
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 1, spp = 1, fmt = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return err("tiff: missing image size");
  if (auto ok = check_size(w, h); !ok) return hc::fail(ok.error());
  // The defaulted getter fills in the standard's value when a tag is absent, so a file without
  // these tags is still classified correctly below.
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;

  // Samples beyond the first for grey, or the third for RGB, are skipped as extra channels. Other
  // photometric kinds, such as palette or white-is-zero, leave both flags false and take the RGBA
  // path.
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && spp >= 1;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  const bool int_depth = fmt == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
  const bool float_depth = fmt == SAMPLEFORMAT_IEEEFP && bits == 32;
  LumaImage img = blank(w, h);
  if ((grey || rgb) && (int_depth || float_depth) && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif.get())) {
    const tmsize_t line = TIFFScanlineSize(tif.get());
    // The bytes that the row loop will read: 100 pixels of 16-bit RGB need 100 * 3 * 2 = 600. A
    // shorter scanline is refused, as the copies below would run past the end of row.
    const std::size_t need = static_cast<std::size_t>(w) * spp * (bits / 8);
    if (line <= 0 || static_cast<std::size_t>(line) < need) return err("tiff: bad scanline size");
    std::vector<std::uint8_t> row(static_cast<std::size_t>(line));
    // Aligned copies of one row's samples, allocated once for the whole image.
    std::vector<float> f(float_depth ? static_cast<std::size_t>(w) * spp : 0);
    // Stays empty unless the samples are 16-bit integers; 8-bit rows are used directly from row.
    std::vector<std::uint16_t> s(!float_depth && bits == 16 ? static_cast<std::size_t>(w) * spp : 0);
    // Rows are taken in ascending order because compressed strips are decoded sequentially from
    // their start.
    for (std::uint32_t y = 0; y < h; ++y) {
      // One unreadable row refuses the whole image, so no partly filled result is returned.
      if (TIFFReadScanline(tif.get(), row.data(), y, 0) < 0) return err("tiff: read error");
      float* out = img.pixels.data() + static_cast<std::size_t>(y) * w;
      if (float_depth) {
        std::memcpy(f.data(), row.data(), f.size() * sizeof(float));
        float_luma(f.data(), spp, rgb, w, out);
      } else if (bits == 16) {
        std::memcpy(s.data(), row.data(), s.size() * sizeof(std::uint16_t));
        integer_luma(s.data(), spp, rgb, w, out);
      } else {
        integer_luma(row.data(), spp, rgb, w, out);
      }
    }
    return img;
  }
  // This path yields 8 bits per channel whatever the file's depth, packed in one 32-bit word per
  // pixel. The top-left orientation is requested because libtiff's plain RGBA reader starts with
  // the bottom row.
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) return err("tiff: unsupported layout");
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const std::uint32_t p = rgba[i];
    // The same 8-bit rule as integer_luma, applied to unpacked words: white gives 255, then 65535,
    // then 1.0.
    img.pixels[i] = unit(rec709(TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)) * 257);
  }
  return img;
}

// The bytes of an open regular file, within the size limit.
hc::Expected<std::vector<std::uint8_t>> read_fd(int fd) {
  // The size refusal is tested before the system error, so that it keeps its own text.
  auto r = platform::read_all(fd, kMaxFileBytes);
  if (r.too_large) return hc::fail("file too large");
  if (!r.ok()) return hc::fail(std::generic_category().message(r.err));
  return std::move(r.bytes);
}

}  // namespace

hc::Expected<LumaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, std::string_view ext) {
  // ext must be lower case and without its dot, since the comparison is exact. The content is not
  // inspected to choose a decoder: a PNG named .jpg goes to the JPEG decoder and is refused there.
  // FITS extensions, which the path guards accept, end in the error below.
  if (ext == "png") return decode_png(bytes);
  if (ext == "jpg" || ext == "jpeg") return decode_jpeg(bytes);
  if (ext == "tif" || ext == "tiff") return decode_tiff(bytes);
  if (ext == "webp") return decode_webp(bytes);
  if (ext == "bmp") return decode_bmp(bytes);
  return hc::fail("unsupported image format");
}

hc::Expected<LumaImage> decode_image_file(const std::string& path, std::string_view ext) {
  // Never blocks: a named pipe or device is refused from its status, before any open.
  auto opened = platform::open_path(path, platform::OpenKind::RegularFile);
  // opened stays in scope until decode_image_fd has returned, so the descriptor remains valid for
  // the whole read.
  if (!opened.ok()) return hc::fail(platform::open_failure_text(opened));
  return decode_image_fd(opened.fd.get(), ext);
}

hc::Expected<LumaImage> decode_image_fd(int fd, std::string_view ext) {
  // The descriptor is borrowed: it is read but not closed here. The whole file is in memory before
  // decoding starts, and the buffer outlives the decoder that views it.
  auto bytes = read_fd(fd);
  if (!bytes) return hc::fail(bytes.error());
  return decode_image_bytes(*bytes, ext);
}

}  // namespace lib
