// The shadow watch of a video session: fixed stars chosen from the mean of the first 24 frames,
// their lit state recorded frame by frame, and at the end the search for stars that went dark
// one after another along a straight front moving at constant speed (a dark object crossing the
// field). Frames are 8-bit luma, row-major, pixel (x, y) at y * width + x, x to the right and
// y downwards; times in milliseconds, durations in seconds, speeds in pixels per second.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace shadowmath {

struct WatchedStar {
  double x = 0, y = 0;   // the integer pixel of the star's local maximum in the calibration mean
  double ref_flux = 0;   // its aperture flux in the calibration mean image
};

struct WatchSample {
  double t_ms = 0;
  std::vector<bool> lit;  // one flag per watched star, in the order of `stars`
};

struct ShadowWatch {
  std::vector<float> sum;  // running sum of the calibration frames, width * height
  std::vector<WatchedStar> stars;
  std::vector<WatchSample> history;
  std::size_t width = 0, height = 0;
  std::size_t calib_frames = 24;
  std::size_t frames_seen = 0;  // calibration frames received, up to calib_frames

  // A fresh watch: sum all zero, no stars, no history.
  static ShadowWatch create(std::size_t width, std::size_t height);

  // Calibration frames are summed (the 24th also chooses the stars); later frames append one
  // history entry when stars are watched. A frame shorter than width * height is not watched.
  void push_frame(std::span<const std::uint8_t> frame, double t_ms);
};

// Flux in a 5 x 5 core around the nearest pixel to (x, y), less 25 times the median of the
// ring at Chebyshev distance 4; pixels outside the image are skipped. Never negative.
double star_aperture_flux(std::span<const float> image, std::size_t width, std::size_t height, double x, double y);
// The same measure read directly from 8-bit frame bytes.
double star_aperture_flux(std::span<const std::uint8_t> image, std::size_t width, std::size_t height, double x,
                          double y);

// The report of the watch, one of seven shapes (keys in sorted order): not run (`checked`
// false with a `reason`), five negative outcomes with a `detail`, or the moving-shadow
// candidate with schema "halvorn-corvada/shadow@1". Reads the watch only.
nlohmann::json shadow_report(const ShadowWatch& watch);

}  // namespace shadowmath
