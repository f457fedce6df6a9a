// A CUDA device double on host memory: allocations, copies and launches are recorded, kernels
// do nothing, and the operation numbered `fail_at` (counting every device operation from 0)
// fails with a driver-like text. A host emulation of the kernels may be attached.
#pragma once
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cosmos/cosmos.hpp"
#include "pipeline/cuda_engine.hpp"

namespace gpu_test {

struct Launch {
  std::string kernel;
  platform::Dim3 grid, block;
};

class FakeDevice final : public platform::CudaDevice {
 public:
  static constexpr const char* kOutOfMemory = "CUDA_ERROR_OUT_OF_MEMORY: out of memory";
  static constexpr const char* kInvalidValue = "CUDA_ERROR_INVALID_VALUE: invalid argument";
  static constexpr const char* kLaunchFailed = "CUDA_ERROR_LAUNCH_FAILED: unspecified launch failure";
  static constexpr const char* kIllegalAddress =
      "CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered";

  static constexpr const char* kVideoKernel = "ema_detect";  // module "video"

  int fail_at = -1;
  int ops = 0;
  int bad_releases = 0;
  std::map<platform::DevicePtr, std::vector<unsigned char>> live;
  std::vector<std::size_t> alloc_sizes;
  std::vector<Launch> launches;
  std::vector<std::string> missing;  // kernels the module lacks
  std::vector<platform::DevicePtr> released;  // in release order
  // Runs a launched kernel on the host, when set (the handle is the kernel's name).
  std::function<void(const std::string&, platform::Dim3, platform::Dim3, void**)> on_launch;

  hc::Expected<platform::DevicePtr> alloc_zeroed(std::size_t bytes) override {
    if (failing()) return hc::fail(kOutOfMemory);
    std::vector<unsigned char> mem(bytes ? bytes : 1, 0);
    auto key = reinterpret_cast<platform::DevicePtr>(mem.data());
    live.emplace(key, std::move(mem));
    alloc_sizes.push_back(bytes);
    return key;
  }
  void release(platform::DevicePtr ptr) noexcept override {
    if (live.erase(ptr) == 0) ++bad_releases;
    released.push_back(ptr);
  }
  hc::Expected<void> copy_to_device(platform::DevicePtr dst, const void* src, std::size_t bytes) override {
    if (failing()) return hc::fail(kInvalidValue);
    auto it = live.find(dst);
    if (it == live.end() || it->second.size() < bytes) return hc::fail(kInvalidValue);
    std::memcpy(it->second.data(), src, bytes);
    return {};
  }
  hc::Expected<void> copy_to_host(void* dst, platform::DevicePtr src, std::size_t bytes) override {
    if (failing()) return hc::fail(kInvalidValue);
    auto it = live.find(src);
    if (it == live.end() || it->second.size() < bytes) return hc::fail(kInvalidValue);
    std::memcpy(dst, it->second.data(), bytes);
    return {};
  }
  hc::Expected<void> launch(void* function, platform::Dim3 grid, platform::Dim3 block, void** params) override {
    if (failing()) return hc::fail(kLaunchFailed);
    launches.push_back({static_cast<const char*>(function), grid, block});
    if (on_launch) on_launch(launches.back().kernel, grid, block, params);
    return {};
  }
  hc::Expected<void> synchronize() override {
    if (failing()) return hc::fail(kIllegalAddress);
    return {};
  }
  void* find_function(const std::string& name) override {
    for (const auto& m : missing)
      if (m == name) return nullptr;
    for (const char* k : pipeline::kDeepskyKernelNames)
      if (name == k) return const_cast<char*>(k);  // the handle is the name itself
    if (name == kVideoKernel) return const_cast<char*>(kVideoKernel);
    for (const char* k : cosmos::kKernelNames)  // module "cosmos"
      if (name == k) return const_cast<char*>(k);
    return nullptr;
  }

 private:
  bool failing() { return ops++ == fail_at; }
};

inline std::shared_ptr<pipeline::CudaEngine> fake_engine(std::shared_ptr<FakeDevice> dev,
                                                         std::string name = "Fake RTX") {
  auto e = pipeline::engine_on_device(std::move(name), std::move(dev));
  return e ? std::make_shared<pipeline::CudaEngine>(std::move(*e)) : nullptr;
}

}  // namespace gpu_test
