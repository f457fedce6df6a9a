// The shadow watch of a video session: fixed stars chosen from the mean of the first 24 frames,
// their lit state recorded frame by frame, and at the end the search for stars that went dark
// one after another along a straight front moving at constant speed (a dark object crossing the
// field). Frames are 8-bit luma, row-major, pixel (x, y) at y * width + x, x to the right and
// y downwards; times in milliseconds, durations in seconds, speeds in pixels per second.
// It may use the platform only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// The verdict of the watch, the first of these that holds, in the order the checks run.
enum class ShadowOutcome {
  too_few_stars,  // not run: fewer than 6 watched stars
  too_short,      // not run: fewer than 10 history entries
  no_sequence,    // fewer than 3 extinctions
  broad_veil,     // more than max(0.35 S, 4) stars dark in one entry
  disparate,      // the longest extinction above 5 x max(shortest, 0.05 s)
  simultaneous,   // every extinction at one mid time: no progression
  candidate,      // a moving shadow along a straight front
  no_front,       // extinctions with no coherent front (too slow, or too far from the line)
};

// The report of the watch. A member an outcome does not reach keeps its zero value.
struct ShadowReport {
  ShadowOutcome outcome = ShadowOutcome::too_few_stars;
  std::size_t n_stars_watched = 0;        // S, from no_sequence on
  std::size_t n_extinctions = 0;          // E, from no_sequence on (the occulted stars of a candidate)
  std::size_t max_simultaneous_dark = 0;  // K, from broad_veil on
  double speed_px_s = 0;                  // candidate, no_front
  double front_resid_px = 0;              // rms distance to the front, pixels; candidate, no_front
  double t_start_ms = 0, t_end_ms = 0;    // first and last extinction mid times; candidate
  double direction_deg = 0;               // atan2(vy, vx) in degrees, y downwards; candidate
  double width_px_estimate = 0;           // max(median duration x speed, 2); candidate
  double occultation_s_median = 0;        // the upper median extinction duration; candidate
};

// The report of the watch; reads the watch only.
ShadowReport shadow_report(const ShadowWatch& watch);

}  // namespace shadowmath
