// The video session: the state of one analysis of a video file or camera stream, fed one 8-bit
// luma frame at a time (row-major, pixel (x, y) at y * width + x, x to the right, y downwards;
// media times in milliseconds as 32-bit floats). Every frame goes through a fixed series of steps,
// each a member below: the size check, the shadow watch, the first-frame seeding, the change
// detection (running mean and variance per pixel, on the GPU kernel `ema_detect` of module "video"
// or on all CPU cores) and, when the session stacks, the star-aligned stacking. Frames 0 to 14 are
// a warm-up that raises no excess in the running model; they are kept and examined against their
// median once the last of them is in, or at the end of a clip that is shorter. After the change detection a frame gives noise samples per
// luminance bin, a shake measure on a reduced frame, the blobs of changed pixels and their
// association into tracks; finished tracks are classified into events at the end (a class key
// and the rule that gave it: lib writes the French sentences). It may use lightcurve, stackmath,
// shadowmath and the platform (the CUDA device, the pools).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lightcurve/lightcurve.hpp"
#include "platform/cuda_device.hpp"
#include "platform/expected.hpp"
#include "shadowmath/shadowmath.hpp"
#include "stackmath/stackmath.hpp"

namespace video {

// The change-detection constants, shared by the kernel's launch and the CPU twin. The variance
// floor 9.0 and the saturation 255.0 are written in both rules themselves.
inline constexpr float kAlpha = 0.06f;
inline constexpr float kK = 4.5f;
inline constexpr float kMinDelta = 14.0f;
inline constexpr std::uint32_t kWarmupFrames = 15;

// The rule of one frame's change detection: the variance floor and the least rise (grey
// levels). Until the camera's temporal noise is measured, and on a picture whose frames do not
// differ at all, the fixed floors (9 and min_delta). Once measured (s, grey levels from frame to
// frame), both follow it: the variance floored at s^2 (so a pixel's own few samples never judge
// it quieter than the camera) and the rise at k s, never under 3 grey levels (compression
// blocks, quantisation and a hot pixel's flicker stay out); neither above the fixed floors, so
// a noisy camera keeps the fixed rule.
struct DetectRule {
  float var_floor = 9.0f;
  float min_delta = kMinDelta;
};
inline constexpr float kMinDeltaFloor = 3.0f;
DetectRule detect_rule(float noise_sigma);
// The least excess sum of a blob under a rule: two pixels just above its least rise (30 under
// the fixed rule).
float blob_min_flux(const DetectRule& rule);

inline constexpr const char* kDimensionsText = "Dimensions vidéo invalides (64px min, ~4 Mpx max)";

// One moving light followed from frame to frame.
struct Track {
  std::vector<std::array<float, 4>> points;  // [t_ms, x, y, flux] per frame that took a blob
  std::uint32_t id = 0;
  float vx = 0, vy = 0;  // pixels per millisecond
  std::uint32_t misses = 0;
  float ax = 1, ay = 0, len = 0;  // the streak of the last blob taken (len 0: not a streak)
  std::uint64_t streaks = 0;      // bit i: point i (of the first 64) is a streak along the track's own step
  float wid = 0;                  // the streak's spread across its axis (px, deviation)
  float spread = 0;               // the last blob's spread across its main axis (px, deviation)
  // Points confirmed along the track's line (line_change) before its first blob and after its
  // last; the look back is made once, when the track first holds three points.
  std::uint8_t line_before = 0, line_after = 0;
  bool looked_back = false;
  // The looks at a slow light's place that gave no point: (t_ms, significance of the sum).
  std::vector<std::array<float, 2>> slow_looks;
};

// One group of changed pixels in one frame: the excess-weighted centroid and the excess sum,
// and its shape: a light that moves during the exposure draws a streak along its motion, whose
// length (px, 0 for a round or ragged blob) and axis (a unit vector) the second moments give.
struct Blob {
  float x = 0, y = 0;
  float flux = 0;
  float len = 0;
  float ax = 1, ay = 0;
  float wid = 0;  // a streak's spread across its axis (px, deviation)
  float spread = 0;  // any blob's spread across its main axis (px, deviation)
};
// A group of changed pixels before the flux test: its excess sum, centroid and covariance (px^2).
struct BlobPiece {
  float F = 0, x = 0, y = 0, cxx = 0, cyy = 0, cxy = 0;
};
// A streak: the excess spread along its axis at least twice its spread across, and 6 px long
// or more (a uniform line of length L under a blur of deviation s has a spread of L^2 / 12 + s^2
// along it and s^2 across).
inline constexpr float kStreakMinLength = 6.0f;
inline constexpr float kStreakMinAspect = 2.0f;
// The fastest meteor followed, degrees per second: a streak's next point is looked for along
// its axis up to this far (and at most a quarter of the frame's width).
inline constexpr float kMaxMeteorDegPerS = 80.0f;
// A track's gate about its prediction: 1.6 times its step plus this (a new track's whole gate).
inline constexpr float kYoungGatePx = 18.0f;
// A track of streaks along its own motion is a moving light from 4 points on.
inline constexpr std::size_t kMinStreakTrackPoints = 4;

// The confirmation of a light along its line. A faint fast light shows as blobs in its brighter
// frames only: where it begins and ends, no pixel of its streak rises far enough. Along the
// segment it draws in one frame, though, its change adds up: for a track whose last (or first)
// three points are its light's (streaks along its motion, or round blobs on their line:
// light_line_points), on one line at a steady pace, in consecutive
// frames, the frame after it (or before it) with no blob is summed along the segment the track
// predicts there (one frame's motion long, centred on the predicted place, as wide as the
// streak's blur) against the frame before, each pixel's change held to 5 times the camera's
// temporal noise (a twinkling star or a speck in the segment adds little). The sum's noise is
// the larger of what the camera's noise gives that many pixels of a frame-to-frame change and
// the typical size of the same sums on six parallel segments beside it (the frame's own grain,
// compression blocks and twinkling); a sum of kLineChangeSigma of it or more is a point of the
// track, at the predicted place. At most kMaxLineFrames at each end.
inline constexpr float kLineChangeSigma = 5.0f;
inline constexpr float kLineChangeClip = 5.0f;
inline constexpr std::uint8_t kMaxLineFrames = 2;
inline constexpr std::size_t kRecentFrames = 8;  // the frames kept for the looks back
struct LineSegment {
  float cx = 0, cy = 0;   // its centre, px
  float ux = 1, uy = 0;   // its unit axis
  float half_len = 0;     // px along the axis
  float half_wid = 1.5f;  // px across
};
// The band across a streak of spread `wid` (deviation, px): twice it, 1.5 px at least and 6 at most.
float line_half_width(float wid);
// The change of frame `cur` against frame `prev` (both width x height) summed along the
// segment, in deviations of that sum (the camera's temporal noise `sigma` per pixel, grey
// levels); 0 when less than half of the segment lies in the frame or sigma is not positive.
// `sum`, when given, receives the summed change (grey levels).
float line_change(std::span<const std::uint8_t> cur, std::span<const std::uint8_t> prev, std::size_t width,
                  std::size_t height, const LineSegment& seg, float sigma, float* sum = nullptr);
// Whether three points (t, x, y, ...) are on one line at a steady pace in consecutive frames
// of dt ms: each step within 1.5 frames, the two paces within a factor 0.6, the middle point
// 2 px + a tenth of a step off the line of the outer two at most.
bool steady_line(const std::array<float, 4>& a, const std::array<float, 4>& b, const std::array<float, 4>& c, float dt);
// The same change against the mean of the reference frames (each width x height, none null),
// in deviations of that sum: against m frames a pixel's change has sqrt(1 + 1 / m) times the
// camera's deviation. line_change is this against one frame.
float change_against(std::span<const std::uint8_t> cur, std::span<const std::uint8_t* const> refs, std::size_t width,
                     std::size_t height, const LineSegment& seg, float sigma, float* sum = nullptr);

// The look at a slow light's place. A faint light that moves a few pixels a frame rises above
// the per-pixel rule only where the noise lifts it, in about half of its frames, and a short
// track of it fails the rule that a light is seen frame after frame. Summed over its blur, it
// is a little under the look along a fast light's line in each frame it was missed in, and
// plain over all of them. A track that met no blob in one of the first kMaxLineFrames + 1
// frames after its last point, whose last kSlowFitPoints points (3 at least) lie on their
// straight fit at one pace within kSlowFitStrayPx (slow_light_fit), and which moves less than
// a streak's least length in a frame, has the change at the place that fit predicts summed
// over the light's footprint: one frame's motion along its line, its blur's band across (line_half_width of its
// last blob's spread) and as far beyond both ends. The reference is the mean of the held
// frames (at most kSlowReferences, the nearest in time first) in which the light stood clear of
// that footprint, a footprint's length or more back along its line; a light too slow to have
// left it within the frames held is not looked at. The sum is judged as the look along a fast
// light's line (its pixels clipped, against the camera's noise and the sums beside it), and
// its significance kept with its time (Track::slow_looks): the frames the looks show together
// (frames_shown) count as frames the light was seen in. No point is added: the blobs keep the
// light's place and light.
inline constexpr std::size_t kSlowFitPoints = 8;
inline constexpr std::size_t kSlowFitLastPoints = 4;
inline constexpr float kSlowFitStrayPx = 2.0f;
inline constexpr std::size_t kSlowReferences = 4;
// The fit of a track's last points: its place at t_ms and its motion (px per ms); none below
// 3 points, over no time, or with a point off it by more than kSlowFitStrayPx. From 5 points
// on, one point off it may be a speck the track took where its light was not seen: the fit of
// the others then, when they all hold to it; failing both, the fit of its last
// kSlowFitLastPoints points alone (a track that began with specks), when they all hold to it.
struct SlowLightFit {
  float x = 0, y = 0, vx = 0, vy = 0;
};
std::optional<SlowLightFit> slow_light_fit(std::span<const std::array<float, 4>> points, float t_ms);
// The frames between t0_ms and t1_ms (both excluded) a light was seen in though no point shows
// it: the looks at its place there (t_ms, significance), all of them when together they show
// it (their significances summed over the square root of their count, kLineChangeSigma or
// more: a light a little under the bar in each is plain in all), none otherwise.
std::size_t frames_shown(std::span<const std::array<float, 2>> looks, float t0_ms, float t1_ms);

// What one frame gives the page: at most 32 blobs [x, y, flux], the active tracks after the
// frame and the blobs kept (at most 128).
struct FrameResult {
  std::vector<std::array<float, 3>> overlay;
  std::size_t tracks = 0;
  std::size_t blobs = 0;
};

inline constexpr std::size_t kMaxBlobs = 128;
inline constexpr std::size_t kOverlayBlobs = 32;
inline constexpr std::uint32_t kRetireMisses = 11;
inline constexpr std::size_t kMinTrackPoints = 6;
// Whether a track is kept when it ends: 6 points, or 4 all on its light's line
// (light_line_points).
bool kept_track(const Track& t);
// The points of a track (of its first 64) that are its light's: its streaks along its own
// motion, and the round blobs that lie within the segment the light drew in their frame. A
// faint fast light crosses the threshold only where the noise lifts it, as a round piece
// anywhere along the segment it drew (a light that begins or ends during the exposure draws
// part of it): a round blob counts when it lies on the line of the track's streaks (their
// straight fit at one pace) within 2 px + a tenth of its distance from the nearest streak
// across, and within half a frame's motion plus kStreakAlongShare of it along, of where the
// fit puts the light at its time. Only a light that moves a streak's least length in a frame
// (the shortest interval between the track's points) or more, and with two streaks at least;
// otherwise its streaks alone. Specks chained by chance seldom fall in so small a box of a
// track's wide gate.
std::uint64_t light_line_points(const Track& t);
// The straight fit at one pace of the points marked in `mask` (bit i: point i, of the first
// 64): x = mx + vx (t - mt), y = my + vy (t - mt), px and ms; none below 2 marked points or
// over no time.
struct PaceLine {
  double mt = 0, mx = 0, my = 0, vx = 0, vy = 0;
};
std::optional<PaceLine> pace_line(std::span<const std::array<float, 4>> points, std::uint64_t mask);

// Samples of the authenticity indicators, gathered frame by frame.
struct AuthenticitySamples {
  std::vector<std::array<float, 2>> shake;   // best shift (dx, dy) of each compared frame, reduced pixels
  std::vector<std::uint8_t> prev_small;      // the previous reduced frame (4x smaller)
  std::array<double, 8> noise_sumsq{};       // per luminance bin (v >> 5)
  std::array<std::uint64_t, 8> noise_count{};
  std::size_t small_w = 0, small_h = 0;
  std::uint32_t same_frames = 0;
  std::uint32_t compared_frames = 0;
  std::uint32_t flat_frames = 0;  // compared frames too bare of structure for a shift
  // The same frames counted before the camera's noise was measured: their zero-shift score and
  // whether the pair had structure for a shift, judged again once the noise is known.
  std::vector<std::pair<std::uint64_t, bool>> unjudged;
};

// The session's star-aligned stack. The per-pixel count is 32-bit: a 16-bit count would wrap
// after 65,535 contributions (36 min at 30 frames/s) and corrupt the mean.
struct StackState {
  std::vector<stackmath::AlignStar> ref_stars;  // empty until a reference frame is chosen
  std::vector<float> sum;                       // width * height running sums
  std::vector<std::uint8_t> max;                // width * height running maxima
  std::vector<std::uint32_t> count;             // width * height contributions
  stackmath::Similarity transform;              // the last accepted one, reference to frame
  std::uint32_t n_used = 0;                     // frames accumulated, the reference included
  std::uint32_t n_skipped = 0;                  // frames the matching rejected
  float ref_t_ms = 0;                           // media time of the reference frame
};

// The 8-bit stack products.
struct StackImages {
  std::vector<std::uint8_t> mean_u8;
  std::vector<std::uint8_t> max_u8;
  std::size_t width = 0, height = 0;
  std::uint32_t n_used = 0, n_skipped = 0;
};

// The stack mean in the unit range, for analysis and FITS export.
struct UnitImage {
  std::vector<float> pixels;  // width * height, top row first
  std::size_t width = 0, height = 0;
};

// The GPU resources of a session: its own handle on device 0 (the kernel holds a second
// reference) and four device buffers of n elements. Dropping it frees the buffers in the order
// frame, mean, var, excess, then gives the device references back.
struct GpuVideoState {
  std::shared_ptr<platform::CudaDevice> device;
  platform::CudaKernel ema_detect;
  platform::DevicePtr frame = 0;   // n bytes
  platform::DevicePtr mean = 0;    // n floats
  platform::DevicePtr var = 0;     // n floats
  platform::DevicePtr excess = 0;  // n bytes

