// Device 0 through the CUDA driver, shared by the detection engine, the video sessions and the
// simulation: the driver start, the primary context made current before every operation, the
// module, memory, copies and launches on the default stream, each failure as the driver's own
// text.
#include "platform/cuda_device.hpp"

namespace platform {

namespace cu = platform::cuda;

// Opens in two stages whose message prefix tells which one failed: counting devices, then taking
// device 0. The device object is built straight after the retain, so an early return past that
// point runs the destructor.
hc::Expected<std::shared_ptr<DriverDevice>> DriverDevice::open() {
  // Device count (loading and initialising the driver).
  auto drv = cu::driver();
  if (!drv) return hc::fail("CUDA count: " + drv.error());
  const cu::Driver& d = **drv;
  int count = 0;
  if (cu::CUresult r = d.cuInit(0); r != cu::kSuccess) return hc::fail("CUDA count: " + cu::error_text(d, r));
  if (cu::CUresult r = d.cuDeviceGetCount(&count); r != cu::kSuccess)
    return hc::fail("CUDA count: " + cu::error_text(d, r));
  if (count < 1) return hc::fail("Aucun GPU CUDA détecté");
  // Device 0, its primary context current on this thread; work goes to the default stream.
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
  char name[256] = {};
  // A failed or empty name query is not an error: the default name stays and the device is still
  // usable.
  if (d.cuDeviceGetName(name, static_cast<int>(sizeof name), dev) == cu::kSuccess && name[0]) device->name_ = name;
  return device;
}

DriverDevice::~DriverDevice() {
  if (kept_) return;
  // Unloading needs the context current on whichever thread drops the last reference, and must
  // come before the release, which may destroy the context. If it cannot be made current, the
  // unload is skipped but the reference is still given back.
  if (module_ && d_.cuCtxSetCurrent(ctx_) == cu::kSuccess) d_.cuModuleUnload(module_);
  d_.cuDevicePrimaryCtxRelease(dev_);
}

hc::Expected<void> DriverDevice::load_module(const std::string& ptx) {
  if (auto r = current(); !r) return r;
  cu::CUmodule m = nullptr;
  if (auto r = check(d_.cuModuleLoadData(&m, ptx.c_str())); !r) return r;
  // Stored only after a successful load, so a failed one leaves the handle as it was.
  module_ = m;
  return {};
}

hc::Expected<DevicePtr> DriverDevice::alloc_zeroed(std::size_t bytes) {
  if (auto r = current(); !r) return hc::fail(r.error());
  cu::CUdeviceptr p = 0;
  if (auto r = check(d_.cuMemAlloc(&p, bytes)); !r) return hc::fail(r.error());
  // Fresh device memory has undefined contents, hence the explicit fill.
  if (auto r = check(d_.cuMemsetD8(p, 0, bytes)); !r) {
    // The caller never receives this address, so it must be freed here; the error reported is
    // still the fill's.
    d_.cuMemFree(p);
    return hc::fail(r.error());
  }
  return DevicePtr{p};
}

void DriverDevice::release(DevicePtr ptr) noexcept {
  // Nothing can be reported from here: without a current context the free is skipped silently.
  if (d_.cuCtxSetCurrent(ctx_) == cu::kSuccess) d_.cuMemFree(ptr);
}

hc::Expected<void> DriverDevice::copy_to_device(DevicePtr dst, const void* src, std::size_t bytes) {
  if (auto r = current(); !r) return r;
  return check(d_.cuMemcpyHtoD(dst, src, bytes));
}

hc::Expected<void> DriverDevice::copy_to_host(void* dst, DevicePtr src, std::size_t bytes) {
  if (auto r = current(); !r) return r;
  return check(d_.cuMemcpyDtoH(dst, src, bytes));
}

hc::Expected<void> DriverDevice::launch(void* function, Dim3 grid, Dim3 block, void** params) {
  if (auto r = current(); !r) return r;
  // The grid counts blocks, not threads: grid.x = 4 with block.x = 256 runs 1024 threads along x.
  // Success means only that the work was queued.
  return check(d_.cuLaunchKernel(static_cast<cu::CUfunction>(function), grid.x, grid.y, grid.z, block.x, block.y,
                                 block.z, 0, nullptr, params, nullptr));
}

hc::Expected<void> DriverDevice::synchronize() {
  if (auto r = current(); !r) return r;
  return check(d_.cuCtxSynchronize());
}

void* DriverDevice::find_function(const std::string& name) {
  // A missing module, a context failure and an unknown name all give nullptr, so the driver's text
  // is lost here.
  if (!module_ || d_.cuCtxSetCurrent(ctx_) != cu::kSuccess) return nullptr;
  cu::CUfunction f = nullptr;
  if (d_.cuModuleGetFunction(&f, module_, name.c_str()) != cu::kSuccess) return nullptr;
  return f;
}

hc::Expected<void> DriverDevice::check(cu::CUresult r) const {
  if (r == cu::kSuccess) return {};
  return hc::fail(cu::error_text(d_, r));
}

// The current context is per-thread state, so each operation sets it again instead of relying on
// open().
hc::Expected<void> DriverDevice::current() const { return check(d_.cuCtxSetCurrent(ctx_)); }

hc::Expected<CudaKernel> load_kernel(const std::shared_ptr<CudaDevice>& device, const std::string& name) {
  void* f = device ? device->find_function(name) : nullptr;
  if (!f) return hc::fail("kernel " + name + " introuvable");
  // The kernel shares ownership of the device, since the function handle is valid only while its
  // module stays loaded.
  return CudaKernel{f, device};
}

}  // namespace platform
