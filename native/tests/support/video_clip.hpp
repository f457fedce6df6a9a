// Synthetic video clips for the video tests and benchmarks: 8-bit luma frames of a background
// with Gaussian noise (our own seeded generator and Box-Muller, so a clip is the same on every
// machine), Gaussian spots at sub-pixel centres, rounded and clamped to bytes, frame i at
// 40 * i ms. Moving objects appear from frame 45, once the running variance has settled.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A 64-bit linear congruential generator with Box-Muller normal deviates.
struct ClipRng {
  std::uint64_t state;
  explicit ClipRng(std::uint64_t seed) : state(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  double uniform();  // in (0, 1)
  double normal();   // mean 0, deviation 1
};

struct Spot {
  double x = 0, y = 0;      // centre, frame pixels
  double amplitude = 0;     // peak above the background, grey levels (negative: a dark disk)
  double sigma = 1.2;       // Gaussian width, pixels; a disk when radius > 0
  double radius = 0;        // > 0: a flat disk of this radius at `amplitude` (replacing the background)
};

struct ClipFrame {
  std::vector<std::uint8_t> pixels;
  float t_ms = 0;
};

struct Clip {
  std::size_t width = 0, height = 0;
  std::vector<ClipFrame> frames;
};

// One frame: background `level` plus noise of deviation `noise` (scaled by sqrt(value / level)
// when `shot_noise`), then the spots added (disks painted over).
std::vector<std::uint8_t> render_frame(std::size_t width, std::size_t height, double level, double noise,
                                       const std::vector<Spot>& spots, ClipRng& rng, bool shot_noise = false);

// The clips of the scenario table at 320 x 240, background 20 +- 2: "satellite", "meteor",
// "aircraft", "fixed", "near", "unusual", "shadow", and the authenticity clips "tripod" (a
// still star field), "pan" (the field moving 4 px per frame), "doubled" (every frame pushed
// twice), "shot_ramp" (a luminance ramp with noise growing with the level) and "clean_ramp" (the
// same ramp, noise-free); star fields on a sky brightening from left to right: "flat_stars"
// (300 stars, sky 10 to 200, flat noise of deviation 2), "shot_stars" (the same with photon
// noise, deviation 2 at level 20) and "bright_stars" (400 stars, sky 40 to 140, flat noise 3);
// "hump" (a light rising and falling smoothly over 4 s), "early_meteor" (30 frames, a meteor in
// frames 2 to 9), "short_meteor" (10 frames, a meteor in frames 2 to 7), "clock" (the early
// meteor under a burnt-in time overlay whose digits change every frame), "drift" (150 stars
// jumping 2 px every 12 frames while two satellites cross) and "slow_drift" (the same with the
// stars drifting smoothly 0.3 px right and 0.1 px down per frame).
Clip make_clip(const std::string& scenario, std::uint64_t seed = 1);

// A star field of `n` stars at fixed places chosen by the seed, as spots.
std::vector<Spot> star_field(std::size_t width, std::size_t height, std::size_t n, ClipRng& rng);

// Frame i of a busy scene for the benchmarks: `stars` on background 20 +- 2 and, from frame 45,
// three moving objects (a steady light crossing at 2 px per frame, a slow blinking one, a fast
// streak restarting every 30 frames).
std::vector<std::uint8_t> scene_frame(std::size_t width, std::size_t height, std::size_t i,
                                      const std::vector<Spot>& stars, ClipRng& rng);

}  // namespace test_support
