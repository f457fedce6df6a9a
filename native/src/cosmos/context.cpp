// Creation of the simulation: CUDA device 0 with module "cosmos" compiled at run time when the
// GPU is usable, tried once per process; after any failure the CPU device, for good.
#include <mutex>
#include <new>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"
#include "platform/cuda_device.hpp"
#include "platform/embedded.hpp"
#include "platform/nvrtc_loader.hpp"

namespace cosmos_kernels {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace cosmos_kernels

namespace cosmos {

namespace {

// Device 0, its name, the compiled module and the six kernels with their buffers, each step
// with its prefix.
hc::Expected<std::shared_ptr<Device>> open_gpu() {
  auto dev = platform::DriverDevice::open();
  if (!dev) {
    // The driver layer names its own first step; the simulation calls them all "CUDA init".
    std::string text = dev.error();
    for (const char* p : {"CUDA count: ", "CUDA init: "})
      if (text.rfind(p, 0) == 0) text = text.substr(std::string(p).size());
    return hc::fail("CUDA init: " + text);
  }
  const std::string name = (*dev)->name() == "GPU CUDA" ? std::string("GPU") : (*dev)->name();
  auto ptx = platform::nvrtc::compile_to_ptx(std::string(kernel_source()), "cosmos.cu", {});
  if (!ptx) return hc::fail("Cosmos PTX compile: " + ptx.error());
  if (auto r = (*dev)->load_module(*ptx); !r) return hc::fail("Cosmos PTX load: " + r.error());
  auto device = make_cuda_device(*dev, name);
  if (device) (*dev)->keep();
  return device;
}

}  // namespace

std::string_view kernel_source() {
  return platform::embedded_text({cosmos_kernels::files(), cosmos_kernels::file_count()}, "/cosmos.cu");
}

std::shared_ptr<Cosmos> create_context_on(std::shared_ptr<Device> device) {
  auto sim = std::make_shared<Cosmos>();
  sim->device_name = device->name();
  sim->device = std::move(device);
  return sim;
}

hc::Expected<std::shared_ptr<Cosmos>> create_context() {
  // After one failure of the GPU the process keeps to the CPU device; while the GPU works each
  // simulation gets its own buffers on it.
  static std::mutex m;
  static bool gpu_failed = false;
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(m);
    if (!gpu_failed) {
      auto d = open_gpu();
      if (d)
        device = *d;
      else
        gpu_failed = true;
    }
  }
  try {
    return create_context_on(device ? device : make_cpu_device());
  } catch (const std::bad_alloc&) {
    return hc::fail("mémoire insuffisante");
  }
}

}  // namespace cosmos
