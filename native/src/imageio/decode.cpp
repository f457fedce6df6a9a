// Image decoders by extension (libspng, libjpeg-turbo, libtiff, libwebp, stb for BMP) and the
// luminance rules: grey 8-bit v*257, grey 16-bit v, RGB(A) 8-bit floor(Rec.709 / 10000)*257,
// RGB(A) 16-bit floor(Rec.709 / 10000), float RGB(A) Rec.709 in double clamped to 0..1 and
// rounded to the nearest of 65535 steps.
#include "imageio/imageio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/frame_limit.hpp"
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

namespace imageio {

namespace {

// Files are read whole; beyond this no supported image within the pixel limit is plausible.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;
// Ancillary PNG chunks (text, ICC profiles) kept in memory at most.
constexpr std::size_t kMaxPngChunkBytes = 64u << 20;

hc::Error too_large(std::uint64_t w, std::uint64_t h) {
  return hc::fail("image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels exceeds the limit of " +
                  std::to_string(platform::kMaxFramePixels) + " pixels");
}

// Checks the declared size against the pixel limit; the product is taken without overflow.
hc::Expected<void> check_size(std::uint64_t w, std::uint64_t h) {
  std::uint64_t n = 0;
  if (w == 0 || h == 0) return hc::fail("image has no pixels");
  if (__builtin_mul_overflow(w, h, &n) || n > platform::kMaxFramePixels) return too_large(w, h);
  return {};
}

// A compressed stream cannot hold more than this many decoded bytes per stored byte (deflate's
// limit is about 1032:1); a file that claims more is refused before anything is allocated.
constexpr std::uint64_t kMaxInflation = 1032;

hc::Error claims_too_much(std::uint64_t w, std::uint64_t h, std::size_t bytes) {
  return hc::fail("file of " + std::to_string(bytes) + " bytes cannot hold the " + std::to_string(w) + "x" +
                  std::to_string(h) + " pixels it declares");
}

float unit(std::uint32_t s16) { return static_cast<float>(s16) / 65535.0f; }

std::uint32_t rec709(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (2126 * r + 7152 * g + 722 * b) / 10000;
}

// Integer samples (8 or 16 bits) with `channels` per pixel: 1-2 grey (+alpha), 3-4 RGB(+alpha);
// extra channels beyond those are ignored.
template <class T>
void integer_luma(const T* src, std::size_t channels, bool rgb, std::size_t n, float* out) {
  constexpr std::uint32_t scale = sizeof(T) == 1 ? 257 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const T* p = src + i * channels;
    const std::uint32_t l = rgb ? rec709(p[0], p[1], p[2]) : std::uint32_t{p[0]};
    out[i] = unit(l * scale);
  }
}

std::uint32_t float_to_16(double l) {
  return hc::saturate_cast<std::uint32_t>(std::round(std::clamp(l, 0.0, 1.0) * 65535.0));
}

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
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size())) return err(rc);
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return err(rc);
  if (auto ok = check_size(ihdr.width, ihdr.height); !ok) return hc::fail(ok.error());
  {
    // The filtered rows of at least one byte per pixel (palettes and low depths give less, so
    // one bit per pixel is the floor) come out of a deflate stream of bounded ratio.
    const std::uint64_t raw = static_cast<std::uint64_t>(ihdr.height) * (1 + (static_cast<std::uint64_t>(ihdr.width) + 7) / 8);
    if (bytes.size() * kMaxInflation < raw) return claims_too_much(ihdr.width, ihdr.height, bytes.size());
  }

  // Grey, grey+alpha, RGB and RGBA of 8 or 16 bits are decoded as stored (host-endian
  // samples); grey below 8 bits is expanded to 8, palettes to 8-bit RGBA.
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const bool deep = ihdr.bit_depth == 16;
  int fmt = SPNG_FMT_PNG;
  std::size_t channels;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = 1; if (ihdr.bit_depth < 8) fmt = SPNG_FMT_G8; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: channels = 4; fmt = SPNG_FMT_RGBA8; break;
  }

  std::size_t size = 0;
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
  if (VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f); s != VP8_STATUS_OK)
    return hc::fail(std::string("webp: ") + webp_status_text(s));
  if (auto ok = check_size(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height)); !ok)
    return hc::fail(ok.error());
  // An entropy-coded stream can describe a flat picture in very few bytes; a photo to analyse
  // does not come at less than one byte per 4096 pixels.
  const std::uint64_t npx = static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height);
  if (bytes.size() * 4096 < npx)
    return claims_too_much(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), bytes.size());
  const std::size_t w = static_cast<std::size_t>(f.width), h = static_cast<std::size_t>(f.height);
  if (f.has_animation) {
    // The first frame of an animation, composed on its canvas.
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) return hc::fail("webp: decoding failed");
    opt.color_mode = MODE_RGBA;
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> dec(WebPAnimDecoderNew(&data, &opt),
                                                                          WebPAnimDecoderDelete);
    if (!dec) return hc::fail("webp: animation cannot be read");
    WebPAnimInfo info{};
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return hc::fail("webp: animation cannot be read");
    if (auto ok = check_size(info.canvas_width, info.canvas_height); !ok) return hc::fail(ok.error());
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp) || rgba == nullptr)
      return hc::fail("webp: first frame cannot be decoded");
    LumaImage img = blank(info.canvas_width, info.canvas_height);
    integer_luma(rgba, 4, true, img.pixels.size(), img.pixels.data());
    return img;
  }
  std::vector<std::uint8_t> buf(w * h * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), buf.data(), buf.size(), f.width * 3))
    return hc::fail("webp: decoding failed");
  LumaImage img = blank(w, h);
  integer_luma(buf.data(), 3, true, img.pixels.size(), img.pixels.data());
  return img;
}

