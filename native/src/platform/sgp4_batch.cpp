// Batch path: near-Earth sets in lane groups of eight (each term stored as eight consecutive
// doubles), run through the same steps as the single propagation on eight lanes at once;
// deep-space sets one by one. The lane loops get AVX2 and AVX-512 twins chosen at load time,
// with the same IEEE operations in the same order (no fused multiply-add), so every
// instruction set, lane and batch size gives the bits of `propagate`.
#include <algorithm>
#include <cstring>

#include "platform/sgp4_kernel.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace platform::sgp4 {

using namespace detail;

namespace {

constexpr std::size_t kGroupTerms = kTermCount * kLanes;

HC_SGP4_INLINE v8d load(const double* p) {
  v8d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
HC_SGP4_INLINE void store(double* p, v8d v) { std::memcpy(p, &v, sizeof v); }

// Lane group g of `terms` at the lane times t[8 g ...]; out: [group][component][lane].
__attribute__((target_clones("avx512f", "avx2", "default"), flatten)) void near_groups(
    const double* terms, std::size_t groups, const double* t, double* out, double* code) {
  for (std::size_t g = 0; g < groups; ++g) {
    v8d c[kTermCount];
    for (std::size_t k = 0; k < kTermCount; ++k) c[k] = load(terms + g * kGroupTerms + k * kLanes);
    v8d r[6];
    const v8d k = near_state<v8d>(c, load(t + g * kLanes), r);
    for (std::size_t j = 0; j < 6; ++j) store(out + (g * 6 + j) * kLanes, r[j]);
    store(code + g * kLanes, k);
  }
}

// One set (its terms broadcast to every lane) at the times t.
__attribute__((target_clones("avx512f", "avx2", "default"), flatten)) void near_times(
    const double* terms, std::size_t groups, const double* t, double* out, double* code) {
  v8d c[kTermCount];
  for (std::size_t k = 0; k < kTermCount; ++k) c[k] = splat<v8d>(terms[k]);
  for (std::size_t g = 0; g < groups; ++g) {
    v8d r[6];
    const v8d k = near_state<v8d>(c, load(t + g * kLanes), r);
    for (std::size_t j = 0; j < 6; ++j) store(out + (g * 6 + j) * kLanes, r[j]);
    store(code + g * kLanes, k);
  }
}

void put(States& out, std::size_t i, const Outcome<State>& s) {
  out.code[i] = static_cast<std::uint8_t>(s.code);
  out.x[i] = s.value.r[0];
  out.y[i] = s.value.r[1];
  out.z[i] = s.value.r[2];
  out.vx[i] = s.value.v[0];
  out.vy[i] = s.value.v[1];
  out.vz[i] = s.value.v[2];
}

// Lane results back into the caller's order; failed entries carry zeros.
void scatter(const std::vector<double>& lanes, const std::vector<double>& codes, std::size_t n,
             const std::uint32_t* index, States& out) {
  std::vector<double>* dst[6] = {&out.x, &out.y, &out.z, &out.vx, &out.vy, &out.vz};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = i / kLanes, l = i % kLanes;
    const std::size_t to = index ? index[i] : i;
    const int code = static_cast<int>(codes[i]);
    out.code[to] = static_cast<std::uint8_t>(code);
    for (std::size_t j = 0; j < 6; ++j) (*dst[j])[to] = code == kOk ? lanes[(g * 6 + j) * kLanes + l] : 0.0;
  }
}

}  // namespace

void States::resize(std::size_t n) {
  for (auto* v : {&x, &y, &z, &vx, &vy, &vz}) v->assign(n, 0.0);
  code.assign(n, 0);
}

Batch make_batch(std::span<const Constants> satellites) {
  Batch b;
  b.count = satellites.size();
  for (std::size_t i = 0; i < satellites.size(); ++i) {
    if (satellites[i].deep) {
      b.deep.push_back(static_cast<std::uint32_t>(i));
      b.deep_constants.push_back(satellites[i]);
    } else {
      b.near.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::size_t groups = (b.near.size() + kLanes - 1) / kLanes;
  b.terms.assign(groups * kGroupTerms, 0.0);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t i = std::min(g * kLanes + l, b.near.size() - 1);
      double terms[kTermCount];
      std::memcpy(terms, &satellites[b.near[i]].near, sizeof terms);
      for (std::size_t k = 0; k < kTermCount; ++k) b.terms[g * kGroupTerms + k * kLanes + l] = terms[k];
    }
  return b;
}

void propagate_batch(const Batch& batch, std::span<const double> minutes, States& out) {
  out.resize(batch.count);
  const std::size_t n = batch.near.size();
  if (n > 0) {
    const std::size_t groups = (n + kLanes - 1) / kLanes;
    std::vector<double> t(groups * kLanes), lanes(groups * 6 * kLanes), codes(groups * kLanes);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = minutes[batch.near[std::min(i, n - 1)]];
    near_groups(batch.terms.data(), groups, t.data(), lanes.data(), codes.data());
    scatter(lanes, codes, n, batch.near.data(), out);
  }
  for (std::size_t i = 0; i < batch.deep.size(); ++i) {
    const std::uint32_t to = batch.deep[i];
    put(out, to, propagate(batch.deep_constants[i], minutes[to]));
  }
}

void propagate_times(const Constants& c, std::span<const double> minutes, States& out) {
  const std::size_t n = minutes.size();
  out.resize(n);
  if (n == 0) return;
  if (c.deep) {
    for (std::size_t i = 0; i < n; ++i) put(out, i, propagate(c, minutes[i]));
    return;
  }
  const std::size_t groups = (n + kLanes - 1) / kLanes;
  std::vector<double> t(groups * kLanes), lanes(groups * 6 * kLanes), codes(groups * kLanes);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = minutes[std::min(i, n - 1)];
  double terms[kTermCount];
  std::memcpy(terms, &c.near, sizeof terms);
  near_times(terms, groups, t.data(), lanes.data(), codes.data());
  scatter(lanes, codes, n, nullptr, out);
}

}  // namespace platform::sgp4
