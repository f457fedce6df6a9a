// Run-time loading of the CUDA driver library (libcuda.so.1) and its entry points.
#include "platform/cuda_loader.hpp"

#include <dlfcn.h>

namespace platform::cuda {
namespace {

struct Loaded {
  Driver driver{};
  std::string error;  // empty when the driver is usable
};

template <class F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && error.empty()) error = std::string("point d'entrée ") + name + " absent de libcuda.so.1";
  return slot != nullptr;
}

Loaded load() {
  Loaded out;
  // The standard soname only: the dynamic loader's own search, never a path of ours.
  void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    out.error = std::string("pilote NVIDIA introuvable (libcuda.so.1") + (why ? std::string(" : ") + why : "") + ")";
    return out;
  }
  Driver& d = out.driver;
  std::string& e = out.error;
  // The _v2 names are the 64-bit-size entry points every current driver exports.
  resolve(lib, "cuInit", d.cuInit, e);
  resolve(lib, "cuDeviceGetCount", d.cuDeviceGetCount, e);
  resolve(lib, "cuDeviceGet", d.cuDeviceGet, e);
  resolve(lib, "cuDeviceGetName", d.cuDeviceGetName, e);
  resolve(lib, "cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain, e);
  resolve(lib, "cuDevicePrimaryCtxRelease_v2", d.cuDevicePrimaryCtxRelease, e);
  resolve(lib, "cuCtxSetCurrent", d.cuCtxSetCurrent, e);
  resolve(lib, "cuCtxSynchronize", d.cuCtxSynchronize, e);
  resolve(lib, "cuModuleLoadData", d.cuModuleLoadData, e);
  resolve(lib, "cuModuleUnload", d.cuModuleUnload, e);
  resolve(lib, "cuModuleGetFunction", d.cuModuleGetFunction, e);
  resolve(lib, "cuMemAlloc_v2", d.cuMemAlloc, e);
  resolve(lib, "cuMemFree_v2", d.cuMemFree, e);
  resolve(lib, "cuMemsetD8_v2", d.cuMemsetD8, e);
  resolve(lib, "cuMemcpyHtoD_v2", d.cuMemcpyHtoD, e);
  resolve(lib, "cuMemcpyDtoH_v2", d.cuMemcpyDtoH, e);
  resolve(lib, "cuLaunchKernel", d.cuLaunchKernel, e);
  resolve(lib, "cuGetErrorName", d.cuGetErrorName, e);
  resolve(lib, "cuGetErrorString", d.cuGetErrorString, e);
  // The library stays loaded for the process either way: the engine lives until exit.
  return out;
}

}  // namespace

hc::Expected<const Driver*> driver() {
  static const Loaded loaded = load();  // thread-safe one-time initialisation
  if (!loaded.error.empty()) return hc::fail(loaded.error);
  return &loaded.driver;
}

std::string error_text(const Driver& d, CUresult code) {
  const char* name = nullptr;
  const char* text = nullptr;
  if (d.cuGetErrorName(code, &name) != kSuccess || !name) name = nullptr;
  if (d.cuGetErrorString(code, &text) != kSuccess || !text) text = nullptr;
  std::string out = name ? name : "CUDA_ERROR " + std::to_string(code);
  if (text) out += std::string(": ") + text;
  return out;
}

}  // namespace platform::cuda
