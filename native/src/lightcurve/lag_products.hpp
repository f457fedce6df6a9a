// Lagged products of one list, the core of an autocorrelation.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace lightcurve {

// Σ_j v[j]·v[j+l] over the pairs inside the list, for each lag l from `first` to `last`
// (inclusive), each sum added in increasing j; `emit(l, sum)` receives the lags in increasing
// order (a lag with no pair gives 0). Four lags share one pass over the list: each lag's
// products are still added in the same order, so the sums are those of the plain loop.
template <class T, class Emit>
void lag_products(std::span<const T> v, std::size_t first, std::size_t last, Emit&& emit) {
  const std::size_t n = v.size();
  std::size_t l = first;
  for (; l + 3 <= last && l + 3 < n; l += 4) {
    T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const std::size_t common = n - l - 3;
    for (std::size_t j = 0; j < common; ++j) {
      const T a = v[j];
      s0 += a * v[j + l];
      s1 += a * v[j + l + 1];
      s2 += a * v[j + l + 2];
      s3 += a * v[j + l + 3];
    }
    for (std::size_t j = common; j + l < n; ++j) s0 += v[j] * v[j + l];
    for (std::size_t j = common; j + l + 1 < n; ++j) s1 += v[j] * v[j + l + 1];
    for (std::size_t j = common; j + l + 2 < n; ++j) s2 += v[j] * v[j + l + 2];
    emit(l, s0);
    emit(l + 1, s1);
    emit(l + 2, s2);
    emit(l + 3, s3);
  }
  for (; l <= last; ++l) {
    T s = 0;
    for (std::size_t j = 0; j + l < n; ++j) s += v[j] * v[j + l];
    emit(l, s);
  }
}

// The moving median of v over the samples i - h .. i + h that exist, the middle element (upper
// middle for an even count) under `less`, for every i: the slow trend a detrending removes.
template <class T, class Less = std::less<T>>
std::vector<T> moving_median(std::span<const T> v, std::size_t h, Less less = {}) {
  const std::size_t m = v.size();
  std::vector<T> med(m), window;
  window.reserve(2 * h + 1);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t lo = i > h ? i - h : 0, hi = std::min(i + h, m - 1);
    window.assign(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    auto mid = window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2);
    std::nth_element(window.begin(), mid, window.end(), less);
    med[i] = *mid;
  }
  return med;
}

}  // namespace lightcurve
