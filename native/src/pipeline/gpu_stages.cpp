// The GPU stage path of an analysis: background tiles, subtraction, matched filter, SNR map and
// mask, histogram and previews on the engine's device, one synchronisation per stage; only the
// tile grids, mask, histogram, maximum cell and previews come back to the host.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "pipeline/cuda_engine.hpp"

namespace pipeline {
namespace {

constexpr unsigned kBlock = 256;  // BLOCK of the kernel source

// blocks(m) in unsigned 32-bit arithmetic; m <= 130 000 000 here, so no wrap.
unsigned blocks(std::uint64_t m) { return (static_cast<std::uint32_t>(m) + 255u) / 256u; }

// A device buffer owned by one analysis, released when the GPU path ends on any path.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(CudaDevice& dev) : dev_(dev) {}
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (ptr) dev_.release(ptr);
  }
  hc::Expected<void> alloc(std::size_t bytes) {
    auto p = dev_.alloc_zeroed(bytes);
    if (!p) return hc::fail(p.error());
    ptr = *p;
    return {};
  }
  DevicePtr ptr = 0;  // its address is the kernel parameter

 private:
  CudaDevice& dev_;
};

// Ends the stage path with the step's prefix before the device's error text.
#define HC_TRY(expr, prefix)                                                 \
  do {                                                                       \
    if (auto hc_r = (expr); !hc_r) return hc::fail(prefix + hc_r.error()); \
  } while (0)

template <class T>
hc::Expected<void> read_back(CudaDevice& dev, std::vector<T>& out, const DeviceBuffer& buf, std::size_t count) {
  out.assign(count, T{});
  return dev.copy_to_host(out.data(), buf.ptr, count * sizeof(T));
}

}  // namespace