  GpuVideoState() = default;
  GpuVideoState(GpuVideoState&& o) noexcept;
  GpuVideoState& operator=(GpuVideoState&& o) noexcept;
  GpuVideoState(const GpuVideoState&) = delete;
  GpuVideoState& operator=(const GpuVideoState&) = delete;
  ~GpuVideoState();

 private:
  void free_buffers() noexcept;
};

// The device steps of a session's GPU start, in their order. The driver's opener reaches
// device 0 through the CUDA driver and NVRTC; tests put a device double in its place.
struct GpuOpener {
  virtual ~GpuOpener() = default;
  // Device 0 with its context.
  virtual hc::Expected<std::shared_ptr<platform::CudaDevice>> open_device() = 0;
  // CUDA C source text to PTX, with no compiler options.
  virtual hc::Expected<std::string> compile(const std::string& source) = 0;
  // The PTX as module "video" of the device opened last.
  virtual hc::Expected<void> load_module(const std::string& ptx) = 0;
};

// The opener of the real device (a new one for every start: nothing is cached).
std::unique_ptr<GpuOpener> driver_opener();

struct VideoReport;

// The field's place (pixels) when first and last measured against its key frames, and its
// places over the clip: every stride-th measured frame, at most 512 (when full, every other one
// is dropped and the stride doubles), so a clip of any length is seen whole.
inline constexpr std::size_t kDriftSamples = 512;
struct FieldDrift {
  float from_ms = -1, at_ms = -1;
  std::array<float, 2> from{}, at{};
  std::vector<std::array<float, 3>> samples;  // (t_ms, x, y)
  std::uint32_t stride = 1, seen = 0;
};
// The field's place at t_ms into the drift.
void add_drift_sample(FieldDrift& drift, float t_ms, std::array<float, 2> place);

// The star field of a key frame, against which the field's later offsets are measured.
struct FieldKey {
  std::vector<std::array<float, 2>> stars;  // centres of the key frame's brightest peaks, pixels
  std::array<float, 2> total{};             // the key frame's place against the model, pixels
  std::array<float, 2> last{};              // the last offset found from the key frame
  int threshold = 255, background = 235;    // the key frame's peak level and its background
  std::uint32_t age = 0;                    // frames measured against this key
  // The field's offset (dx, dy) from the key frame in frame f, to a fraction of a pixel: the
  // median of the key stars found within 4 px of where they were last; none when fewer than 8,
  // or not most of them, are found.
  std::optional<std::array<float, 2>> offset_of(std::span<const std::uint8_t> f, std::size_t width,
                                                std::size_t height) const;
};
// The key of frame f at place `total` (no stars when it has fewer than 8 peaks).
FieldKey field_key(std::span<const std::uint8_t> f, std::size_t width, std::size_t height, std::array<float, 2> total);

struct VideoSession {
  std::optional<GpuVideoState> gpu;  // absent: CPU mode
  std::vector<float> mean;           // running mean per pixel (CPU mode)
  std::vector<float> var;            // running variance per pixel (CPU mode)
  std::vector<std::uint8_t> excess;  // excess map of the last frame, both modes
  std::vector<std::uint8_t> visited; // marks of the blob search
  std::vector<std::uint32_t> fill;   // the blob search's stack of pixel indexes, kept between frames
  std::vector<BlobPiece> pieces;     // the blob search's groups before the flux test, kept between frames
  std::vector<Track> active;
  std::vector<Track> finished;
  AuthenticitySamples auth;
  std::optional<StackState> stack;
  shadowmath::ShadowWatch shadow;
  std::string engine;  // "cuda" or "cpu"
  std::size_t width = 0, height = 0;
  float fov_deg = 65.0f;
  std::uint32_t frames = 0;
  float t_first_ms = 0;
  float t_last_ms = 0;
  std::uint32_t next_track_id = 1;
  std::vector<std::vector<std::uint8_t>> warmup_frames;  // frames 0 to 14 until they are examined
  std::vector<float> warmup_times;
  std::vector<std::uint8_t> recent;                   // the last kRecentFrames frames, a ring
  std::array<std::int64_t, kRecentFrames> recent_number{-1, -1, -1, -1, -1, -1, -1, -1};  // their frame numbers
  std::array<float, kRecentFrames> recent_t{};        // and times
  FieldKey field;                         // the star field's key frame, for the field's motion
  std::array<int, 2> field_applied{};     // the whole pixels the model has moved with the field
  std::uint32_t field_shifts = 0;         // frames on which the model moved with the field
  std::vector<std::int16_t> noise_grid;   // the noise step's contrasts (q, e) of the last frame
  std::vector<std::uint8_t> noise_flag;   // and its marks of the grid pixels on sources
  FieldDrift drift;                       // the field's place when first and last measured, and its samples
  std::vector<float> noise_model;         // (mean, variance) of every 8th pixel of every 8th row
  std::vector<float> noise_scratch;       // their variances, for the median
  std::uint32_t noise_frames = 0;         // frames in the noise model
  float noise_sigma = 0;                  // the camera's temporal noise, grey levels (0: not measured)
  DetectRule rule;                        // the change detection's rule of the current frame

