// CUDA kernel sources executed on the host: thread and block indices, barriers and atomics are
// emulated (one host thread per device thread where a kernel synchronises), so the kernels'
// arithmetic is checked on machines without a GPU. A test includes a kernel source inside a
// namespace nested in `emu` after this header; launches go through run_grid.
#pragma once
#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

#include "pipeline/cuda_engine.hpp"

namespace emu {
struct uint3 {
  unsigned x = 0, y = 0, z = 0;
};
inline thread_local uint3 threadIdx, blockIdx;
inline uint3 gridDim, blockDim;
inline thread_local std::barrier<>* block_barrier = nullptr;

inline void __syncthreads() { block_barrier->arrive_and_wait(); }
inline int atomicMax(int* p, int v) {
  std::atomic_ref<int> a(*p);
  int old = a.load();
  while (old < v && !a.compare_exchange_weak(old, v)) {
  }
  return old;
}
inline unsigned atomicAdd(unsigned* p, unsigned v) { return std::atomic_ref<unsigned>(*p).fetch_add(v); }
inline float atomicAdd(float* p, float v) { return std::atomic_ref<float>(*p).fetch_add(v); }
inline int __float_as_int(float f) { return std::bit_cast<int>(f); }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
using std::fmaxf;
using std::fminf;
using std::max;
using std::min;

// Runs `body` for every thread of the grid. Kernels with barriers get one host thread per
// device thread of a block, kept for all blocks in turn; the others run their threads in turn.
template <class F>
void run_grid(platform::Dim3 grid, platform::Dim3 block, bool barriers, F body) {
  gridDim = {grid.x, grid.y, grid.z};
  blockDim = {block.x, block.y, block.z};
  if (!barriers) {
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx)
        for (unsigned t = 0; t < block.x; ++t) {
          blockIdx = {bx, by, 0};
          threadIdx = {t, 0, 0};
          body();
        }
    return;
  }
  std::barrier<> bar(static_cast<std::ptrdiff_t>(block.x));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < block.x; ++t) {
    threads.emplace_back([&, t] {
      threadIdx = {t, 0, 0};
      block_barrier = &bar;
      for (unsigned by = 0; by < grid.y; ++by)
        for (unsigned bx = 0; bx < grid.x; ++bx) {
          blockIdx = {bx, by, 0};
          body();
          bar.arrive_and_wait();  // the block's shared storage is reused by the next block
        }
    });
  }
  for (auto& th : threads) th.join();
}

// Launch parameters as the driver gets them: pointers to the values.
template <class T>
T* ptr(void* p) {
  return reinterpret_cast<T*>(*static_cast<platform::DevicePtr*>(p));
}
inline int i32(void* p) { return *static_cast<int*>(p); }
inline float f32(void* p) { return *static_cast<float*>(p); }

}  // namespace emu

#define __global__
#define __device__
#define __shared__ static  // blocks run one after another, so per-block storage may be static
