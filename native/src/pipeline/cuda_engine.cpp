// Creation of the CUDA engine: driver start, device 0's primary context, NVRTC compilation of
// the embedded "deepsky" source and the kernel look-up, each failure with its own prefix.
#include "pipeline/cuda_engine.hpp"

#include <utility>

#include "platform/cuda_loader.hpp"
#include "platform/embedded.hpp"
#include "platform/nvrtc_loader.hpp"

namespace deepsky_kernels {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace deepsky_kernels

namespace pipeline {
namespace {

namespace cu = platform::cuda;

// Device 0 through the driver: its retained primary context and, once loaded, the module.
class DriverDevice final : public CudaDevice {
 public:
  DriverDevice(const cu::Driver& d, cu::CUdevice dev, cu::CUcontext ctx) : d_(d), dev_(dev), ctx_(ctx) {}
  ~DriverDevice() override {
    // A creation that failed after opening the device gives its context back; a finished
    // engine lives until exit and leaves its release to the process end.
    if (kept_) return;
    if (module_ && d_.cuCtxSetCurrent(ctx_) == cu::kSuccess) d_.cuModuleUnload(module_);
    d_.cuDevicePrimaryCtxRelease(dev_);
  }

  void keep() { kept_ = true; }

  hc::Expected<void> load_module(const std::string& ptx) {
    if (auto r = current(); !r) return r;
    cu::CUmodule m = nullptr;
    if (auto r = check(d_.cuModuleLoadData(&m, ptx.c_str())); !r) return r;
    module_ = m;
    return {};
  }

  hc::Expected<DevicePtr> alloc_zeroed(std::size_t bytes) override {
    if (auto r = current(); !r) return hc::fail(r.error());
    cu::CUdeviceptr p = 0;
    if (auto r = check(d_.cuMemAlloc(&p, bytes)); !r) return hc::fail(r.error());
    if (auto r = check(d_.cuMemsetD8(p, 0, bytes)); !r) {
      d_.cuMemFree(p);
      return hc::fail(r.error());
    }
    return DevicePtr{p};
  }

  void release(DevicePtr ptr) noexcept override {
    if (d_.cuCtxSetCurrent(ctx_) == cu::kSuccess) d_.cuMemFree(ptr);
  }

  hc::Expected<void> copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) override {
    if (auto r = current(); !r) return r;
    return check(d_.cuMemcpyHtoD(dst, src, bytes));
  }

  hc::Expected<void> copy_to_host(void* dst, DevicePtr src, std::size_t bytes) override {
    if (auto r = current(); !r) return r;
    return check(d_.cuMemcpyDtoH(dst, src, bytes));
  }

  hc::Expected<void> launch(void* function, Dim3 grid, Dim3 block, void** params) override {
    if (auto r = current(); !r) return r;
    return check(d_.cuLaunchKernel(static_cast<cu::CUfunction>(function), grid.x, grid.y, grid.z, block.x,
                                   block.y, block.z, 0, nullptr, params, nullptr));
  }

  hc::Expected<void> synchronize() override {
    if (auto r = current(); !r) return r;
    return check(d_.cuCtxSynchronize());
  }

  void* find_function(const std::string& name) override {
    if (!module_ || d_.cuCtxSetCurrent(ctx_) != cu::kSuccess) return nullptr;
    cu::CUfunction f = nullptr;
    if (d_.cuModuleGetFunction(&f, module_, name.c_str()) != cu::kSuccess) return nullptr;
    return f;
  }

 private:
  hc::Expected<void> check(cu::CUresult r) const {
    if (r == cu::kSuccess) return {};
    return hc::fail(cu::error_text(d_, r));
  }
  hc::Expected<void> current() const { return check(d_.cuCtxSetCurrent(ctx_)); }

  const cu::Driver& d_;
  cu::CUdevice dev_;
  cu::CUcontext ctx_;
  cu::CUmodule module_ = nullptr;
  bool kept_ = false;
};

}  // namespace

std::string_view deepsky_source() {
  const platform::EmbeddedFile* f = deepsky_kernels::files();
  for (std::size_t i = 0; i < deepsky_kernels::file_count(); ++i) {
    if (std::string_view(f[i].path) == "/deepsky.cu")
      return {reinterpret_cast<const char*>(f[i].data), f[i].size};
  }
  return {};
}

hc::Expected<CudaKernel> load_kernel(const std::shared_ptr<CudaDevice>& device, const std::string& name) {
  void* f = device ? device->find_function(name) : nullptr;
  if (!f) return hc::fail("kernel " + name + " introuvable");
  return CudaKernel{f, device};
}

hc::Expected<CudaEngine> engine_on_device(std::string device_name, std::shared_ptr<CudaDevice> device) {
  CudaEngine e;
  e.device_name = std::move(device_name);
  e.device = device;
  CudaKernel* slots[] = {&e.tile_stats, &e.bg_subtract, &e.gauss_h,   &e.gauss_v,
                         &e.snr_mask,   &e.hist256,     &e.downsample};
  for (std::size_t i = 0; i < 7; ++i) {
    auto k = load_kernel(device, kDeepskyKernelNames[i]);
    if (!k) return hc::fail(k.error());
    *slots[i] = std::move(*k);
  }
  return e;
}

hc::Expected<CudaEngine> create_cuda_engine() {
  // 1. Device count (loading and initialising the driver).
  auto drv = cu::driver();
  if (!drv) return hc::fail("CUDA count: " + drv.error());
  const cu::Driver& d = **drv;
  int count = 0;
  if (cu::CUresult r = d.cuInit(0); r != cu::kSuccess) return hc::fail("CUDA count: " + cu::error_text(d, r));
  if (cu::CUresult r = d.cuDeviceGetCount(&count); r != cu::kSuccess)
    return hc::fail("CUDA count: " + cu::error_text(d, r));
  // 2.
  if (count < 1) return hc::fail("Aucun GPU CUDA détecté");
  // 3. Device 0, its primary context current on this thread; work goes to the default stream.
  cu::CUdevice dev = 0;
  cu::CUcontext ctx = nullptr;
  if (cu::CUresult r = d.cuInit(0); r != cu::kSuccess) return hc::fail("CUDA init: " + cu::error_text(d, r));
  if (cu::CUresult r = d.cuDeviceGet(&dev, 0); r != cu::kSuccess)
    return hc::fail("CUDA init: " + cu::error_text(d, r));
  if (cu::CUresult r = d.cuDevicePrimaryCtxRetain(&ctx, dev); r != cu::kSuccess)
    return hc::fail("CUDA init: " + cu::error_text(d, r));
  auto device = std::make_shared<DriverDevice>(d, dev, ctx);  // releases the context on failure
  if (cu::CUresult r = d.cuCtxSetCurrent(ctx); r != cu::kSuccess)
    return hc::fail("CUDA init: " + cu::error_text(d, r));
  // 4.
  char name[256] = {};
  std::string device_name = "GPU CUDA";
  if (d.cuDeviceGetName(name, static_cast<int>(sizeof name), dev) == cu::kSuccess && name[0]) device_name = name;
  // 5. No compile options: the compiler's default virtual architecture.
  auto ptx = platform::nvrtc::compile_to_ptx(std::string(deepsky_source()), "deepsky.cu", {});
  if (!ptx) return hc::fail("NVRTC: " + ptx.error());
  // 6.
  if (auto r = device->load_module(*ptx); !r) return hc::fail("PTX load: " + r.error());
  // 7, 8.
  auto engine = engine_on_device(std::move(device_name), device);
  if (engine) device->keep();
  return engine;
}

}  // namespace pipeline