  // A session for frames of width x height: both at least 64 and at most 4,200,000 pixels in
  // all (else the dimensions text), the field of view (65 when absent) clamped to 10..150. Unless
  // `force_cpu`, the GPU start is tried; any failure of it leaves a CPU session, silently.
  static hc::Expected<VideoSession> create(std::size_t width, std::size_t height, std::optional<float> fov_deg,
                                           bool force_cpu);
  static hc::Expected<VideoSession> create(std::size_t width, std::size_t height, std::optional<float> fov_deg,
                                           bool force_cpu, GpuOpener& opener);

  // A fresh, empty stack (an earlier one is dropped).
  void enable_stack();

  // The per-frame steps, in the order a frame runs them.
  // 1. "Frame N octets, attendu M" unless the frame holds width * height bytes.
  hc::Expected<void> check_frame_size(std::span<const std::uint8_t> frame) const;
  // 2. The shadow watch takes the frame.
  void watch_shadow(std::span<const std::uint8_t> frame, float t_ms);
  // 3. On the first frame (frames == 0): t_first_ms and the mean set to the frame. In GPU mode
  //    a failed upload answers the driver's text alone.
  hc::Expected<void> seed_first_frame(std::span<const std::uint8_t> frame, float t_ms);
  // 4. One step of the change detection (warm-up while frames < 15): `excess` holds this
  //    frame's map. GPU errors begin "htod frame: ", "ema_detect: " or "dtoh excess: "; a
  //    failed frame leaves the session in GPU mode.
  hc::Expected<void> detect_change(std::span<const std::uint8_t> frame);
  // 4b. The camera's temporal noise (noise_sigma), for the rule of step 4: a sparse model of
  //     its own (every 8th pixel of every 8th row) whose running mean and variance advance as
  //     the change detection's (by 1 / n over the first frames, so it is read from the start);
  //     the noise is the median deviation of its samples from the 8th frame on, 0 before (and
  //     on frames that never vary).
  void measure_noise(std::span<const std::uint8_t> frame);
  // 4a. The field's common motion, to a fraction of a pixel against a key frame: when its
  //     rounded place changes, the running mean and variance move with the stars by whole
  //     pixels before the change detection. GPU errors begin "dtoh mean: ", "dtoh var: ",
  //     "htod mean: " or "htod var: ".
  hc::Expected<void> follow_field(std::span<const std::uint8_t> frame);
  // 5. With a stack: the frame at t_ms becomes the reference (8 stars or more), or is matched
  //    and warped into it (n_used), or is rejected (n_skipped).
  void stack_frame(std::span<const std::uint8_t> frame, float t_ms = 0);