// ---- BMP (stb_image) ----

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The header's own account of the pixel data: uncompressed rows must all be in the file (the
// BMP reader would fill missing rows with zeros), a run-length stream must at least be able
// to hold the declared pixels (255 per two bytes). A negative height is a top-down image.
hc::Expected<void> check_bmp_data(std::span<const std::uint8_t> bytes, std::uint64_t& w, std::uint64_t& h) {
  if (bytes.size() < 30 || bytes[0] != 'B' || bytes[1] != 'M') return hc::fail("bmp: not a BMP file");
  const std::uint64_t offset = le32(bytes.data() + 10);
  const std::uint32_t header = le32(bytes.data() + 14);
  std::int64_t sw, sh;
  std::uint32_t bpp, compression = 0;
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    sw = bytes[18] | bytes[19] << 8;
    sh = bytes[20] | bytes[21] << 8;
    bpp = bytes[24] | bytes[25] << 8;
  } else {
    if (bytes.size() < 34) return hc::fail("bmp: header cut short");
    sw = static_cast<std::int32_t>(le32(bytes.data() + 18));
    sh = static_cast<std::int32_t>(le32(bytes.data() + 22));
    bpp = bytes[28] | bytes[29] << 8;
    compression = le32(bytes.data() + 30);
  }
  if (sw <= 0 || sh == 0) return hc::fail("bmp: image has no pixels");
  w = static_cast<std::uint64_t>(sw);
  h = static_cast<std::uint64_t>(sh < 0 ? -sh : sh);
  if (auto ok = check_size(w, h); !ok) return ok;
  const std::uint64_t have = bytes.size() > offset ? bytes.size() - offset : 0;
  if (compression == 1 || compression == 2) {  // RLE8, RLE4
    if (have * 255 / 2 < w * h / (compression == 2 ? 2 : 1)) return claims_too_much(w, h, bytes.size());
    return {};
  }
  if (compression != 0 && compression != 3 && compression != 6) return {};  // left to the reader
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  const std::uint64_t need = stride * h;
  if (have < need) {
    return hc::fail("bmp: pixel data shorter than the header declares (" + std::to_string(have) + " of " +
                    std::to_string(need) + " bytes)");
  }
  return {};
}

hc::Expected<LumaImage> decode_bmp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return hc::fail("bmp: file too large");
  std::uint64_t dw = 0, dh = 0;
  if (auto ok = check_bmp_data(bytes, dw, dh); !ok) return hc::fail(ok.error());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 0),
                                                          stbi_image_free);
  if (!px) return hc::fail(std::string("bmp: ") + stbi_failure_reason());
  if (static_cast<std::uint64_t>(w) != dw || static_cast<std::uint64_t>(h) != dh) return hc::fail("bmp: inconsistent size");
  LumaImage img = blank(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  integer_luma(px.get(), static_cast<std::size_t>(comp), comp >= 3, img.pixels.size(), img.pixels.data());
  return img;
}

// ---- TIFF (libtiff), read from memory ----

