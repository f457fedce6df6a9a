// The CUDA driver interface, loaded at run time from libcuda.so.1: our own declarations of the
// few types and entry points the program uses. A machine without the NVIDIA driver gets an
// ordinary error text; nothing here links against or includes the toolkit.
#pragma once
#include <cstddef>
#include <string>

#include "platform/expected.hpp"

namespace platform::cuda {

using CUresult = int;  // 0 is success
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;

inline constexpr CUresult kSuccess = 0;

// Entry points resolved by dlsym; all are present once `driver()` succeeds.
struct Driver {
  CUresult (*cuInit)(unsigned flags);
  CUresult (*cuDeviceGetCount)(int* count);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDeviceGetName)(char* name, int len, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* ctx, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRelease)(CUdevice device);
  CUresult (*cuCtxSetCurrent)(CUcontext ctx);
  CUresult (*cuCtxSynchronize)();
  CUresult (*cuModuleLoadData)(CUmodule* module, const void* image);
  CUresult (*cuModuleUnload)(CUmodule module);
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name);
  CUresult (*cuMemAlloc)(CUdeviceptr* ptr, std::size_t bytes);
  CUresult (*cuMemFree)(CUdeviceptr ptr);
  CUresult (*cuMemsetD8)(CUdeviceptr ptr, unsigned char value, std::size_t count);
  CUresult (*cuMemcpyHtoD)(CUdeviceptr dst, const void* src, std::size_t bytes);
  CUresult (*cuMemcpyDtoH)(void* dst, CUdeviceptr src, std::size_t bytes);
  CUresult (*cuLaunchKernel)(CUfunction f, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                             unsigned block_x, unsigned block_y, unsigned block_z,
                             unsigned shared_bytes, CUstream stream, void** params, void** extra);
  CUresult (*cuGetErrorName)(CUresult error, const char** text);
  CUresult (*cuGetErrorString)(CUresult error, const char** text);
};

// The driver, loaded once per process by its standard name (the outcome, success or failure, is
// kept). The error says the library or one of its entry points could not be loaded.
hc::Expected<const Driver*> driver();

// "CUDA_ERROR_OUT_OF_MEMORY: out of memory"; a code the driver cannot name is shown by number.
std::string error_text(const Driver& d, CUresult code);

}  // namespace platform::cuda
