// The video session: the state of one analysis of a video file or camera stream, fed one 8-bit
// luma frame at a time (row-major, pixel (x, y) at y * width + x, x to the right, y downwards;
// media times in milliseconds as 32-bit floats). Every frame goes through a fixed series of
// steps, each a member below: the size check, the shadow watch, the first-frame seeding, the
// change detection (running mean and variance per pixel, on the GPU kernel `ema_detect` of
// module "video" or on all CPU cores) and, when the session stacks, the star-aligned stacking.
// Frames 0 to 14 are a warm-up that raises no excess.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/cuda_engine.hpp"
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

inline constexpr const char* kDimensionsText = "Dimensions vidéo invalides (64px min, ~4 Mpx max)";

// One moving light followed from frame to frame.
struct Track {
  std::vector<std::array<float, 4>> points;  // [t_ms, x, y, flux] per frame that took a blob
  std::uint32_t id = 0;
  float vx = 0, vy = 0;  // pixels per millisecond
  std::uint32_t misses = 0;
};

// Samples of the authenticity indicators, gathered frame by frame.
struct AuthenticitySamples {
  std::vector<std::array<float, 2>> shake;   // best shift (dx, dy) of each compared frame, reduced pixels
  std::vector<std::uint8_t> prev_small;      // the previous reduced frame (4x smaller)
  std::array<double, 8> noise_sumsq{};       // per luminance bin (v >> 5)
  std::array<std::uint64_t, 8> noise_count{};
  std::size_t small_w = 0, small_h = 0;
  std::uint32_t same_frames = 0;
  std::uint32_t compared_frames = 0;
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
  std::shared_ptr<pipeline::CudaDevice> device;
  pipeline::CudaKernel ema_detect;
  pipeline::DevicePtr frame = 0;   // n bytes
  pipeline::DevicePtr mean = 0;    // n floats
  pipeline::DevicePtr var = 0;     // n floats
  pipeline::DevicePtr excess = 0;  // n bytes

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
  virtual hc::Expected<std::shared_ptr<pipeline::CudaDevice>> open_device() = 0;
  // CUDA C source text to PTX, with no compiler options.
  virtual hc::Expected<std::string> compile(const std::string& source) = 0;
  // The PTX as module "video" of the device opened last.
  virtual hc::Expected<void> load_module(const std::string& ptx) = 0;
};

// The opener of the real device (a new one for every start: nothing is cached).
std::unique_ptr<GpuOpener> driver_opener();

struct VideoSession {
  std::optional<GpuVideoState> gpu;  // absent: CPU mode
  std::vector<float> mean;           // running mean per pixel (CPU mode)
  std::vector<float> var;            // running variance per pixel (CPU mode)
  std::vector<std::uint8_t> excess;  // excess map of the last frame, both modes
  std::vector<std::uint8_t> visited; // marks of the blob search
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
  // 5. With a stack: the frame becomes the reference (8 stars or more), or is matched and
  //    warped into it (n_used), or is rejected (n_skipped).
  void stack_frame(std::span<const std::uint8_t> frame);
};

// The CPU rule of the change detection on one contiguous run: the four lists taken together
// over the length of the shortest. Branch-free, 32-bit floats, as the kernel.
void ema_detect_cpu(std::span<float> mean, std::span<float> var, std::span<std::uint8_t> excess,
                    std::span<const std::uint8_t> frame, bool warmup);

// The 8-bit products, present when the session stacks and n_used >= 2.
std::optional<StackImages> stack_images(const VideoSession& session);
// sum / count / 255 clamped to 0..1 (0 without contribution), present when n_used >= 2.
std::optional<UnitImage> stack_mean_unit(const VideoSession& session);

// Frees the session's host buffers, its stack and its GPU resources.
void release_session(VideoSession& session) noexcept;

// The CUDA C text of module "video" as built into the program.
std::string_view video_source();

}  // namespace video
