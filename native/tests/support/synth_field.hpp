// Synthetic star fields written from the built-in catalogue, for solver tests and benchmarks:
// a pointing (RA, Dec), roll and parity, a tangent-plane camera with radial distortion k1 or an
// equidistant fisheye, magnitude limit, flux from magnitude with scatter, position noise,
// dropped stars, spurious sources and hot pixels. Degrees; pixels with y down.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "solve/records.hpp"

namespace hc_test {

struct SynthOptions {
  double ra_deg = 0, dec_deg = 0;
  double roll_deg = 0;  // direction of celestial north from image up, towards +x
  int parity = 1;       // -1 mirrors the image
  double fov_deg = 40;  // horizontal
  std::uint32_t width = 1920, height = 1080;
  bool fisheye = false;
  double k1 = 0;           // r_obs = r_u (1 + k1 q + k2 q^2), q = (r_u / r0)^2, r0 the half diagonal
  double k2 = 0;
  double axis_dx = 0, axis_dy = 0;  // the optical axis's pixel, from the image centre
  // The fisheye's lens law: r = f theta (1 + fisheye_k theta^2), or with `equisolid`
  // r = 2 f sin(theta / 2), f the equidistant focal of the field.
  double fisheye_k = 0;
  bool equisolid = false;
  // And what decentred or tilted elements add, as FisheyeLite's asym (with the equidistant law
  // and fisheye_k only).
  std::array<double, 8> fisheye_asym{};
  double mag_limit = 6.5;
  std::size_t max_stars = 300;  // brightest first
  double flux_scatter = 0.05;   // log-normal sigma
  double pos_noise_px = 0.2;    // Gaussian sigma per axis
  double drop_fraction = 0;
  std::size_t spurious = 0;
  std::size_t hot_pixels = 0;
  std::uint64_t seed = 1;
  bool random_points = false;  // every source a random point (a field that must not solve)
};

struct SynthField {
  std::vector<solve::SourceIn> sources;   // ids 1.. in generation order
  std::vector<std::int64_t> truth;        // catalogue index per source, -1 for others
  double f_px = 0;
  solve::WcsLite wcs;          // the true tangent-plane solution (tangent model)
  solve::FisheyeLite fisheye;  // the true fisheye solution (fisheye model)
  double rotation_deg = 0;     // as the solver reports it
};

SynthField make_synth_field(const SynthOptions& o);

// An 8-bit luma frame with Gaussian stars (sigma_px) at the field's sources of class
// "ponctuelle", on a dark noisy background.
std::vector<std::uint8_t> render_luma(const SynthField& f, std::uint32_t width, std::uint32_t height,
                                      double sigma_px = 1.2, std::uint64_t seed = 7);

// A rendered night-sky photo that fails the way real ones do: stars to magnitude 8 from the deep
// star list (tests/data/solve/deep_stars.bin) through the camera's colour response, saturation,
// halo and vertical blooming of bright stars, vignetting and a sky gradient, noise, hot pixels, a
// foreground with lights masking the bottom of the frame, and a JPEG round trip. Pixels 0..1 as
// the image decoder gives them. The returned field carries the true solution (its sources are
// the catalogue stars of the frame, for reference only).
struct PhotoOptions {
  SynthOptions camera;          // pointing, roll, parity, field, size, model, k1; random_points
  double mag_limit = 8.0;       // faintest star drawn (camera magnitude)
  double saturation_mag = 4.5;  // camera magnitude whose peak just reaches full scale
  double colour_coeff = 0.4;    // camera magnitude = V - colour_coeff (B - V)
  double psf_sigma_px = 1.3;
  double sky_level = 0.06;
  double gradient = 0.5;        // relative rise of the sky level across the frame
  double vignetting = 0.35;     // relative loss of light at the frame corner
  double read_noise = 0.006;
  std::size_t hot_pixels = 60;
  double foreground = 0.15;     // fraction of the frame height masked at the bottom
  std::size_t lights = 12;      // bright lights in the foreground
  int jpeg_quality = 85;
  std::uint64_t seed = 1;
};

struct SkyPhoto {
  std::vector<float> pixels;
  std::uint32_t width = 0, height = 0;
  SynthField truth;
  std::vector<std::uint8_t> jpeg;  // the encoded photo, for looking at it
};

SkyPhoto render_sky_photo(const PhotoOptions& o);

}  // namespace hc_test
