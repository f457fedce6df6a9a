// Allocation of per-pixel maps: blocks of 1 MiB and more are 2 MiB-aligned and advised for
// transparent huge pages (one fault per 2 MiB instead of one per 4 KiB when first written).
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "pipeline/pipeline.hpp"

namespace pipeline {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{1} << 20;
}  // namespace

void* pixel_alloc(std::size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes == 0 ? 1 : bytes);
  if (bytes > static_cast<std::size_t>(-1) - kHuge) throw std::bad_alloc();
  const std::size_t len = (bytes + kHuge - 1) & ~(kHuge - 1);
  void* p = std::aligned_alloc(kHuge, len);
  if (p == nullptr) throw std::bad_alloc();
  madvise(p, len, MADV_HUGEPAGE);  // advice only: a refusal leaves ordinary pages
  return p;
}

void pixel_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kLarge) {
    ::operator delete(p);
    return;
  }
  std::free(p);
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (a + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
  const std::uintptr_t hi = (a + bytes) & ~(std::uintptr_t{kHuge} - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace pipeline
