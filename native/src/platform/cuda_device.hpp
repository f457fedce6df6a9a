// One CUDA device as the analyses use it: device 0 through the run-time loaded driver, its
// primary context, one module, buffers, copies and launches on the default stream. Work goes
// through `CudaDevice`, so tests can stand in a fake device that fails any single step. The
// detection engine, the video sessions and the simulation each open their own.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "platform/cuda_loader.hpp"
#include "platform/expected.hpp"

namespace platform {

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

  DriverDevice(const cuda::Driver& d, cuda::CUdevice dev, cuda::CUcontext ctx)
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
  hc::Expected<void> check(cuda::CUresult r) const;
  hc::Expected<void> current() const;

  const cuda::Driver& d_;
  cuda::CUdevice dev_;
  cuda::CUcontext ctx_;
  cuda::CUmodule module_ = nullptr;
  std::string name_ = "GPU CUDA";
  bool kept_ = false;
};

struct CudaKernel {
  void* function = nullptr;
  std::shared_ptr<CudaDevice> device;
};

// The kernel of that name in the device's module, or "kernel <name> introuvable".
hc::Expected<CudaKernel> load_kernel(const std::shared_ptr<CudaDevice>& device, const std::string& name);

}  // namespace platform
