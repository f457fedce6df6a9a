// TIFF through libtiff, read from memory: integer and float samples at their own depth in any
// strip, tile or plane layout, every other kind through libtiff's 8-bit RGBA reader.
#include "imageio/decode_shared.hpp"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace imageio {

namespace {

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

}  // namespace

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

}  // namespace imageio
