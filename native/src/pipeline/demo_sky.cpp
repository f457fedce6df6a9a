// Synthetic demo sky: graded, vignetted background with triangular noise, Gaussian stars, four
// hot pixels and the variant's feature (trails or an elongated blob). Single precision
// throughout, values 0..1, integer pixel coordinates without a half-pixel offset.
#include <algorithm>
#include <cmath>

#include "pipeline/pipeline.hpp"
#include "platform/numbers.hpp"

namespace pipeline {

namespace {

// s <- 1664525 s + 1013904223 (mod 2^32); a draw is the top 24 bits of the new state in [0, 1).
struct Lcg {
  // Unsigned 32-bit state makes the mod 2^32 wrap well defined. The seed is the starting state and
  // is never output itself, since next() steps before it draws.
  std::uint32_t s;
  float next() {
    s = 1664525u * s + 1013904223u;
    // Keeping 24 bits makes the conversion to float exact, so the largest draw is
    // 16777215/16777216 and 1.0 is never returned.
    return static_cast<float>(s >> 8) / 16777216.0f;
  }
};

std::int64_t trunc_i64(float v) { return hc::saturate_cast<std::int64_t>(v); }

}  // namespace

// Adds a line segment with a Gaussian cross-section, weighting each pixel by its distance to the
// nearest point of the segment. Light is added without an upper limit, so the caller clamps
// afterwards; sigma must not be zero.
void draw_trail(std::span<float> frame, std::uint64_t width, std::uint64_t height, float x0,
                float y0, float x1, float y1, float amplitude, float sigma) {
  // At 4 sigma the profile is down to exp(-8), about 0.0003 of the amplitude, so the cut edge is
  // invisible. Sigma 1.3 gives a margin of 6 px.
  const float m = std::ceil(4.0f * sigma);
  const std::int64_t W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
  // The box bounds are inclusive and clipped to the frame; a trail wholly outside leaves an empty
  // range and writes nothing.
  const std::int64_t xa = std::max<std::int64_t>(trunc_i64(std::fmin(x0, x1) - m), 0);
  const std::int64_t xb = std::min<std::int64_t>(trunc_i64(std::fmax(x0, x1) + m), W - 1);
  const std::int64_t ya = std::max<std::int64_t>(trunc_i64(std::fmin(y0, y1) - m), 0);
  const std::int64_t yb = std::min<std::int64_t>(trunc_i64(std::fmax(y0, y1) + m), H - 1);
  const float dx = x1 - x0, dy = y1 - y0;
  // The floor keeps the division below defined when both end points coincide; t is then 0 and the
  // trail becomes a round spot.
  const float l2 = std::fmax(dx * dx + dy * dy, 1e-9f);
  const float s2 = sigma * sigma;
  for (std::int64_t py = ya; py <= yb; ++py) {
    for (std::int64_t px = xa; px <= xb; ++px) {
      const float rx = static_cast<float>(px) - x0, ry = static_cast<float>(py) - y0;
      // Clamping the projection to the segment gives the trail rounded ends instead of an infinite
      // line.
      const float t = std::clamp((rx * dx + ry * dy) / l2, 0.0f, 1.0f);
      const float ex = rx - t * dx, ey = ry - t * dy;
      frame[static_cast<std::uint64_t>(py * W + px)] += amplitude * std::exp(-0.5f * (ex * ex + ey * ey) / s2);
    }
  }
}

// The variant changes the background seed and the added features, but not the star generator: with
// equal size and seed, all variants share their stars and hot pixels. An unknown variant gets the
// default background and no feature.
std::vector<float> generate_demo_sky(std::uint64_t width, std::uint64_t height, const std::string& variant,
                                     std::uint32_t seed) {
  std::vector<float> img(width * height);
  const float wf = static_cast<float>(width), hf = static_cast<float>(height);

  // 1. Background, row-major, two noise draws per pixel.
  Lcg bgr{(variant == "satellite" ? 0x5EED5A7Eu : variant == "candidat" ? 0x5EEDCA0Du : 0x5EEDCA1Eu) ^ seed};
  for (std::uint64_t y = 0; y < height; ++y) {
    const float fy = static_cast<float>(y) / hf;
    for (std::uint64_t x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x) / wf;
      // g is zero where fx equals fy, so the bright band follows the frame's diagonal.
      const float g = 1.3f * (fx - fy);
      const float band = std::exp(-9.0f * (g * g));
      const float level = 0.1f * fy * (1.0f - fx) + 0.055f + 0.035f * band;
      const float ax = fx - 0.5f, ay = fy - 0.5f;
      // Falls from 1 at the centre to 0.75 in the corners.
      const float vignetting = 1.0f - 0.5f * (ax * ax + ay * ay);
      // Separate statements fix the draw order. Each pixel's noise depends on its row-major
      // position, so reordering or splitting these loops changes the image.
      const float u1 = bgr.next();
      const float u2 = bgr.next();
      const float noise = (u1 + u2 - 1.0f) * 0.008f;
      img[y * width + x] = std::fmax(level * vignetting + noise, 0.0f);
    }
  }

