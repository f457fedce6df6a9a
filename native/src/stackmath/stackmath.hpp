// Image maths of star-aligned stacking: bright compact spots of an 8-bit frame (alignment
// stars), a rotation-and-shift fit between two star lists, the bilinear warp of a frame onto the
// reference grid into running sum, maximum and count buffers, and the stretched 8-bit mean.
// Frames are row-major, pixel (x, y) at y * width + x, x to the right and y downwards; every
// computation runs in 32-bit floats.
// It may use the platform only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace stackmath {

struct AlignStar {
  float x = 0, y = 0;  // weighted centroid, pixels
  float flux = 0;      // sum of the nine background-subtracted weights, always above 1
};

// Maps a reference point (x, y) to the frame point (a x - b y + tx, b x + a y + ty). Fits keep
// a^2 + b^2 = 1 (the scale is never fitted); the default is the identity.
struct Similarity {
  float a = 1, b = 0, tx = 0, ty = 0;
};

struct MatchResult {
  bool ok = false;
  Similarity transform;
  std::size_t pairs = 0;  // pairs of the second pass
};

// One star per c x c cell at most (cells row by row; the last ones cut at the frame's edge),
// brightest flux first with a stable sort, at most `cap`.
std::vector<AlignStar> find_alignment_stars(std::span<const std::uint8_t> frame, std::size_t width,
                                            std::size_t height, std::size_t cell, std::size_t cap);

// Two passes of nearest-neighbour pairing from `start`, the second at half the tolerance (at
// least 2 px) from the first pass's fit; fails when a pass pairs fewer than 6 stars or its
// pairs do not fix a rotation.
MatchResult match_similarity(std::span<const AlignStar> reference, std::span<const AlignStar> frame,
                             Similarity start, float tolerance);

// Adds the frame, resampled bilinearly at the transform of each reference pixel, to the three
// buffers (width * height each); source points outside [0, width - 1) x [0, height - 1) are
// skipped. Buffers shorter than width * height, or frames beyond 2^31 pixels, change nothing.
// Rows are spread over the worker pool; each pixel is written by one worker, so the
// result does not depend on the number of workers.
void warp_accumulate(std::span<const std::uint8_t> frame, std::size_t width, std::size_t height, Similarity t,
                     std::span<float> sum, std::span<std::uint8_t> max, std::span<std::uint32_t> count);

// The mean sum / count stretched between its 0.5 % and 99.8 % quantiles (of the positive
// means) to 0..255; pixels without contribution give 0.
std::vector<std::uint8_t> stretch_mean_u8(std::span<const float> sum, std::span<const std::uint32_t> count);

}  // namespace stackmath