struct MemFile {
  std::span<const std::uint8_t> bytes;
  toff_t pos = 0;
  std::string error;  // the last error libtiff reported
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<MemFile*>(h);
  if (size < 0 || m->pos >= m->bytes.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  const toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  m->pos = base + off;
  return m->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  static_cast<MemFile*>(user)->error = std::string(module ? module : "tiff") + ": " + buf;
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Integer samples of 8 or 16 bits and IEEE floats of 32 or 64 bits, grey or RGB, in strips or
// tiles, with the samples of a pixel together or in separate planes, are read at their own
// depth: each sample is added, with its Rec. 709 weight, into a per-pixel sum (integers in
// 32 bits, floats in double), so the luminance rules hold whatever the layout. Every other
// kind goes through libtiff's 8-bit RGBA reader.
struct TiffLayout {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 1, spp = 1, fmt = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  std::uint32_t tw = 0, th = 0;  // tile size, or width and rows per strip
};

// Weight of channel c in the luminance sum: grey takes channel 0 whole, RGB the Rec. 709
// weights out of 10000; other channels (alpha) none.
std::uint32_t channel_weight(bool rgb, std::uint16_t c) {
  if (!rgb) return c == 0 ? 10000u : 0u;
  return c == 0 ? 2126u : c == 1 ? 7152u : c == 2 ? 722u : 0u;
}

double sample_at(const std::uint8_t* p, const TiffLayout& l) {
  switch (l.bits) {
    case 8: return *p;
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

hc::Expected<LumaImage> read_tiff_at_depth(TIFF* tif, const TiffLayout& l, const std::function<hc::Error(const char*)>& err) {
  const bool rgb = l.photometric == PHOTOMETRIC_RGB;
  const bool is_float = l.fmt == SAMPLEFORMAT_IEEEFP;
  const std::size_t n = static_cast<std::size_t>(l.w) * l.h;
  std::vector<std::uint32_t> isum(is_float ? 0 : n, 0);
  std::vector<double> fsum(is_float ? n : 0, 0.0);
  const std::size_t bps = l.bits / 8;
  const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.spp > 1;
  const std::uint16_t planes = separate ? l.spp : 1;
  const std::uint16_t per_px = separate ? 1 : l.spp;  // samples per pixel in one block
  const tmsize_t block = l.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (block <= 0) return err("tiff: bad block size");
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(block));
  const std::uint32_t bw = l.tiled ? l.tw : l.w, bh = l.th;
  if (bw == 0 || bh == 0) return err("tiff: bad block size");
  if (static_cast<std::uint64_t>(bw) * bh * per_px * bps > static_cast<std::uint64_t>(block)) return err("tiff: bad block size");
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t by = 0; by < l.h; by += bh) {
      for (std::uint32_t bx = 0; bx < l.w; bx += bw) {
        tmsize_t got;
        if (l.tiled) {
          got = TIFFReadTile(tif, buf.data(), bx, by, 0, plane);
        } else {
          const tstrip_t strip = TIFFComputeStrip(tif, by, plane);
          got = TIFFReadEncodedStrip(tif, strip, buf.data(), block);
        }
        if (got < 0) return err("tiff: read error");
        const std::uint32_t rows = std::min(bh, l.h - by), cols = std::min(bw, l.w - bx);
        // A short last strip holds only its own rows.
        if (static_cast<std::uint64_t>(got) < static_cast<std::uint64_t>(rows - 1) * bw * per_px * bps +
                                                  static_cast<std::uint64_t>(cols) * per_px * bps)
          return err("tiff: pixel data shorter than declared");
        for (std::uint32_t y = 0; y < rows; ++y) {
          const std::uint8_t* row = buf.data() + static_cast<std::size_t>(y) * bw * per_px * bps;
          const std::size_t o = static_cast<std::size_t>(by + y) * l.w + bx;
          for (std::uint32_t x = 0; x < cols; ++x) {
            for (std::uint16_t k = 0; k < per_px; ++k) {
              const std::uint16_t c = separate ? plane : k;
              const std::uint32_t wgt = channel_weight(rgb, c);
              if (wgt == 0) continue;
              const double v = sample_at(row + (static_cast<std::size_t>(x) * per_px + k) * bps, l);
              if (is_float) fsum[o + x] += static_cast<double>(wgt) * v;
              else isum[o + x] += wgt * static_cast<std::uint32_t>(v);
            }
          }
        }
      }
    }
  }
  LumaImage img = blank(l.w, l.h);
  const std::uint32_t scale = l.bits == 8 ? 257 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    img.pixels[i] = is_float ? unit(float_to_16(fsum[i] / 10000.0)) : unit(isum[i] / 10000 * scale);
  }
  return img;
}

