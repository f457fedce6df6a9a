// Rendered star fields whose truth is known, for the detection tests and the quality benchmark:
// Gaussian stars of known position and peak signal-to-noise ratio, single hot pixels, optional
// straight trails, a background level or gradient and photon-like noise, written as a 16-bit
// grey PNG or an 8-bit colour JPEG (libjpeg-turbo, 4:2:0) in memory. Pixels, y down.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hc_test {

struct TruthStar {
  double x = 0, y = 0;
  double peak = 0;  // amplitude above the background, frame units (0..1)
  double snr = 0;   // peak / noise sigma of the background
};

struct TruthTrail {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double peak = 0;
};

struct TruthOptions {
  std::uint32_t width = 1600, height = 1200;
  std::size_t stars = 300;
  double snr_min = 3, snr_max = 400;  // log-uniform peak SNR
  double psf_sigma = 1.3;             // px (FWHM about 3)
  double background = 0.08;           // frame units
  double gradient_to = -1;            // >= 0: background grows linearly along x to this level
  double noise = 0.006;               // sigma of the background noise, frame units
  std::size_t hot_pixels = 30;        // single bright pixels, 20..150 sigma
  std::vector<TruthTrail> trails;
  std::uint64_t seed = 1;
  double min_separation = 12;  // px between stars
};

struct TruthField {
  std::uint32_t width = 0, height = 0;
  std::vector<float> pixels;  // luminance, 0..1
  std::vector<float> r, g, b;  // colour planes of the same luminance (Rec. 709), for the JPEG
  std::vector<TruthStar> stars;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hot;  // (x, y)
  double noise = 0;
};

TruthField render_truth_field(const TruthOptions& o);
// Adds one Gaussian star (may be placed at any position, also close to another).
void add_star(TruthField& f, double x, double y, double peak, double sigma);

std::vector<std::uint8_t> encode_png16(const TruthField& f);
// Colour JPEG: stars get slightly different colours, the sky a faint tint, so the luminance
// goes through the encoder's colour conversion and chroma subsampling as a real photo does.
std::vector<std::uint8_t> encode_jpeg(const TruthField& f, int quality);

}  // namespace hc_test
