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
#include "platform/cuda_loader.hpp"
#include "platform/expected.hpp"

namespace pipeline {

using DevicePtr = unsigned long long;  // a device address; 0 is never a valid buffer

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// The device operations of one CUDA device. Each makes the device's context current on the
// calling thread first (analyses run on the main thread or on a runtime worker). Errors are
// the driver's own text; the caller puts its step prefix before it.
struct CudaDevice {
  virtual ~CudaDevice() = default;
  // A buffer of `bytes` bytes filled with zero bytes.
  virtual hc::Expected<DevicePtr> alloc_zeroed(std::size_t bytes) = 0;
  virtual void release(DevicePtr ptr) noexcept = 0;
  virtual hc::Expected<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) = 0;
  virtual hc::Expected<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) = 0;
  // Queues `function` on the device's one stream; no dynamic shared memory.
  virtual hc::Expected<void> launch(void* function, Dim3 grid, Dim3 block, void** params) = 0;
  // Waits for all queued work; faults inside kernels surface here.
  virtual hc::Expected<void> synchronize() = 0;
  // The function of that name in the loaded module, or nullptr.
  virtual void* find_function(const std::string& name) = 0;
};

// Device 0 through the driver: its retained primary context and, once loaded, its one module.
// The detection engine and every video session each open their own. Dropping it unloads the
// module and gives the context reference back, unless keep() was called.
class DriverDevice final : public CudaDevice {
 public:
  // Loads and initialises the driver, takes device 0, retains its primary context and makes it
  // current on this thread, and reads the device name ("GPU CUDA" when the driver gives none).
  // Errors: "CUDA count: " or "CUDA init: " before the driver's text, "Aucun GPU CUDA détecté".
  static hc::Expected<std::shared_ptr<DriverDevice>> open();

  DriverDevice(const platform::cuda::Driver& d, platform::cuda::CUdevice dev, platform::cuda::CUcontext ctx)
      : d_(d), dev_(dev), ctx_(ctx) {}
  DriverDevice(const DriverDevice&) = delete;
  DriverDevice& operator=(const DriverDevice&) = delete;
  ~DriverDevice() override;

  const std::string& name() const { return name_; }
  // Loads PTX text as the device's module.
  hc::Expected<void> load_module(const std::string& ptx);
  // Leaves the context and the module to the end of the process (the engine lives until exit).
  void keep() { kept_ = true; }

  hc::Expected<DevicePtr> alloc_zeroed(std::size_t bytes) override;
  void release(DevicePtr ptr) noexcept override;
  hc::Expected<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) override;
  hc::Expected<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) override;
  hc::Expected<void> launch(void* function, Dim3 grid, Dim3 block, void** params) override;
  hc::Expected<void> synchronize() override;
  void* find_function(const std::string& name) override;

 private:
  hc::Expected<void> check(platform::cuda::CUresult r) const;
  hc::Expected<void> current() const;

  const platform::cuda::Driver& d_;
  platform::cuda::CUdevice dev_;
  platform::cuda::CUcontext ctx_;
  platform::cuda::CUmodule module_ = nullptr;
  std::string name_ = "GPU CUDA";
  bool kept_ = false;
};

struct CudaKernel {
  void* function = nullptr;
  std::shared_ptr<CudaDevice> device;
};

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

// The kernel of that name in the device's module, or "kernel <name> introuvable".
hc::Expected<CudaKernel> load_kernel(const std::shared_ptr<CudaDevice>& device, const std::string& name);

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