  // 2. Stars at least 18 px apart, then 3. hot pixels, from the star generator.
  Lcg star{0xA5CE11D3u ^ seed};
  const std::int64_t W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
  // 3000 x 2000 px gives 800 stars; 1000 x 1000 gives 133, raised to 300.
  const std::uint64_t n = std::clamp<std::uint64_t>(width * height / 7500, 300, 1500);
  std::vector<float> sx, sy;
  sx.reserve(n);
  sy.reserve(n);
  // The attempt limit ends the search on small frames where n stars cannot fit at this spacing;
  // fewer are then drawn.
  for (std::uint64_t attempt = 0; attempt < 4 * n && sx.size() < n; ++attempt) {
    const float x = star.next() * static_cast<float>(W - 20) + 10.0f;
    const float y = star.next() * static_cast<float>(H - 20) + 10.0f;
    bool close = false;
    for (std::size_t i = 0; i < sx.size() && !close; ++i) {
      const float dx = x - sx[i], dy = y - sy[i];
      close = dx * dx + dy * dy < 324.0f;
    }
    // A rejected position uses two draws and an accepted one four, so changing the spacing test
    // shifts every later star and hot pixel.
    if (close) continue;
    sx.push_back(x);
    sy.push_back(y);
    // Many faint stars, few bright ones: a draw of 0.5 gives about 0.037, while draws below about
    // 0.009 reach the 1.4 cap. Peaks above 1 become flat, saturated cores in the final clamp.
    const float amp = std::fmin(0.02f / std::pow(std::fmax(star.next(), 0.0001f), 0.9f), 1.4f);
    const float sg = 1.2f + 0.9f * star.next();
    const std::int64_t ix = trunc_i64(x), iy = trunc_i64(y);
    const std::int64_t R = static_cast<std::int64_t>(std::ceil(4.0f * sg));
    const std::int64_t xa = std::max<std::int64_t>(ix - R, 0), xb = std::min<std::int64_t>(ix + R + 1, W);
    const std::int64_t ya = std::max<std::int64_t>(iy - R, 0), yb = std::min<std::int64_t>(iy + R + 1, H);
    for (std::int64_t py = ya; py < yb; ++py) {
      for (std::int64_t px = xa; px < xb; ++px) {
        const float dx = (static_cast<float>(px) - x) / sg, dy = (static_cast<float>(py) - y) / sg;
        img[static_cast<std::uint64_t>(py * W + px)] += amp * std::exp(-0.5f * (dx * dx + dy * dy));
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    const std::int64_t hx = trunc_i64(star.next() * static_cast<float>(W - 4)) + 2;
    const std::int64_t hy = trunc_i64(star.next() * static_cast<float>(H - 4)) + 2;
    if (hx < 0 || hx >= W || hy < 0 || hy >= H) continue;  // frames under 5 x 5 px only
    // One pixel only, with no Gaussian spread, which sets it apart from a star.
    float& p = img[static_cast<std::uint64_t>(hy * W + hx)];
    p = std::fmin(p + 0.75f, 1.0f);
  }

  // 4. Variant features.
  if (variant == "satellite") {
    draw_trail(img, width, height, 0.1f * wf, 0.72f * hf, 0.88f * wf, 0.38f * hf, 0.25f, 1.3f);
    draw_trail(img, width, height, 0.18f * wf, 0.3f * hf, 0.8f * wf, 0.08f * hf, 0.16f, 1.1f);
  } else if (variant == "candidat") {
    // Gaussian turned by 0.6 rad (cos, sin below), sigma 4.8 px along and 1.7 px across.
    const float cx = 0.63f * wf, cy = 0.41f * hf;
    const std::int64_t ix = trunc_i64(cx), iy = trunc_i64(cy);
    // The 20 px half-width exceeds 4 sigma of the long axis (19.2 px), whatever the rotation.
    const std::int64_t xa = std::max<std::int64_t>(ix - 20, 0), xb = std::min<std::int64_t>(ix + 21, W);
    const std::int64_t ya = std::max<std::int64_t>(iy - 20, 0), yb = std::min<std::int64_t>(iy + 21, H);
    for (std::int64_t py = ya; py < yb; ++py) {
      for (std::int64_t px = xa; px < xb; ++px) {
        const float dx = static_cast<float>(px) - cx, dy = static_cast<float>(py) - cy;
        const float a = (0.8253356f * dx + 0.5646425f * dy) / 4.8f;
        const float b = (-0.5646425f * dx + 0.8253356f * dy) / 1.7f;
        img[static_cast<std::uint64_t>(py * W + px)] += 0.55f * std::exp(-0.5f * (a * a + b * b));
      }
    }
    draw_trail(img, width, height, 0.1f * wf, 0.2f * hf, 0.55f * wf, 0.12f * hf, 0.18f, 1.2f);
  }

  // 5. Clamp to 0..1.
  for (float& v : img) v = std::fmin(std::fmax(v, 0.0f), 1.0f);
  return img;
}

}  // namespace pipeline
