// Creation of the CUDA engine: device 0 opened through the driver, NVRTC compilation of the
// embedded "deepsky" source and the kernel look-up, each failure with its own prefix.
#include "pipeline/cuda_engine.hpp"

#include <utility>

#include "platform/embedded.hpp"
#include "platform/nvrtc_loader.hpp"

namespace deepsky_kernels {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace deepsky_kernels

namespace pipeline {

std::string_view deepsky_source() {
  return platform::embedded_text({deepsky_kernels::files(), deepsky_kernels::file_count()}, "/deepsky.cu");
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
  // 1-4. Device count, device 0 with its primary context current, its name.
  auto device = DriverDevice::open();
  if (!device) return hc::fail(device.error());
  // 5. No compile options: the compiler's default virtual architecture.
  auto ptx = platform::nvrtc::compile_to_ptx(std::string(deepsky_source()), "deepsky.cu", {});
  if (!ptx) return hc::fail("NVRTC: " + ptx.error());
  // 6.
  if (auto r = (*device)->load_module(*ptx); !r) return hc::fail("PTX load: " + r.error());
  // 7, 8. A finished engine lives until exit; a failed one gives its context back.
  auto engine = engine_on_device((*device)->name(), *device);
  if (engine) (*device)->keep();
  return engine;
}

}  // namespace pipeline