  // One frame with its media time: every step below in order. A time that is not finite is
  // taken as the previous accepted frame's (t_last_ms, 0 before the first frame), so the frame
  // is analysed like one whose time did not advance. The size text changes nothing; a GPU error
  // leaves `frames`, the tracks and the samples as they were (the shadow watch has the frame).
  hc::Expected<FrameResult> push_frame(std::span<const std::uint8_t> frame, float t_ms);

  // The steps after the change detection, each on the frame just detected.
  // Residuals of the grid pixels against their four neighbours, scaled to the pixel's noise
  // deviation, per luminance bin; grid pixels on or next to a source are left out.
  void sample_noise(std::span<const std::uint8_t> frame);
  // The reduced frame, its best shift against the previous one, the same/compared counters.
  void sample_shake(std::span<const std::uint8_t> frame);
  // The blobs of the excess map (none during the warm-up), at most 128, brightest kept.
  std::vector<Blob> find_blobs();
  // The blobs of any excess map of the session's size: 4-connected groups of 2 pixels or more
  // whose excess sums above min_flux.
  std::vector<Blob> blobs_in(std::span<const std::uint8_t> excess_map, float min_flux = 30.0f);
  // On the last warm-up frame: the kept warm-up frames against their per-pixel median, each
  // pixel's rise beating k times the larger of its own spread (1.4826 x the median absolute
  // deviation) and the frame's median spread (at least 3), and min_delta: the fixed floors, as
  // fifteen frames' spreads are too coarse a measure of a quiet camera's noise. A pixel counts only in
  // the first frame of its rise, and not at all when it rises in two separate runs (it
  // flickers). The earlier frames' blobs are followed at their own times; the last one's are
  // answered. The kept frames are freed.
  std::vector<Blob> examine_warmup();
  // The blobs of each kept warm-up frame against their median, by the rules above.
  // With `spread`, each pixel's spread (1.4826 x its median absolute deviation) too. Once the
  // camera's noise is measured, examine_warmup starts each pixel's running variance from its
  // spread squared, never under the noise's square.
  std::vector<std::vector<Blob>> warmup_blobs(std::vector<float>* spread = nullptr);
  // The first `count` of those lists followed at their frames' own times.
  void follow_warmup(const std::vector<std::vector<Blob>>& lists, std::size_t count);
  // Association, retirement and new tracks for this frame's blobs at t_ms (finite). A track is
  // looked for where its velocity carries it from its last point; confirmed tracks (3 points or
  // more) share out the blobs by best fit over all pairs, young ones guess the nearest blob left,
  // shared, and every blob no confirmed track holds starts a track.
  void follow_tracks(const std::vector<Blob>& blobs, float t_ms);
  // Frame number k with its time, while the session still holds it (the kept warm-up frames,
  // or the ring of the last frames); null otherwise.
  const std::uint8_t* held_frame(std::int64_t k, float* t_ms) const;
  // The look along the line (kLineChangeSigma) in frame `k` against frame k - 1, for a light
  // moving at (vx, vy) px/ms with a streak's spread `wid`, the segment centred at (x, y): the
  // significance and summed change; 0 when the frames are not held.
  float change_on_line(float vx, float vy, float wid, std::int64_t k, float x, float y, float* sum) const;
  // The track's points confirmed along its line before its first blob (once, on its third
  // point) or after its last (frame k, the current one, where it met no blob).
  void confirm_before(Track& tr);
  bool confirm_after(Track& tr, std::int64_t k, float t_ms);
  // The look at a slow light's place in frame k (the current one), where it met no blob.
  void look_at_slow_light(Track& tr, std::int64_t k, float t_ms);