hc::Expected<StageOutput> run_gpu_stages(const CudaEngine& engine, std::span<const float> frame,
                                         std::uint64_t width, std::uint64_t height,
                                         const AnalysisParams& params, std::uint64_t preview_w,
                                         std::uint64_t preview_h) {
  CudaDevice& dev = *engine.device;
  const std::uint64_t n = width * height;
  const std::uint64_t tile = params.tile;
  // Kernel integer parameters: frames are at most 130 Mpx, so sizes fit; a tile side beyond
  // the int range cannot be passed to tile_stats, and the CPU path takes over.
  if (tile == 0 || tile > 0x7fffffffu) return hc::fail("tile_stats: taille de tuile hors limites");
  const std::uint64_t tiles_x = (width + tile - 1) / tile;
  const std::uint64_t tiles_y = (height + tile - 1) / tile;
  const std::uint64_t ntiles = tiles_x * tiles_y;
  const std::uint64_t npreview = preview_w * preview_h;

  int w = static_cast<int>(width), h = static_cast<int>(height), t = static_cast<int>(tile);
  int tx = static_cast<int>(tiles_x), ty = static_cast<int>(tiles_y), ni = static_cast<int>(n);
  int pw = static_cast<int>(preview_w), ph = static_cast<int>(preview_h);
  const Dim3 block{kBlock, 1, 1};
  const Dim3 per_pixel{blocks(n), 1, 1};

  StageOutput out;
  StageClock clock = std::chrono::steady_clock::now();

  // The frame buffer holds exactly W x H values: a shorter list is never read past its end.
  if (frame.size() != n) return hc::fail("htod frame: taille de l'image incohérente");
  DeviceBuffer d_frame(dev);
  HC_TRY(d_frame.alloc(n * sizeof(float)), "htod frame: ");
  HC_TRY(dev.copy_to_device(d_frame.ptr, frame.data(), n * sizeof(float)), "htod frame: ");
  HC_TRY(dev.synchronize(), "sync: ");
  mark_stage("Transfert GPU", out.stages, clock);

  DeviceBuffer d_mean(dev), d_sigma(dev);
  HC_TRY(d_mean.alloc(ntiles * sizeof(float)), "alloc mean: ");
  HC_TRY(d_sigma.alloc(ntiles * sizeof(float)), "alloc sigma: ");
  {
    void* args[] = {&d_frame.ptr, &w, &h, &t, &tx, &ty, &d_mean.ptr, &d_sigma.ptr};
    // One block per tile; more than 65 535 tile rows exceeds the grid's second dimension and
    // the launch fails.
    Dim3 grid{static_cast<unsigned>(std::min<std::uint64_t>(tiles_x, 0xffffffffu)),
              static_cast<unsigned>(std::min<std::uint64_t>(tiles_y, 0xffffffffu)), 1};
    HC_TRY(dev.launch(engine.tile_stats.function, grid, block, args), "tile_stats: ");
  }
  HC_TRY(dev.synchronize(), "sync: ");
  // The noise model's host step on the measured grids (sigma floor of quantised data, tiles
  // without a finite pixel), then the settled grids back to the device.
  const FrameTraits traits = frame_traits(frame);
  HC_TRY(read_back(dev, out.tile_mean, d_mean, ntiles), "dtoh mean: ");
  HC_TRY(read_back(dev, out.tile_sigma, d_sigma, ntiles), "dtoh sigma: ");
  out.rim = find_sky_rim(frame, width, height, out.tile_mean, median_f32(out.tile_sigma), params.psf_fwhm);
  const std::vector<std::uint8_t> not_sky = settle_tile_grids(frame, width, height, tile, tiles_x, tiles_y, traits,
                                                              out.tile_mean, out.tile_sigma, out.rim, params.psf_fwhm);
  HC_TRY(dev.copy_to_device(d_mean.ptr, out.tile_mean.data(), ntiles * sizeof(float)), "htod mean: ");
  HC_TRY(dev.copy_to_device(d_sigma.ptr, out.tile_sigma.data(), ntiles * sizeof(float)), "htod sigma: ");
  mark_stage("Fond de ciel (tuiles σ-clip)", out.stages, clock);

  DeviceBuffer d_a(dev);
  HC_TRY(d_a.alloc(n * sizeof(float)), "alloc a: ");
  {
    float lo = traits.lo, hi = traits.hi;
    void* args[] = {&d_frame.ptr, &d_a.ptr, &w, &h, &t, &tx, &ty, &d_mean.ptr, &lo, &hi};
    HC_TRY(dev.launch(engine.bg_subtract.function, per_pixel, block, args), "bg_subtract: ");
  }
  HC_TRY(dev.synchronize(), "sync: ");
  mark_stage("Soustraction du fond", out.stages, clock);

  const GaussianKernel gk = gaussian_weights(params.psf_fwhm);
  float norm = 0.0f;
  for (float v : gk.weights) norm += v * v;  // noise gain of the separable filter, index order
  int radius = static_cast<int>(gk.radius);
  DeviceBuffer d_weights(dev);
  HC_TRY(d_weights.alloc(gk.weights.size() * sizeof(float)), "htod weights: ");
  HC_TRY(dev.copy_to_device(d_weights.ptr, gk.weights.data(), gk.weights.size() * sizeof(float)),
         "htod weights: ");
  DeviceBuffer d_b(dev);
  HC_TRY(d_b.alloc(n * sizeof(float)), "alloc b: ");
  {
    void* args_h[] = {&d_a.ptr, &d_b.ptr, &w, &h, &d_weights.ptr, &radius};
    HC_TRY(dev.launch(engine.gauss_h.function, per_pixel, block, args_h), "gauss_h: ");
    void* args_v[] = {&d_b.ptr, &d_a.ptr, &w, &h, &d_weights.ptr, &radius};
    HC_TRY(dev.launch(engine.gauss_v.function, per_pixel, block, args_v), "gauss_v: ");
  }
  HC_TRY(dev.synchronize(), "sync: ");
  {
    // The filtered map's own noise per tile (tile_stats on A), against white noise.
    DeviceBuffer d_fmean(dev), d_fsigma(dev);
    HC_TRY(d_fmean.alloc(ntiles * sizeof(float)), "alloc fmean: ");
    HC_TRY(d_fsigma.alloc(ntiles * sizeof(float)), "alloc fsigma: ");
    void* args[] = {&d_a.ptr, &w, &h, &t, &tx, &ty, &d_fmean.ptr, &d_fsigma.ptr};
    Dim3 grid{static_cast<unsigned>(std::min<std::uint64_t>(tiles_x, 0xffffffffu)),
              static_cast<unsigned>(std::min<std::uint64_t>(tiles_y, 0xffffffffu)), 1};
    HC_TRY(dev.launch(engine.tile_stats.function, grid, block, args), "tile_stats filtered: ");
    HC_TRY(dev.synchronize(), "sync: ");
    std::vector<float> fsigma;
    HC_TRY(read_back(dev, fsigma, d_fsigma, ntiles), "dtoh fsigma: ");
    out.noise_gain = noise_gain(fsigma, out.tile_sigma, norm, not_sky);
  }
  mark_stage("Filtrage adapté (PSF)", out.stages, clock);

  DeviceBuffer d_mask(dev), d_max(dev);
  HC_TRY(d_mask.alloc(n), "alloc mask: ");
  HC_TRY(d_max.alloc(sizeof(std::int32_t)), "alloc max: ");
  {
    float k = params.k_sigma;
    float gain_norm = out.noise_gain == 1.0f ? norm : norm * out.noise_gain;
    float floor = quantisation_floor(traits);
    void* args[] = {&d_a.ptr, &d_sigma.ptr, &tx, &ty, &t, &w, &h, &gain_norm, &k,
                    &d_b.ptr, &d_mask.ptr, &d_max.ptr, &floor};
    HC_TRY(dev.launch(engine.snr_mask.function, per_pixel, block, args), "snr_mask: ");
  }
  HC_TRY(dev.synchronize(), "sync: ");
  mark_stage("Carte SNR + segmentation", out.stages, clock);

  DeviceBuffer d_hist(dev);
  HC_TRY(d_hist.alloc(256 * sizeof(std::uint32_t)), "alloc hist: ");
  {
    void* args[] = {&d_frame.ptr, &ni, &d_hist.ptr};
    // Capped grid; the kernel's grid-stride loop covers the rest of the frame.
    Dim3 grid{std::min(blocks(n), 1024u), 1, 1};
    HC_TRY(dev.launch(engine.hist256.function, grid, block, args), "hist256: ");
  }
  HC_TRY(dev.synchronize(), "sync: ");
  mark_stage("Histogramme", out.stages, clock);

  DeviceBuffer d_prev(dev), d_prev_snr(dev);
  HC_TRY(d_prev.alloc(npreview * sizeof(float)), "alloc prev: ");
  HC_TRY(d_prev_snr.alloc(npreview * sizeof(float)), "alloc prev snr: ");
  {
    Dim3 grid{blocks(npreview), 1, 1};
    void* args_img[] = {&d_frame.ptr, &w, &h, &d_prev.ptr, &pw, &ph};
    HC_TRY(dev.launch(engine.downsample.function, grid, block, args_img), "downsample img: ");
    void* args_snr[] = {&d_b.ptr, &w, &h, &d_prev_snr.ptr, &pw, &ph};
    HC_TRY(dev.launch(engine.downsample.function, grid, block, args_snr), "downsample snr: ");
  }
  HC_TRY(dev.synchronize(), "sync: ");
  mark_stage("Previews GPU", out.stages, clock);

  std::vector<std::int32_t> max_cell;
  HC_TRY(read_back(dev, out.tile_mean, d_mean, ntiles), "dtoh mean: ");
  HC_TRY(read_back(dev, out.tile_sigma, d_sigma, ntiles), "dtoh sigma: ");
  HC_TRY(read_back(dev, out.mask, d_mask, n), "dtoh mask: ");
  HC_TRY(read_back(dev, out.histogram, d_hist, 256), "dtoh hist: ");
  HC_TRY(read_back(dev, max_cell, d_max, 1), "dtoh max: ");
  HC_TRY(read_back(dev, out.preview, d_prev, npreview), "dtoh prev: ");
  HC_TRY(read_back(dev, out.snr_preview, d_prev_snr, npreview), "dtoh prev snr: ");
  if (traits.nonfinite) {  // pixels that are not finite are never detected
    for (std::uint64_t i = 0; i < n; ++i)
      if (!std::isfinite(frame[i])) out.mask[i] = 0;
  }
  clear_outside_rim(out.mask, width, height, out.rim);
  mark_stage("Rapatriement CPU", out.stages, clock);

  // The cell holds the bits of the largest SNR above 2 (0 when none); below that, the SNR
  // preview's largest box mean stands in.
  float max_snr = max_cell[0] > 0 ? std::bit_cast<float>(max_cell[0]) : 0.0f;
  for (float v : out.snr_preview)
    if (v > max_snr) max_snr = v;  // NaN never compares greater

  out.kind = "cuda";
  out.label = "CUDA — " + engine.device_name;
  out.tiles_x = tiles_x;
  out.tiles_y = tiles_y;
  out.preview_w = preview_w;
  out.preview_h = preview_h;
  out.max_snr = max_snr;
  out.filter_norm = norm;
  out.data_lo = traits.lo;
  out.data_hi = traits.hi;
  return out;
}

}  // namespace pipeline
