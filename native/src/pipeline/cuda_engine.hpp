// The GPU detection engine: CUDA device 0 with the seven kernels of module "deepsky", and the
// GPU stage path that runs an analysis's background, filter, SNR, histogram and preview
// stages on it. Device work goes through `CudaDevice`, so tests can fail any single step.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/pipeline.hpp"
#include "platform/cuda_device.hpp"
#include "platform/expected.hpp"

namespace pipeline {

using platform::CudaDevice;
using platform::CudaKernel;
using platform::DevicePtr;
using platform::Dim3;
using platform::DriverDevice;
using platform::load_kernel;

struct CudaEngine {
  std::string device_name;
  std::shared_ptr<CudaDevice> device;
  CudaKernel tile_stats;
  CudaKernel bg_subtract;
  CudaKernel gauss_h;
  CudaKernel gauss_v;
  CudaKernel snr_mask;
  CudaKernel hist256;
  CudaKernel downsample;
};

// Opens device 0, compiles the embedded "deepsky" source with NVRTC and loads its kernels.
// Every failure of the GPU runtime (no driver, no device, compile or load error) is an error
// text with its step's prefix; it never stops the program.
hc::Expected<CudaEngine> create_cuda_engine();

// Fetches the seven kernels, in launch-table order, from a device whose module is loaded.
hc::Expected<CudaEngine> engine_on_device(std::string device_name, std::shared_ptr<CudaDevice> device);

// The GPU stage path: the eight timed stages from "Transfert GPU" to "Rapatriement CPU" on the
// engine's device, or the failed step's prefix and driver text. Every device buffer is released
// before it returns, on success and on failure.
hc::Expected<StageOutput> run_gpu_stages(const CudaEngine& engine, std::span<const float> frame,
                                         std::uint64_t width, std::uint64_t height,
                                         const AnalysisParams& params, std::uint64_t preview_w,
                                         std::uint64_t preview_h);

// The CUDA C text of module "deepsky" as built into the program.
std::string_view deepsky_source();

inline constexpr const char* kDeepskyKernelNames[] = {"tile_stats", "bg_subtract", "gauss_h", "gauss_v",
                                                      "snr_mask",   "hist256",     "downsample"};

}  // namespace pipeline