  // The end of the analysis: open tracks of 6 points or more retired (shorter ones dropped),
  // every finished track classified, and the report. Only the two track lists change, so the
  // stack products stay readable; a second call answers the same events again, and frames
  // pushed afterwards continue the session. A clip shorter than the warm-up has its kept
  // frames examined for the report, the session left as it was.
  VideoReport finalize();
  // The report of the tracks as they stand (finalize's steps after the short-clip case).
  VideoReport report();
  // The report finalize would give now, with the track lists left as they are (the night
  // watch's look at its segment while it goes on).
  VideoReport peek();
  // The report of these tracks, in this order, classified with the session's frame rate; a
  // track whose core lies, at most of its times, within 10 px of a longer one's is no event of
  // its own.
  VideoReport report_of(std::span<const Track* const> tracks) const;
};

// The largest field shift looked for, pixels on each axis, and the peaks a field needs.
inline constexpr int kFieldShiftMax = 4;
inline constexpr std::size_t kFieldMinPeaks = 8;
// The whole-pixel shift (dx, dy), |dx|, |dy| <= 4, that carries the previous frame's star field
// onto the current one (stars at (x, y) now at (x + dx, y + dy)), when at least 8 peaks 20 grey
// levels above the background exist and most of the 64 brightest agree on it; else none.
std::optional<std::array<int, 2>> field_shift(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur,
                                              std::size_t width, std::size_t height);
// The plane moved by (dx, dy): out(x, y) = plane(x - dx, y - dy), `fill` where that is outside.
void shift_plane(std::vector<float>& plane, std::size_t width, std::size_t height, int dx, int dy,
                 std::span<const float> fill);

// The per-pixel median of frames (each n bytes) and, in `sigma`, 1.4826 x the median absolute
// deviation about it (upper middle for an even count).
std::vector<std::uint8_t> warmup_background(std::span<const std::vector<std::uint8_t>> frames, std::size_t n,
                                            std::vector<float>& sigma);

// The frame-rate estimate and the clamped duration of a session: d = (last - first) / 1000,
// at least 0.001 (a NaN too), over max(frames - 1, 1) intervals; 32-bit throughout.
struct FrameRate {
  float duration_s = 0.001f;
  float fps = 0;
};
FrameRate frame_rate(std::uint32_t frames, float t_first_ms, float t_last_ms);

// The median, over a track's inner points, of each point's distance from where its two
// neighbours put it at its time (pixels); 0 below 3 points. For a track of streaks (`streaked`:
// half its points or more, two at least, streaks along its motion), along their line less what
// the centroids' slips of kStreakAlongShare of a frame's motion give: round specks chained by
// chance get no such leeway.
float track_scatter(std::span<const std::array<float, 4>> points, bool streaked = false);
// The points [first, last) of a track kept for its event: from 4 points on, an end point that
// strays from the line of its two neighbours at their pace by more than 2 px + 5 x the lowest
// tenth of the track's inner distances (as in track_scatter) is left out, and again, while 4
// points or more remain; then an end point three median intervals or more from its neighbour
// in time, while 4 points or more would remain. The distances of a track of streaks are
// measured as in track_scatter's.
std::pair<std::size_t, std::size_t> track_core(std::span<const std::array<float, 4>> points, bool streaked = false);
// Whether a finished track (its core) is an event: 6 points at least and a scatter of at most
// 5 px, and steady step by step when faint (faint_track_steady); from 20 points on, a point in
// half the frames it spans (at fps) or more unless it moved less than 12 px (a fixed source
// blinks); a shorter one also holds a point in 7 frames of 10 or
// more (at fps) and runs straight (0.95), on a path at most 1.3 times its chord (past a lone
// point off its neighbours' line by more than kMaxTrackScatterPx whose next point is back on
// the line, a speck taken where the light was not seen, one point in ten at most) and at a
// steady pace (steady_motion). A track of 4 or 5 points is one only when every point is a streak
// along its motion (`streaks`, as follow_tracks counts them) or a round blob on its light's
// line (light_line_points), by the same rules of a short track, the steps between its streaks
// at a steady pace (none under 0.6 times the longest). `streaks` counts the given points that
// are its light's; bit i of `round` marks point i as one of the round blobs among them, whose
// place along the line the light's fit has judged already: the faint track's steady pace
// (faint_track_steady) is read over the other points.
inline constexpr std::size_t kSteadyTrackPoints = 20;
inline constexpr float kSteadyTrackFill = 0.5f;
inline constexpr float kFixedSourcePx = 12.0f;  // a track that moves less is a fixed source
inline constexpr float kMaxTrackScatterPx = 5.0f;
// The share of a frame's motion by which a point's centroid may run ahead or behind along its
// track (a streak's visible part changing) with no stray, in the scatter and the core's ends.
inline constexpr float kStreakAlongShare = 0.15f;
// `looks` are the track's looks at its slow light's place (Track::slow_looks): the frames they
// show (frames_shown) count as frames the light was seen in.
bool consistent_track(std::span<const std::array<float, 4>> points, float fps, std::size_t streaks = 0,
                      std::uint64_t round = 0, std::span<const std::array<float, 2>> looks = {});
// A faint track (the median of its points' flux at most 60, lights the fixed rule would see
// in a few pixels at most) is held to its line point by point: every step along its chord within 40 % + 1.5 px of
// the median step's pace over its time. Noise crests chained along a changing sky lurch; a
// meteor's centroid moves on by its blur at most. A lone point off the pace whose neighbours
// keep it between them (the step over both within one step's tolerance) is a speck taken where
// the light was not seen, passed over, one point in ten at most. True for brighter tracks,
// below 3 points and for a fixed source (a chord under 12 px).
inline constexpr float kFaintTrackFlux = 60.0f;
bool faint_track_steady(std::span<const std::array<float, 4>> points);

// Whether two finished tracks (their cores, in time order) are pieces of one light: a bright
// fireball that flares and breaks up draws blobs that jump, split and merge, and its track
// breaks into runs that follow each other or overlap in time. Pieces of one light meet in time
// (within the retirement's 11 frames at fps), lie along one line (the median of each one's
// distances from the line of both within a tenth of their length along it, and 5 px at least)
// and advance along it at one pace (their places along the line against time fitted within
// the same tolerance), and their light together is far from steady (flux_cv 0.4 or more), as
// a fireball's flares. Distinct meteors at once are on other lines or at other places of it; a
// train of satellites runs on one line at one pace, its lights steady.
bool pieces_of_one_light(std::span<const std::array<float, 4>> a, std::span<const std::array<float, 4>> b, float fps);
// The geometry of that rule: the two meet in time within gap_ms, lie along one line and advance
// along it at one pace within `share` of their length along it (5 px at least), and are not two
// reports of the same blobs.
bool one_moving_light(std::span<const std::array<float, 4>> a, std::span<const std::array<float, 4>> b, float gap_ms,
                      float share = 0.1f);
// A light seen again on its line at its pace (within 3 % of their length) within 3 s of a
// track's end, or before its start, was not seen whole there: a faint satellite whose track
// broke into pieces comes and goes in place piece by piece, but its pieces run on one motion.
inline constexpr float kContinuedLightMs = 3000.0f;
inline constexpr float kContinuedLightShare = 0.03f;
// The points of the pieces together: at each time the light-weighted centre of the points at
// that time, and their summed light.
std::vector<std::array<float, 4>> join_pieces(std::span<const std::array<float, 4>> a, std::span<const std::array<float, 4>> b);

// Whether a track of an accelerated clip (a timelapse) is a star turning with the sky: it moves
// no faster than 3 times the field's own drift (a star far from the pole of the turning runs
// faster than the field's median motion, a satellite some hundred times faster). Turning stars
// are no events.
inline constexpr float kTurningStarFactor = 3.0f;
struct TimeScale;
bool turning_star(std::span<const std::array<float, 4>> points, const TimeScale& scale, std::size_t width, float fov_deg);

// The rank of an event class in the report's order: a_revoir, meteore, avion, satellite,
// proche, then everything else (fixe).
int event_class_rank(std::string_view cls);

// The verdict of one authenticity indicator.
enum class IndicatorStatus { coherent, atypique, non_mesurable };

// Sensor noise against luminance, from the bins of more than 2000 residuals (three bins at least).
struct NoiseIndicator {
  float level = 0;        // the mean residual deviation of those bins, grey levels
  float correlation = 0;  // of the deviation against the bins' luminance, 0 when either is flat
  float rise = 0;         // (deviation of the brightest bin - of the darkest) / level
  // Photon noise grows with the light: coherent with r >= 0.5 and a rise of 10 % or more,
  // atypique otherwise; non_mesurable below 0.9 grey level, a noise that compression or
  // denoising flattened (listed, not counted).
  IndicatorStatus status = IndicatorStatus::coherent;
};

// Micro-shake, from 20 compared frames or more.
struct ShakeIndicator {
  float amplitude = 0;  // rms of the best shifts about their mean, reduced pixels
  // atypique: a mean shift above 0.05 with an amplitude below 0.12; non_mesurable: no mean
  // shift and an amplitude below 0.1 (a still camera, not counted as measurable), or, with
  // `bare`, fewer than 20 shifts because 20 compared frames or more were too bare of stars and
  // edges to give one.
  IndicatorStatus status = IndicatorStatus::coherent;
  bool bare = false;
};

// Near-identical frames, from 20 compared frames or more.
struct CadenceIndicator {
  float same_share = 0;  // same_frames / compared_frames
  IndicatorStatus status = IndicatorStatus::coherent;  // atypique above 0.25
};

// The three indicators, each present only when its minimum of data is met, and their tally.
struct AuthenticityReport {
  std::optional<NoiseIndicator> noise;
  std::optional<ShakeIndicator> shake;
  std::optional<CadenceIndicator> cadence;
  int measurable = 0;  // the indicators present, a non_mesurable shake not counted
  int atypical = 0;
};
AuthenticityReport authenticity_report(const AuthenticitySamples& auth);

// The reduced frame: (width >> 2) x (height >> 2), each pixel the floored mean of four samples
// two pixels apart.
std::vector<std::uint8_t> reduce_frame(std::span<const std::uint8_t> frame, std::size_t width, std::size_t height);
// The score of shift (dx, dy) between two reduced frames of sw x sh: the mean absolute difference
// prev(x, y) - cur(x + dx, y + dy) over the grid 6, 9, ... inside a margin of 6, in thousandths of
// a grey level, floored; the largest value when the grid is empty.
std::uint64_t shift_score(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur, std::size_t sw,
                          std::size_t sh, int dx, int dy);
// Whether a compared frame repeats the previous one: its zero-shift score under 120 (0.12
// grey level) and, once the camera's temporal noise s is measured, under a tenth of what two
// frames of that noise differ by on the reduced frames (a reduced pixel averages four samples,
// so about s / 2 of noise, and two such frames differ by 0.564 s on average). A still camera on
// a still sky whose codec repeats the static blocks exactly still differs where the noise does;
// a repeated or generated frame differs nowhere.
inline constexpr std::uint64_t kSameFrameScore = 120;
inline constexpr float kReducedNoiseScore = 564.0f;  // thousandths of a grey level per grey level of s
inline constexpr float kSameFrameNoiseShare = 0.1f;
bool repeats_previous(std::uint64_t zero_score, float noise_sigma);
// The zero-shift score.
std::uint64_t frame_sad(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur, std::size_t sw,
                        std::size_t sh);

// ---- classification of finished tracks ----

struct Blink {
  bool periodic = false;
  float freq_hz = 0;
  float strength = 0;
};

// The rule of class_decision that classed an event, one per class sentence (lib writes it, an
// aircraft's with the blink frequency): the class keys "fixe", "avion", "meteore" (fast_meteor,
// slow_fireball), "satellite" (steady_satellite, varying_satellite), "proche" and "a_revoir".
enum class EventKind {
  fixed, aircraft, fast_meteor, slow_fireball, steady_satellite, varying_satellite, near, unusual
};

// One moving light of the report. Measures are 32-bit floats.
struct VideoEvent {
  std::uint32_t id = 0;
  std::string cls;  // fixe, avion, meteore, satellite, proche or a_revoir
  EventKind kind = EventKind::unusual;
  lightcurve::FluxSignature flux_signature;
  float start_ms = 0, end_ms = 0, duration_s = 0;
  std::size_t n_points = 0;
  float displacement_px = 0, path_px = 0, straightness = 1, speed_px_s = 0, deg_per_s_estimate = 0;
  float flux_mean = 0, flux_cv = 0;
  Blink blink;
  std::vector<std::array<float, 4>> points;  // thinned: at most 1199 rows
};

// The largest eigenvalue of the scatter of a track's points over its trace: 1 on a line, 0.5 for
// a round cloud, 1 for a single place.
float track_straightness(std::span<const std::array<float, 4>> points);

// The shape of a track's light curve (fluxes in point order). A slow fireball's light rises
// and falls once over most of its track; a satellite's is steady or drifts slowly (tumbling,
// entering shadow); frame-to-frame scatter with no trend is neither.
struct LightShape {
  float rise = 0, fall = 0;  // the smoothed peak over the light at the start, and at the end
  bool one_hump = false;     // rise and fall both x2 or more, over at least 3 tenths of the track, once
  bool rises = false;        // the rise x2 or more, once (the part of a hump seen before a cut)
  bool falls = false;        // the fall x2 or more, once (the part seen after a cut)
  bool smooth = false;       // the slow trend carries at least half of the variance
};
// From 8 points on (fewer: no hump, not smooth). The trend is a running median over a tenth of
// the points on each side; the start and end levels the medians of the first and last
// twentieths (3 points at least).
LightShape light_shape(std::span<const std::array<float, 4>> points);
// A steady motion: the first and last thirds of the track (by point) both advance along its
// chord, at speeds within a factor 0.6 of each other. False below 6 points.
bool steady_motion(std::span<const std::array<float, 4>> points);

// How fast a clip runs against the sky, from the field's common motion: a fixed camera sees the
// stars turn at most at the sidereal rate (about 15 degrees an hour, times cos dec). The field's
// places over the clip are fitted by a straight motion against time; the clip is accelerated (a
// timelapse) only when that fit is judged and fast: 16 places or more over 1 s or more, a drift
// of 12 px or more over the clip at 10 times the sky's rate or more, and steady: each quarter of
// the clip moves the field along the fit by a quarter of the drift within a factor 2.5 (a knock
// moves it in one quarter only, dithering and clouds every way), the places within 1 px + a
// tenth of the drift of the fit (rms). A creep of a few pixels, a camera knocked, a dithered
// picture or clouds crossing the key stars leave the clip at its own clock. The factor is the
// fitted rate over the sidereal rate, a lower bound since the declination is unknown.
inline constexpr float kSiderealDegPerS = 0.0041780746f;
inline constexpr float kTimelapseMinDriftPx = 12.0f;
inline constexpr float kTimelapseMinFactor = 10.0f;
struct TimeScale {
  bool accelerated = false;
  float factor = 1;            // sky seconds per media second (a lower bound when accelerated)
  float field_deg_per_s = 0;   // the field's fitted drift, degrees per media second
  bool judged = false;         // the field was measured long enough (16 places over 1 s) for a verdict
};
TimeScale time_scale(const FieldDrift& drift, std::size_t width, float fov_deg);

// The measures the class decision reads. Rates and durations are in sky time: the media ones
// times the clip's time scale.
struct TrackMeasures {
  float displacement = 0, duration_s = 0, speed = 0, straightness = 1, flux_cv = 0;
  bool periodic = false;
  float freq_hz = 0;
  float deg_per_s = 0;       // angular rate in the sky
  bool clock_known = true;   // false on an accelerated clip: the sky rate is only bounded
  LightShape light;
  bool steady_motion = false;
  bool light_varies = false;  // the flux signature finds more than a steady light
  // The track is cut: it begins with the clip (or at the frame's edge), or ends with it (or at
  // the edge); only part of its light was seen.
  bool cut_start = false, cut_end = false;
  // The track was seen whole: it began and ended inside the frame and away from the clip's
  // ends (track_cuts found neither cut), so its light appeared and vanished in place.
  bool seen_whole = false;
};
// Whether a track of a clip from t_first_ms to t_last_ms at fps, on a frame of width x height,
// was seen from its start and to its end: a track that begins within the retirement's 11
// frames of the clip's start, or within 2 % of the frame's width (16 px at least) from its
// edge, is cut at its start; one that ends so near the clip's end or the edge, at its end.
std::pair<bool, bool> track_cuts(std::span<const std::array<float, 4>> points, float t_first_ms, float t_last_ms,
                                 float fps, std::size_t width, std::size_t height);

// A finished track (one point at least) as an event, with the session's width and fov_deg and
// the video's frame-rate estimate, judged at the clip's time scale.
VideoEvent classify_track(const Track& track, const VideoSession& session, float fps,
                          const TimeScale& scale = {});
VideoEvent classify_track(const Track& track, std::size_t width, float fov_deg, float fps,
                          const TimeScale& scale = {});
// The same for a track cut at its start or end (track_cuts); the session's form finds them, and
// a track it finds cut at neither end is seen whole.
VideoEvent classify_track(const Track& track, std::size_t width, float fov_deg, float fps, const TimeScale& scale,
                          bool cut_start, bool cut_end);
// The first rule that holds: fixe, avion, meteore, satellite, proche, a_revoir; {class, kind}.
// meteore: straight (0.98) and either fast (5 deg/s or more for at most 3 s) or a fireball
// (above 1.5 deg/s for at most 10 s, its light one hump, or the part of one seen before or
// after a cut of the track; or 5 deg/s or more with a light far from steady, flux_cv 0.4 or
// more, as a fireball flares; or seen whole for at most 3 s, a light that appeared and vanished
// in place where a satellite at that rate is seen coming across the frame for longer, whatever
// its faint light's curve shows), never on an accelerated clip.
// satellite: very straight (above 0.995) with a steady light (flux_cv below 0.4), or a smoothly
// varying one on a steady motion at 3 deg/s at most.
std::pair<std::string, EventKind> class_decision(const TrackMeasures& m);
// The blink search over the points at fps frames per second: bins detrended by a running median
// over 2 lmax + 1 bins, periodic only on a repeated peak (periodic false, 0, 0 when it does
// not run).
Blink blink_search(std::span<const std::array<float, 4>> points, float duration_s, float flux_cv, float fps);
// The frame-clock bins of the blink search: B = min(floor(fps x d) + 1, 4096) slots, each the
// brightest point whose (t - t0) / 1000 x fps rounds (halves away from zero, below 0 to 0) to it.
std::vector<float> frame_clock_bins(std::span<const std::array<float, 4>> points, float duration_s, float fps);
// The lags tried for B bins at fps: max(2, 0.3 s) to min(B / 2, 3 s) in frames, truncated.
std::pair<std::size_t, std::size_t> blink_lag_range(float fps, std::size_t bins);
// a(l) = sum v_k v_{k+l} / ((B - l) V) for l from lmin to lmax, in order.
std::vector<float> autocorr_fold(std::span<const float> detrended, float variance, std::size_t lmin, std::size_t lmax);
// The lags lmin..lmax of a full autocorrelation list (a(0), a(1), ...) that are a repeated
// peak: a local maximum, preceded by a lag below half of it, and again at least half of it at
// one of the lags 2l - 1 .. 2l + 1; every other lag NaN.
std::vector<float> repeated_peaks(std::span<const float> acf, std::size_t lmin, std::size_t lmax);
// The blink verdict from the a(l) of lags lmin, lmin + 1, ...: strength the largest (at least
// 0), the frequency of the first lag reaching 88 % of it, periodic above 0.4.
Blink blink_from_autocorr(std::span<const float> a, std::size_t lmin, float frame_period);
// The points kept in an event: every s-th from the first, s = max(1, n / 600).
std::vector<std::array<float, 4>> thin_points(std::span<const std::array<float, 4>> points);

// The stack summary of a report: available from 10 frames used.
struct StackSummary {
  bool available = false;
  std::uint32_t n_used = 0, n_skipped = 0;
};

// What the end of an analysis answers.
struct VideoReport {
  std::vector<VideoEvent> events;     // a_revoir, meteore, avion, satellite, proche, fixe; stable
  std::map<std::string, int> counts;  // events per class
  AuthenticityReport authenticity;
  shadowmath::ShadowReport shadow;
  std::optional<StackSummary> stack;  // when the session stacks
  FrameRate rate;
  TimeScale time_scale;
  std::string engine;
  std::size_t width = 0, height = 0;
  float fov_deg = 0;
  std::uint32_t frames = 0;
};

// The CPU rule of the change detection on one contiguous run: the four lists taken together
// over the length of the shortest. Branch-free, 32-bit floats, as the kernel.
void ema_detect_cpu(std::span<float> mean, std::span<float> var, std::span<std::uint8_t> excess,
                    std::span<const std::uint8_t> frame, bool warmup);
// The same with a measured rule.
void ema_detect_cpu(std::span<float> mean, std::span<float> var, std::span<std::uint8_t> excess,
                    std::span<const std::uint8_t> frame, bool warmup, DetectRule rule);

// The 8-bit products, present when the session stacks and n_used >= 2.
std::optional<StackImages> stack_images(const VideoSession& session);
// sum / count / 255 clamped to 0..1 (0 without contribution), present when n_used >= 2.
std::optional<UnitImage> stack_mean_unit(const VideoSession& session);

// Frees the session's host buffers, its stack and its GPU resources.
void release_session(VideoSession& session) noexcept;

// The CUDA C text of module "video" as built into the program.
std::string_view video_source();

}  // namespace video
