// The frame detection pipeline: one luminance frame (32-bit floats, row-major, normally 0..1)
// becomes the deep-sky analysis (`AnalysisReport`). Pixel (x, y) is at index y * W + x, x to the
// right, y downwards; coordinates are integer pixel positions without a half-pixel offset. Classes,
// the verdict and its notes are values (a kind and the numbers its sentence needs): lib writes
// their French sentences. It may use the platform (the CUDA device, the data-parallel pool) only.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace pipeline {

struct CudaEngine;
struct FrameBasics;

// Per-pixel maps come from 2 MiB-aligned blocks advised for transparent huge pages, so a large
// map costs few page faults when first written. Elements are left uninitialised by resize();
// an explicit value (vector(n, 0), assign) still fills.
void* pixel_alloc(std::size_t bytes);
void pixel_free(void* p, std::size_t bytes) noexcept;
// Advises the 2 MiB-aligned interior of an existing block for huge pages (before first write).
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(pixel_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { pixel_free(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const noexcept { return true; }
};

template <class T>
using PixelVector = std::vector<T, PixelAllocator<T>>;

// What a caller chooses for one analysis.
struct AnalysisParams {
  std::uint64_t tile = 64;          // side in pixels of the square background tiles
  std::uint64_t max_sources = 400;  // sources listed in the report
  std::uint64_t max_crops = 24;     // leading listed sources that get a crop and a profile
  float k_sigma = 5.0f;             // detection threshold on the SNR map, in local-noise units
  float psf_fwhm = 3.0f;            // FWHM in pixels of the Gaussian matched filter
  // Follow the frame's own stars: a first pass at psf_fwhm measures their width, and the filter
  // takes it (see frame_star_fwhm) when it differs; the report's psf_fwhm is the width used.
  bool measure_psf = false;
  bool force_cpu = false;           // run the CPU path even when a GPU engine is held
  // Encode the two preview images and the thumbnail. A caller that reads only the sources turns
  // this off: their texts and the thumbnail stay empty, every other field is the same.
  bool previews = true;
};

// One timed stage: French stage label and its duration in milliseconds.
struct StageTiming {
  std::string name;
  float ms = 0.0f;
};

using StageClock = std::chrono::steady_clock::time_point;

// The rim of an all-sky frame: the circle where the sky meets the dark mask about it, as the
// frame shows it (find_sky_rim). `width` is the rim's own width in pixels (from a tenth to nine
// tenths of the step from the mask to the sky across it), `sky` and `mask` the two levels.
struct SkyRim {
  bool found = false;
  float cx = 0.0f, cy = 0.0f, radius = 0.0f;
  float width = 0.0f;
  float sky = 0.0f, mask = 0.0f;
};

// The product of either stage path (GPU or CPU): all that extraction and the report see.
struct StageOutput {
  std::vector<float> tile_mean;        // tiles_x * tiles_y, row-major tile order
  std::vector<float> tile_sigma;       // same layout, at least 1e-6
  std::vector<std::uint8_t> mask;      // W * H, 1 where SNR > k_sigma
  std::vector<std::uint32_t> histogram;  // 256 counts of the raw frame
  std::vector<float> preview;          // preview_w * preview_h box means of the frame
  std::vector<float> snr_preview;      // same size, box means of the SNR map
  std::vector<StageTiming> stages;     // in the order the stages ran
  std::string kind;                    // "cuda" or "cpu"
  std::string label;
  std::uint64_t tiles_x = 0, tiles_y = 0;
  std::uint64_t preview_w = 0, preview_h = 0;
  float max_snr = 0.0f;
  float filter_norm = 0.0f;  // sum of the squared 1-D Gaussian weights
  // Measured noise of the filtered map against white noise of the tile sigma (median over the
  // tiles); the SNR divides by sigma * filter_norm * noise_gain. 1 unless the noise is
  // correlated between pixels (block-compressed or smoothed data) by more than kNoiseGainMin.
  float noise_gain = 1.0f;
  // Range of the frame's finite values: the extrapolated background is clamped to it.
  float data_lo = -3.4028235e38f, data_hi = 3.4028235e38f;
  // The rim of an all-sky frame (not found on others).
  SkyRim rim;
};

// One 8-connected group of detected pixels, measured on the raw frame.
struct Component {
  std::uint64_t npix = 0;
  std::uint64_t peak_x = 0, peak_y = 0;
  std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive bounding box
  float flux = 0.0f;                             // sum of the pixel weights
  float cx = 0.0f, cy = 0.0f;                    // weighted centroid (column, row)
  float vxx = 0.0f, vyy = 0.0f, vxy = 0.0f;      // weighted second central moments, px^2
  float peak = 0.0f;                             // highest raw value
  bool on_border = false;
  // Highest background-subtracted raw value among the 8 neighbours of the peak pixel (finite
  // ones inside the frame); the largest float when it was not measured.
  float neighbour = 3.4028235e38f;
  // What the frame shows along the major axis of an elongated component (elongation >= 3, more
  // than 9 pixels), at every whole pixel of its length: the ridge (highest residual within the
  // half width of the axis) and the two sides (mean residual a little beyond the width).
  // `ridge_fill` is the share of the length whose ridge holds at least a quarter of the median
  // ridge (a chain of stars dips to nothing between them); `ridge_level` the median ridge and
  // `side_step` |median left side - median right side|, both above the background: a step is
  // the edge of a bright region (a horizon, a tree line, a roof, the rim of an all-sky circle).
  // `side_step` is the largest float when one side lies outside the frame along a quarter of the
  // length or more. 1, 0 and 0 when not measured.
  float ridge_fill = 1.0f;
  float ridge_level = 0.0f;
  float side_step = 0.0f;
  // The noise of the sky beside the streak: 1.4826 x the median absolute deviation of the side
  // samples about their median (0 when not measured). A bright streak inflates the noise of the
  // tiles it crosses; the sky beside it is its true background.
  float side_noise = 0.0f;
  // The ridge's course along the axis (measured with the profile above): its median width in
  // pixels where it stands at half the median ridge or more, the sagitta in pixels of a
  // parabola fitted to its offset from the axis (its departure from the chord: an arc, a rim or
  // a horizon is bent, a streak is straight), and the share of the length whose ridge is at the
  // frame's highest level (saturated). 0 when not measured.
  float ridge_width = 0.0f;
  float ridge_sagitta = 0.0f;
  float ridge_saturated = 0.0f;
  // The ridge's extent along the axis in pixels, from the first to the last place holding half
  // the median ridge, followed beyond the moments' length where it goes on (a streak that
  // tapers to its ends is longer than its moments say: its faint ends weigh little). 0 when not
  // measured.
  float ridge_extent = 0.0f;
  // How the ridge's height changes from one pixel to the next along the axis: the median of
  // |step| over the neighbouring places that are not saturated (at least half of the length),
  // above the background; a line drawn over the sky in one colour holds its value, the sky's
  // noise rides on any light that came through the optics. -1 when not measured.
  float ridge_step = -1.0f;
  // For a component of elongation 2 or more and at least 20 pixels: its peaks, the local maxima
  // of the 3 x 3 mean residual holding at least 30 % of the highest. One smooth blob has one; a
  // group of stars, the letters of a text overlay, foliage or a lit cloud edge have several.
  // 1 when not measured.
  std::uint32_t peaks = 1;
};

// The rule of classify_sources that classed a source, one per class sentence (lib writes it):
// the class keys "pixel_chaud", "trainee", "etendue", "a_revoir" (compact_unusual, unusual) and
// "ponctuelle" (point, blend).
enum class SourceKind { hot_pixel, trail, extended, compact_unusual, point, blend, unusual };

// One measured, then classified, detection.
struct Source {
  std::string cls;  // class key
  SourceKind kind = SourceKind::point;
  std::uint64_t npix = 0;
  std::uint64_t peak_x = 0, peak_y = 0;
  std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float flux = 0.0f;
  float cx = 0.0f, cy = 0.0f;
  float vxx = 0.0f, vyy = 0.0f, vxy = 0.0f;
  float peak = 0.0f;
  bool on_border = false;
  float peak_snr = 0.0f;    // (peak - background) / tile noise at the peak, >= 0
  float fwhm = 0.0f;        // pixels, >= 0.70644
  float elongation = 1.0f;  // major / minor principal standard deviation, >= 1
  float theta_deg = 0.0f;   // major axis from +x toward +y, in (-90, 90]
  // The peak's brightest neighbour: in units of the tile noise, and as a fraction of the peak
  // (both above the background); the largest float when not measured.
  float neighbour_snr = 3.4028235e38f;
  float neighbour_ratio = 3.4028235e38f;
  // Along the major axis (Component): the ridge's fill, its level in units of the tile noise at
  // the peak, and the side step as a fraction of the ridge level; a clean bright streak on an
  // even sky when not measured.
  float ridge_fill = 1.0f;
  float ridge_snr = 3.4028235e38f;
  float side_contrast = 0.0f;
  std::uint32_t peaks = 1;  // as measured on the Component
  // The ridge's width and sagitta in pixels and its saturated share, as on the Component.
  float ridge_width = 0.0f;
  float ridge_sagitta = 0.0f;
  float ridge_saturated = 0.0f;
  float ridge_extent = 0.0f;  // as on the Component
  // The Component's ridge_step in units of the noise the ridge's SNR divides by; -1 when not
  // measured.
  float ridge_roughness = -1.0f;
  // It lies along the rim of an all-sky frame (mark_along_rim).
  bool along_rim = false;
};

struct ReportCounts {
  std::uint64_t total = 0;
  std::uint64_t ponctuelle = 0, trainee = 0, pixel_chaud = 0, etendue = 0, a_revoir = 0;
  bool truncated = false;
};

// The frame verdict: its code, the rule that gave it and the numbers its sentence needs (lib
// writes it): the signals to review, the trails or the point sources counted for review,
// known_object and star_field, the detection threshold for no_signal.
enum class VerdictKind { no_signal, review, known_object, star_field, noise };
struct Verdict {
  std::string code;
  VerdictKind kind = VerdictKind::noise;
  std::uint64_t count = 0;
  float k_sigma = 0.0f;
};

// One note of the verdict (lib writes its sentence): a GPU fall-back with the failed step's text,
// a truncated extraction, or saturation with the percent of pixels in the top histogram bin.
enum class NoteKind { gpu_fallback, truncated, saturated };
struct VerdictNote {
  NoteKind kind = NoteKind::truncated;
  std::string gpu_error;     // gpu_fallback
  double clipped_pct = 0.0;  // saturated
};

struct PreviewStretch {
  float black = 0.0f;    // level shown as 0
  float white = 1.0f;    // level shown as 255
  float asinh_a = 1.0f;  // softening scale of the asinh curve
};

struct CropResult {
  std::string png;  // Base64 PNG, "" when encoding failed
  std::uint64_t x0 = 0, y0 = 0;
  std::uint64_t side = 0;  // crop width in pixels
};

// The crop and radial profile of one of the leading listed sources.
struct SourceDetail {
  CropResult crop;
  std::vector<float> profile;  // radial_profile: 10 ring means above the background
};

// The frame's sky statistics, unrounded.
struct SkyStats {
  float background_median = 0.0f;   // median of the tile means
  float noise_sigma_median = 0.0f;  // median of the tile sigmas
  double clipped_pct = 0.0;         // percent of the pixels in the top histogram bin
  float max_snr = 0.0f;             // the stage output's largest SNR
  float median_star_fwhm = 0.0f;    // median FWHM of the `ponctuelle` sources, pixels (0 if none)
  std::vector<std::uint32_t> histogram;  // 256 counts of the raw frame
  std::vector<float> tile_mean, tile_sigma;
  std::uint64_t tiles_x = 0, tiles_y = 0;
};

// A grey preview image as Base64 PNG text ("" when encoding failed or previews were off).
struct PreviewImage {
  std::string png;
  std::uint64_t width = 0, height = 0;
};

// The analysis of one frame: everything the "halvorn-corvada/deep-sky-report@1" report shows
// (lib writes it), with the measures unrounded.
struct AnalysisReport {
  std::string source;  // the caller's name for the frame
  std::uint64_t width = 0, height = 0;
  AnalysisParams params;
  float filter_norm = 0.0f;  // the stage output's sum of the squared 1-D Gaussian weights
  std::string engine_kind;   // "cuda" or "cpu"
  std::string engine_label;
  std::vector<StageTiming> stages;  // the stage path's, then extraction and report
  float processing_ms = 0.0f;       // analysis start to the end of the report stage
  // Every source, classified and sorted by descending peak SNR; the first `listed` (at most
  // max_sources) are the listed ones, and details[i] belongs to sources[i] (at most max_crops).
  std::vector<Source> sources;
  std::uint64_t listed = 0;
  std::vector<SourceDetail> details;
  // Pixel index round(cy) * width + round(cx) of the first 64 sources.
  std::vector<std::int64_t> detections;
  ReportCounts counts;
  Verdict verdict;
  std::vector<VerdictNote> notes;  // verdict_notes
  SkyStats sky;
  PreviewStretch stretch;       // the display curve of the preview and the crops
  PreviewImage preview;         // the stretched frame preview
  PreviewImage snr_preview;     // the SNR map preview, 0..15 sigma
  // Nearest samples of the stretched preview, at most 260 x 180, rows top first (empty when
  // previews were off; the size is given all the same).
  std::vector<std::uint8_t> thumbnail;
  std::uint64_t thumbnail_width = 0, thumbnail_height = 0;
};

struct GaussianKernel {
  std::vector<float> weights;  // 2 * radius + 1 values summing to 1
  std::uint64_t radius = 0;
};

struct Segmentation {
  std::vector<Component> components;  // in the order their first pixel was found
  bool truncated = false;
};

struct PreviewSize {
  std::uint64_t width = 1, height = 1;
};

constexpr std::uint64_t MAX_COMPONENTS = 20000;
constexpr std::uint64_t MAX_COMPONENT_PIXELS = 3000000;

// ---- entry ----

// The one entry: returns the analysis or an error text. `engine` is the GPU engine the caller
// holds in the engine slot, or nullptr for the CPU path.
hc::Expected<AnalysisReport> analyze_frame(std::span<const float> frame, std::uint64_t width,
                                           std::uint64_t height, const std::string& source,
                                           CudaEngine* engine, const AnalysisParams& params);

// Longer preview side at most 1600 px; frames up to 1600 x 1600 keep their own size.
PreviewSize preview_size(std::uint64_t width, std::uint64_t height);

// Milliseconds from `from` to `to`, in single precision (whole seconds and the nanosecond rest
// converted apart, so long runs keep their sub-millisecond digits).
float ms_between(StageClock from, StageClock to);
// Appends one stage timed from `clock` to now, then restarts `clock`.
void mark_stage(const std::string& name, std::vector<StageTiming>& stages, StageClock& clock);

// Extraction, classification, crops and previews, after either stage path. `gpu_error` is the text
// of a failed GPU step when the CPU path ran as a fall-back ("" otherwise); it becomes the first
// verdict note. `started` is the analysis start instant.
AnalysisReport assemble_report(std::span<const float> frame, std::uint64_t width,
                               std::uint64_t height, const std::string& source,
                               const AnalysisParams& params, const StageOutput& stages,
                               const std::string& gpu_error, StageClock started);

// ---- CPU stage path ----

// With `mask_only`, the stages stop at the mask: no histogram and no previews (both empty, the
// preview size 0), for a caller that reads only the mask and the tiles. `basics`: the frame's
// cpu_frame_basics at params.tile when the caller took them (they are taken here otherwise).
StageOutput run_cpu_stages(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                           const AnalysisParams& params, std::uint64_t preview_w,
                           std::uint64_t preview_h, bool mask_only = false,
                           const FrameBasics* basics = nullptr);

GaussianKernel gaussian_weights(float psf_fwhm);
// Bilinear value of a tile grid at pixel (x, y); grid values sit at the tile centres.
float interpolate_tile_grid(std::span<const float> grid, std::uint64_t tiles_x,
                            std::uint64_t tiles_y, std::uint64_t tile, float x, float y);
// The background model at pixel (x, y), from the tile-mean grid. Between the tile centres it
// is interpolate_tile_grid bit for bit, except that a last tile narrower than `tile` (frames
// that are no multiple of the tile side) has its value at the centre of its own pixels rather
// than at its nominal centre beyond them. Beyond the outermost centres, on an axis of at least
// three tiles, the outermost value is continued linearly to the image edge with the
// minmod-limited slope of the two outermost tile steps (a steady gradient carries on, a bump
// or a turn holds the edge value), and clamped to [lo, hi] (the range of the frame's finite
// values); axes of one or two tiles hold the edge value. A width or height of 0 stands for
// whole tiles. The noise grid keeps interpolate_tile_grid.
float interpolate_background(std::span<const float> grid, std::uint64_t tiles_x,
                             std::uint64_t tiles_y, std::uint64_t tile, float x, float y, float lo,
                             float hi, std::uint64_t width = 0, std::uint64_t height = 0);
// One axis of the background model: g = p / tile - 0.5 in tile units, the two grid indices and
// the fraction between them, the last centre in tile units, and -1 / +1 beyond an end centre of
// an axis of at least three tiles (0 otherwise).
struct BackgroundAxis {
  float g = 0.0f;
  std::uint64_t i0 = 0, i1 = 0;
  float f = 0.0f;
  float centre_last = 0.0f;
  int side = 0;
};
BackgroundAxis background_axis(float p, std::uint64_t n, std::uint64_t tiles, std::uint64_t tile);
// interpolate_background from the two axes' terms (background_axis of x along the width and of y
// along the height): callers that read many pixels take each axis's terms once per coordinate.
float background_at(std::span<const float> grid, std::uint64_t tiles_x, std::uint64_t tiles_y,
                    const BackgroundAxis& ax, const BackgroundAxis& ay, float lo, float hi);

// ---- noise model of the data ----

// A correlation gain below this is white noise measured with its scatter: the SNR is left alone.
constexpr float kNoiseGainMin = 1.15f;
// Fewest quiet tiles on which the gain is measured; smaller frames keep white noise.
constexpr std::size_t kNoiseGainTiles = 8;

// What the frame's values say about the noise model: the quantisation step of 8-bit data (every
// sampled finite value a multiple of 1/255, at least 16 distinct levels), 0 for finer data; and
// whether any value is not finite (such pixels are masked out of detection).
struct FrameTraits {
  float quant_step = 0.0f;
  bool nonfinite = false;
  float lo = 0.0f, hi = 0.0f;  // smallest and largest finite value (0, 0 when none)
  // The frame is clipped at its lowest (highest) value when at least one sampled value in
  // kClippedShare holds exactly that value: a black mask, an overlay's flat fill at black, the
  // outside of an all-sky circle, saturated stars or Moon. Such pixels carry no sky noise.
  bool clipped_lo = false, clipped_hi = false;
};
constexpr std::size_t kClippedShare = 2000;
// Whether a pixel of value v shows the sky: finite and not at a level the frame is clipped at.
inline bool sky_value(const FrameTraits& t, float v) {
  return v - v == 0.0f && !(t.clipped_lo && v <= t.lo) && !(t.clipped_hi && v >= t.hi);
}
FrameTraits frame_traits(std::span<const float> frame);
// What the CPU stages first measure on the frame whatever the filter width: its traits, its
// tiles' sigma-clipped mean and noise (before the noise model) with each tile's count of pixels
// at or above traits.hi (empty when the noise model does not look at them), and the shape of an
// all-sky rim (sky_rim_shape).
struct FrameBasics {
  FrameTraits traits;
  std::uint64_t tile = 0, tiles_x = 0, tiles_y = 0;
  std::vector<float> tile_mean, tile_sigma;
  std::vector<std::uint64_t> at_top;
  SkyRim rim_shape;
  float ms = 0.0f;  // the time they took, counted in the background stage of the passes that take them
};
FrameBasics cpu_frame_basics(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                             std::uint64_t tile);

// Smallest credible tile sigma: a uniform quantisation error of one step, step / sqrt(12).
float quantisation_floor(const FrameTraits& t);
// 1 for each tile without a single finite pixel (computed only for frames with such pixels).
std::vector<std::uint8_t> empty_tiles(std::span<const float> frame, std::uint64_t width,
                                      std::uint64_t height, std::uint64_t tile,
                                      std::uint64_t tiles_x, std::uint64_t tiles_y);
// Gives each empty tile the mean of its filled 8-neighbours, ring after ring, for both grids.
void fill_empty_tiles(std::vector<float>& mean, std::vector<float>& sigma,
                      std::vector<std::uint8_t> empty, std::uint64_t tiles_x,
                      std::uint64_t tiles_y);
// `tile_mean`: the frame's tile means (empty: not known); `noise`: its typical pixel noise (the
// median tile sigma); `psf_fwhm`: the width of its stars in pixels.
SkyRim find_sky_rim(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                    std::span<const float> tile_mean, float noise, float psf_fwhm);
// find_sky_rim in two steps: the circle and its profile, which do not depend on the stars' width
// (`found` when the frame shows one), then the test of its sharpness against the PSF (found
// only when both hold).
SkyRim sky_rim_shape(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                     std::span<const float> tile_mean, float noise);
SkyRim sharp_rim(SkyRim rim, float psf_fwhm);
// Signed distance in pixels from the rim, negative inside the circle.
float rim_distance(const SkyRim& rim, float x, float y);
// Takes the pixels outside the rim (no sky) out of the detection mask.
void clear_outside_rim(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height, const SkyRim& rim);
// Marks the elongated sources whose centre and both ends along their major axis lie within the
// rim's width and two PSF widths of the rim: a glint or a glow that follows the rim, not a
// streak across the sky (one that crosses or touches the rim reaches farther in).
void mark_along_rim(std::vector<Source>& sources, const SkyRim& rim, float psf_fwhm);
// How far inside the rim the sky is not yet open sky: the rim's width and one PSF (0 without a
// rim).
float rim_margin(const SkyRim& rim, float psf_fwhm);

// The noise model after the tile statistics: a tile holding pixels that are no sky (clipped,
// see FrameTraits, or, with a rim found, outside it or within rim_margin(rim, rim_psf) of it) is
// measured again on its sky pixels alone, and is empty when they are under
// a quarter of it; sigma floored by the quantisation, empty tiles filled. Both stage paths apply
// it to the grids they measured. Returns 1 for each tile whose noise says nothing of the sky's:
// filled, more than one pixel in kMixedShare no sky, or its sigma at the quantisation floor (a
// flat fill); the noise gain leaves them out. `at_top`: each tile's count of pixels at or above
// traits.hi, when the caller took it with its statistics (empty: counted here).
std::vector<std::uint8_t> settle_tile_grids(std::span<const float> frame, std::uint64_t width,
                                            std::uint64_t height, std::uint64_t tile,
                                            std::uint64_t tiles_x, std::uint64_t tiles_y,
                                            const FrameTraits& traits, std::vector<float>& mean,
                                            std::vector<float>& sigma, const SkyRim& rim = {},
                                            float rim_psf = 0.0f,
                                            std::span<const std::uint64_t> at_top = {});
constexpr std::uint64_t kMixedShare = 50;
// Median over the quiet tiles (see noise_model.cpp) of filtered_sigma / (sigma * filter_norm);
// returns it when it is at least kNoiseGainMin, else exactly 1. Tiles flagged in `not_sky`
// (settle_tile_grids; empty: none) take no part.
float noise_gain(std::span<const float> filtered_sigma, std::span<const float> sigma,
                 float filter_norm, std::span<const std::uint8_t> not_sky = {});

// Element floor(n / 2) of the ascending copy (upper middle for even n); 0 when empty.
float median_f32(std::span<const float> values);

// ---- segmentation and measurement ----

// The background is interpolate_background with the clamp [data_lo, data_hi] (the stage
// output's range of the frame; the defaults clamp nothing).
Segmentation segment_mask(std::span<const std::uint8_t> mask, std::span<const float> frame,
                          std::uint64_t width, std::uint64_t height,
                          std::span<const float> tile_mean, std::uint64_t tiles_x,
                          std::uint64_t tiles_y, std::uint64_t tile,
                          float data_lo = -3.4028235e38f, float data_hi = 3.4028235e38f);
std::vector<Source> build_detection_records(const std::vector<Component>& components,
                                            std::span<const float> tile_mean,
                                            std::span<const float> tile_sigma,
                                            std::uint64_t tiles_x, std::uint64_t tiles_y,
                                            std::uint64_t tile, float data_lo = -3.4028235e38f,
                                            float data_hi = 3.4028235e38f, std::uint64_t width = 0,
                                            std::uint64_t height = 0);

// ---- classification and verdict ----

// A peak pixel whose brightest neighbour stays below this many sigma stands alone.
constexpr float kLonePeakSigma = 3.0f;
float reference_fwhm(const std::vector<Source>& sources);
// The median FWHM of the frame's bright, unsaturated, round, isolated point sources, measured on
// the frame about their peaks against the stage output's background tiles; 0 when fewer than
// kMinWidthStars of them are found.
inline constexpr std::size_t kMinWidthStars = 8;
float frame_star_fwhm(const std::vector<Source>& sources, std::span<const float> frame, std::uint64_t width,
                      std::uint64_t height, const StageOutput& st, std::uint64_t tile);
// The matched filter width that follows a measured star width: `given` while the measure is
// missing or within a fifth of it, else the measure held to 1.5..8 px.
float followed_psf_fwhm(float given, float measured);
// The neighbour-to-peak ratio a star of FWHM m shows one pixel from its centre.
float psf_neighbour_ratio(float fwhm);
// Two trail pieces on one path, a straight line or the bow a long path takes through a wide
// lens, in the pieces' own units: the line through their centres halves the turn between their
// directions, each centre lying off the other's axis by the arc's bow to within their mean width
// plus the distance times what their directions are known to (each piece's width over its
// length); the gap between their facing ends at most half the longer piece; a turn of at most
// kPathTurn, or up to kPathTurnDashed where at least one detection (no hot pixel, not `gone`)
// lies in the gap on the path, a dash. Those dashes go to `dashes` when the larger turn needs them.
inline constexpr float kPathTurn = 5.0f * 3.1415927f / 180.0f;
inline constexpr float kPathTurnDashed = 12.0f * 3.1415927f / 180.0f;
bool on_one_path(const std::vector<Source>& sources, const std::vector<char>& gone, std::size_t i, std::size_t j,
                 std::vector<std::size_t>* dashes);
// Joins trail pieces that lie on one line with a gap short against their length (a streak
// that dips under the threshold), or on one path (on_one_path) with the dashes that showed it,
// into one `trainee` source; the first piece in list order takes the joined measures, the peak
// of the brighter one.
void join_trail_pieces(std::vector<Source>& sources);
// Sets class key and kind of every source, joins trail pieces, then sorts by descending flux,
// equal flux by descending peak_snr (stable).
void classify_sources(std::vector<Source>& sources);
ReportCounts count_classes(const std::vector<Source>& sources, bool truncated);
Verdict frame_verdict(const ReportCounts& counts, float k_sigma);
// Notes in their fixed order: GPU fall-back, truncated extraction, saturation above 1 %.
std::vector<VerdictNote> verdict_notes(const std::string& gpu_error, bool truncated,
                                       double clipped_pct);

// ---- report building blocks ----

PreviewStretch display_stretch(std::span<const float> tile_mean, std::span<const float> tile_sigma,
                               std::span<const std::uint32_t> histogram);
// The same from the two grid medians already taken (median_f32 of tile_mean and of tile_sigma).
PreviewStretch display_stretch(float background_median, float sigma_median,
                               std::span<const std::uint32_t> histogram);
std::vector<std::uint8_t> stretch_preview(std::span<const float> values,
                                          const PreviewStretch& stretch);
// Grey 8-bit PNG (exactly width * height bytes, rows top first) in standard Base64 with "="
// padding, or the encoder's description of its failure.
hc::Expected<std::string> encode_gray_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                          std::uint32_t height);
// The same with "" on any failure, for the report's images.
std::string encode_gray_png_base64(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t height);
CropResult crop_source_png(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                           const Source& source, const PreviewStretch& stretch);
// Mean background-subtracted value in rings of 1 px around the centroid, ring 0 first (10 rings).
std::vector<float> radial_profile(std::span<const float> frame, std::uint64_t width,
                                  std::uint64_t height, const Source& source,
                                  const StageOutput& stages, std::uint64_t tile);

// ---- demo sky ----

// Synthetic sky: variants "satellite", "candidat", anything else the calm sky. W, H >= 64.
// A non-zero `seed` draws another background and star field for the same variant.
std::vector<float> generate_demo_sky(std::uint64_t width, std::uint64_t height,
                                     const std::string& variant, std::uint32_t seed = 0);
// Adds a straight trail with round ends and a Gaussian cross-section of `sigma` pixels.
void draw_trail(std::span<float> frame, std::uint64_t width, std::uint64_t height, float x0,
                float y0, float x1, float y1, float amplitude, float sigma);

}  // namespace pipeline