hc::Expected<LumaImage> decode_tiff(std::span<const std::uint8_t> bytes) {
  MemFile mem{bytes, 0, {}};
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_warning, &mem);
  std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
      TIFFClientOpenExt("image", "rm", &mem, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap,
                        opts.get()),
      TIFFClose);
  std::function<hc::Error(const char*)> err = [&](const char* fallback) {
    return hc::fail(mem.error.empty() ? std::string(fallback) : mem.error);
  };
  if (!tif) return err("tiff: cannot open");
  TiffLayout l;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &l.w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &l.h))
    return err("tiff: missing image size");
  if (auto ok = check_size(l.w, l.h); !ok) return hc::fail(ok.error());
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &l.fmt);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &l.compression);
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = PHOTOMETRIC_MINISBLACK;
  l.tiled = TIFFIsTiled(tif.get()) != 0;
  if (l.tiled) {
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &l.tw);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &l.th);
  } else {
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &l.th);
    l.th = std::min(std::max<std::uint32_t>(l.th, 1), l.h);
  }
  {
    // What the file can hold: uncompressed samples exactly, compressed ones within a bounded
    // ratio; checked before any pixel buffer is allocated.
    const std::uint64_t raw = static_cast<std::uint64_t>(l.w) * l.h * std::max<std::uint16_t>(l.spp, 1) *
                              std::max<std::uint16_t>(l.bits, 1) / 8;
    const std::uint64_t have = bytes.size();
    if (l.compression == COMPRESSION_NONE ? have < raw : have * kMaxInflation < raw)
      return claims_too_much(l.w, l.h, bytes.size());
  }

  const bool grey = l.photometric == PHOTOMETRIC_MINISBLACK && l.spp >= 1;
  const bool rgb = l.photometric == PHOTOMETRIC_RGB && l.spp >= 3;
  const bool int_depth = l.fmt == SAMPLEFORMAT_UINT && (l.bits == 8 || l.bits == 16);
  const bool float_depth = l.fmt == SAMPLEFORMAT_IEEEFP && (l.bits == 32 || l.bits == 64);
  if ((grey || rgb) && (int_depth || float_depth)) return read_tiff_at_depth(tif.get(), l, err);
  LumaImage img = blank(l.w, l.h);
  std::vector<std::uint32_t> rgba(static_cast<std::size_t>(l.w) * l.h);
  if (!TIFFReadRGBAImageOriented(tif.get(), l.w, l.h, rgba.data(), ORIENTATION_TOPLEFT, 0)) return err("tiff: unsupported layout");
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const std::uint32_t p = rgba[i];
    img.pixels[i] = unit(rec709(TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)) * 257);
  }
  return img;
}

// The bytes of an open regular file, within the size limit.
hc::Expected<std::vector<std::uint8_t>> read_fd(int fd) {
  auto r = platform::read_all(fd, kMaxFileBytes);
  if (r.too_large) return hc::fail("file too large");
  if (!r.ok()) return hc::fail(std::generic_category().message(r.err));
  return std::move(r.bytes);
}

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Whether the first bytes of a file are the signature of the format its extension names
// (extensions without a known signature pass).
bool signature_matches(std::span<const std::uint8_t> b, std::string_view ext) {
  if (ext == "png") return starts_with(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  if (ext == "jpg" || ext == "jpeg") return starts_with(b, {0xFF, 0xD8});
  if (ext == "tif" || ext == "tiff")
    return starts_with(b, {'I', 'I', 42, 0}) || starts_with(b, {'M', 'M', 0, 42}) || starts_with(b, {'I', 'I', 43, 0}) ||
           starts_with(b, {'M', 'M', 0, 43});
  if (ext == "webp") return starts_with(b, {'R', 'I', 'F', 'F'}) && starts_with(b, {'W', 'E', 'B', 'P'}, 8);
  if (ext == "bmp") return starts_with(b, {'B', 'M'});
  return true;
}

}  // namespace

hc::Expected<LumaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, std::string_view ext) {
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
  if (!opened.ok()) return hc::fail(platform::open_failure_text(opened));
  return decode_image_fd(opened.fd.get(), ext);
}

hc::Expected<LumaImage> decode_image_fd(int fd, std::string_view ext) {
  // The first bytes decide: a file whose signature is not its extension's format is refused
  // with its decoder's own text (given only those bytes), before the rest is read.
  std::uint8_t head[4096];
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  const long long got = platform::pread_full(fd, head, sizeof head, start > 0 ? static_cast<std::uint64_t>(start) : 0);
  if (got < 0) return hc::fail(std::generic_category().message(errno));
  const std::span<const std::uint8_t> first(head, static_cast<std::size_t>(got));
  if (!signature_matches(first, ext)) {
    auto refused = decode_image_bytes(first, ext);
    if (!refused) return hc::fail(refused.error());
  }
  auto bytes = read_fd(fd);
  if (!bytes) return hc::fail(bytes.error());
  return decode_image_bytes(*bytes, ext);
}

}  // namespace imageio
