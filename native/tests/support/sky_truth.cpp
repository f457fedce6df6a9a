/*
 * Draws a synthetic star field with known contents and encodes it as PNG or JPEG. Stars and trails
 * are first added as Gaussian spots to a luminance plane and three colour planes, then come
 * background and noise, then hot pixels; star and hot pixel positions are recorded on the way. One
 * seeded generator supplies all the randomness, so an added or removed draw changes what follows
 * it. The PNG holds the luminance plane, the JPEG the colour planes.
 */
#include "support/sky_truth.hpp"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace hc_test {

namespace {

struct Tint {
  double r = 1, g = 1, b = 1;  // luminance-preserving: 0.2126 r + 0.7152 g + 0.0722 b = 1
};

Tint tint(double red_shift) {
  // red_shift > 0 reddens, < 0 blues, with the Rec. 709 luminance kept.
  Tint t;
  t.r = 1 + red_shift;
  // Blue moves twice as far as red, the other way, and green is solved from the luminance weights.
  // A shift of 0.1 gives r = 1.1, b = 0.8 and g of about 0.990.
  t.b = 1 - 2 * red_shift;
  t.g = (1 - 0.2126 * t.r - 0.0722 * t.b) / 0.7152;
  return t;
}

void splat(TruthField& f, double x, double y, double peak, double sigma, const Tint& t) {
  // At 5 sigma the Gaussian has fallen to about 4 millionths of its peak, so the cut leaves no
  // visible edge.
  const int rad = static_cast<int>(std::ceil(5 * sigma));
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  for (int yy = cy - rad; yy <= cy + rad; ++yy) {
    if (yy < 0 || yy >= static_cast<int>(f.height)) continue;
    for (int xx = cx - rad; xx <= cx + rad; ++xx) {
      if (xx < 0 || xx >= static_cast<int>(f.width)) continue;
      // Distances are taken from the exact position, not the rounded centre, which keeps the
      // sub-pixel place of the star.
      const double dx = xx - x, dy = yy - y;
      const double v = peak * std::exp(-0.5 * (dx * dx + dy * dy) / (sigma * sigma));
      const std::size_t i = static_cast<std::size_t>(yy) * f.width + static_cast<std::size_t>(xx);
      f.pixels[i] += static_cast<float>(v);
      // A field may carry luminance alone, with empty colour planes.
      if (!f.r.empty()) {
        f.r[i] += static_cast<float>(v * t.r);
        f.g[i] += static_cast<float>(v * t.g);
        f.b[i] += static_cast<float>(v * t.b);
      }
    }
  }
}

std::uint16_t to16(float v) {
  // Clamping first makes noise below 0 and star cores above 1 saturate instead of wrapping round:
  // 0.5 gives 32768, 1.2 gives 65535.
  return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
}
std::uint8_t to8(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

// Adds an untinted star to an existing field and records it without checking its distance to the
// others. The recorded signal-to-noise ratio is 0 when the field has no noise, which avoids a
// division by zero.
void add_star(TruthField& f, double x, double y, double peak, double sigma) {
  splat(f, x, y, peak, sigma, Tint{});
  f.stars.push_back({x, y, peak, f.noise > 0 ? peak / f.noise : 0});
}

TruthField render_truth_field(const TruthOptions& o) {
  TruthField f;
  f.width = o.width;
  f.height = o.height;
  f.noise = o.noise;
  const std::size_t n = static_cast<std::size_t>(o.width) * o.height;
  f.pixels.assign(n, 0.0f);
  f.r.assign(n, 0.0f);
  f.g.assign(n, 0.0f);
  f.b.assign(n, 0.0f);
  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> gauss(0, 1);

  // Stars, at least min_separation apart and 8 px from the edges.
  const double lmin = std::log(o.snr_min), lmax = std::log(o.snr_max);
  std::size_t tries = 0;
  // At most 50 tries per wanted star, so a crowded field ends with fewer stars instead of looping
  // for ever.
  while (f.stars.size() < o.stars && tries++ < o.stars * 50) {
    const double x = 8 + u(rng) * (o.width - 16), y = 8 + u(rng) * (o.height - 16);
    bool near = false;
    for (const auto& s : f.stars) near = near || std::hypot(s.x - x, s.y - y) < o.min_separation;
    if (near) continue;
    const double snr = std::exp(lmin + u(rng) * (lmax - lmin));
    const double peak = snr * o.noise;
    splat(f, x, y, peak, o.psf_sigma, tint(0.3 * (u(rng) - 0.5)));
    f.stars.push_back({x, y, peak, snr});
  }
  for (const auto& t : o.trails) {
    const double len = std::hypot(t.x1 - t.x0, t.y1 - t.y0);
    // Two steps per pixel, and at least one so that a trail of no length does not divide by zero.
    // Spots half a pixel apart add up to 2.5066 * sigma / 0.5 times the peak of one, which the
    // factor below cancels; a change of spacing must change its 0.5 as well.
    const int steps = std::max(1, static_cast<int>(len * 2));
    for (int i = 0; i <= steps; ++i) {
      const double a = static_cast<double>(i) / steps;
      // Splats every half pixel add up to a line whose cross-section peaks at `peak`.
      splat(f, t.x0 + a * (t.x1 - t.x0), t.y0 + a * (t.y1 - t.y0), t.peak * 0.5 / (2.5066 * o.psf_sigma),
            o.psf_sigma, Tint{});
    }
  }
  // Background (flat or a gradient along x), its faint blue tint, photon-like noise.
  const Tint sky = tint(-0.05);
  for (std::uint32_t y = 0; y < o.height; ++y) {
    for (std::uint32_t x = 0; x < o.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * o.width + x;
      // A negative gradient_to means a flat sky. From 0.1 to 0.2 over 101 columns, column 50 gets
      // 0.15.
      const double bg = o.gradient_to >= 0
                            ? o.background + (o.gradient_to - o.background) * x / std::max(1u, o.width - 1)
                            : o.background;
      // Read before the background is added, so it holds starlight and trails alone. With noise
      // 0.01 and signal 0.5, the deviation rises to about 0.0141.
      const double signal = f.pixels[i];
      const double sd = std::sqrt(o.noise * o.noise + 0.0002 * signal);
      const double nz = sd * gauss(rng);
      // Colour noise that leaves luminance unchanged: red gains it, blue loses twice as much, and
      // the green term makes up the weighted difference. The main noise `nz` is the same in the
      // three planes.
      const double chroma = 0.3 * o.noise * gauss(rng);
      f.pixels[i] = static_cast<float>(signal + bg + nz);
      f.r[i] += static_cast<float>(bg * sky.r + nz + chroma);
      f.g[i] += static_cast<float>(bg * sky.g + nz - chroma * (0.2126 - 2 * 0.0722) / 0.7152);
      f.b[i] += static_cast<float>(bg * sky.b + nz - 2 * chroma);
    }
  }
  // Added after the noise, each to a single pixel and equally in the four planes, so they are
  // sharp and colourless, unlike the stars. Amplitudes run from 20 to 150 times the noise; a pixel
  // drawn twice is raised and listed twice.
  for (std::size_t k = 0; k < o.hot_pixels; ++k) {
    const auto x = static_cast<std::uint32_t>(4 + u(rng) * (o.width - 8));
    const auto y = static_cast<std::uint32_t>(4 + u(rng) * (o.height - 8));
    const double amp = (20 + 130 * u(rng)) * o.noise;
    const std::size_t i = static_cast<std::size_t>(y) * o.width + x;
    f.pixels[i] += static_cast<float>(amp);
    f.r[i] += static_cast<float>(amp);
    f.g[i] += static_cast<float>(amp);
    f.b[i] += static_cast<float>(amp);
    f.hot.emplace_back(x, y);
  }
  return f;
}

std::vector<std::uint8_t> encode_png16(const TruthField& f) {
  // libspng takes 16-bit samples in host byte order and writes them big-endian.
  std::vector<std::uint8_t> raw(f.pixels.size() * 2);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) {
    const std::uint16_t v = to16(f.pixels[i]);
    std::memcpy(raw.data() + 2 * i, &v, 2);
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = f.width;
  ihdr.height = f.height;
  ihdr.bit_depth = 16;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  const int rc = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  // The caller owns this buffer, so it is copied and then released with free.
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<std::uint8_t> out;
  if (rc == 0 && buf) out.assign(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  // Thrown only after the buffer and context are released.
  if (out.empty()) throw std::runtime_error("png encoding failed");
  return out;
}

std::vector<std::uint8_t> encode_jpeg(const TruthField& f, int quality) {
  std::vector<std::uint8_t> rgb(f.pixels.size() * 3);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) {
    // Needs the colour planes filled to the size of `pixels`.
    rgb[3 * i] = to8(f.r[i]);
    rgb[3 * i + 1] = to8(f.g[i]);
    rgb[3 * i + 2] = to8(f.b[i]);
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // 4:2:0 sampling stores colour at half resolution both ways, so fine colour detail is lost at
  // any quality.
  const int rc = tjCompress2(tj, rgb.data(), static_cast<int>(f.width), 0, static_cast<int>(f.height), TJPF_RGB, &buf,
                             &len, TJSAMP_420, quality, 0);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  if (out.empty()) throw std::runtime_error("jpeg encoding failed");
  return out;
}

}  // namespace hc_test
