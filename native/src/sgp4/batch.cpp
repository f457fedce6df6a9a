// Batch path: near-Earth sets in lane groups of eight (each term stored as eight consecutive
// doubles), run through the same steps as the single propagation on whole vectors: eight
// lanes at once with AVX-512, two halves of four with AVX2, lane by lane otherwise, chosen
// once from the processor. The same IEEE operations in the same order (no fused
// multiply-add), so every instruction set, lane and batch size gives the bits of `propagate`.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sgp4/kernel.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace sgp4 {

using namespace detail;

namespace {

constexpr std::size_t kGroupTerms = kTermCount * kLanes;

template <class V>
HC_SGP4_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
HC_SGP4_INLINE void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Where a run of lane groups writes: six component arrays and the codes, lanes contiguous.
struct LaneOut {
  double* c[6];
  std::uint8_t* code;
};

// One lane group: terms [term][lane] at times t[lane]; failed lanes write zeros.
template <class V>
HC_SGP4_INLINE void run_group(const double* terms, const double* t, const LaneOut& out, std::size_t at) {
  constexpr std::size_t w = kWidth<V>;
  double code[kLanes];
  for (std::size_t h = 0; h < kLanes; h += w) {
    V c[kTermCount];
    for (std::size_t k = 0; k < kTermCount; ++k) c[k] = load<V>(terms + k * kLanes + h);
    V r[6];
    const V k = near_state<V>(c, load<V>(t + h), r);
    const auto ok = k == 0.0;
    for (std::size_t j = 0; j < 6; ++j) store<V>(out.c[j] + at + h, sel(ok, r[j], splat<V>(0.0)));
    store<V>(code + h, k);
  }
  for (std::size_t l = 0; l < kLanes; ++l) out.code[at + l] = static_cast<std::uint8_t>(code[l]);
}
template <>
HC_SGP4_INLINE void run_group<double>(const double* terms, const double* t, const LaneOut& out, std::size_t at) {
  for (std::size_t h = 0; h < kLanes; ++h) {
    double c[kTermCount];
    for (std::size_t k = 0; k < kTermCount; ++k) c[k] = terms[k * kLanes + h];
    double r[6];
    const double k = near_state<double>(c, t[h], r);
    for (std::size_t j = 0; j < 6; ++j) out.c[j][at + h] = k == 0.0 ? r[j] : 0.0;
    out.code[at + h] = static_cast<std::uint8_t>(k);
  }
}

// `groups` lane groups; the terms advance by term_stride per group (0: one set broadcast to
// every lane), the times and the outputs by one group.
#define HC_SGP4_GROUPS(NAME, V)                                                                                      \
  void NAME(const double* terms, std::size_t term_stride, std::size_t groups, const double* t, const LaneOut& out) { \
    for (std::size_t g = 0; g < groups; ++g) run_group<V>(terms + g * term_stride, t + g * kLanes, out, g * kLanes); \
  }

__attribute__((target("avx512f,avx512dq,avx512vl"))) HC_SGP4_GROUPS(groups_avx512, v8d) __attribute__((target("avx2")))
HC_SGP4_GROUPS(groups_avx2, v4d) HC_SGP4_GROUPS(groups_base, double)

    using GroupsFn = void(*)(const double*, std::size_t, std::size_t, const double*, const LaneOut&);

GroupsFn pick_groups() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return groups_avx512;
  if (__builtin_cpu_supports("avx2")) return groups_avx2;
  return groups_base;
}

void near_groups(const double* terms, std::size_t term_stride, std::size_t groups, const double* t,
                 const LaneOut& out) {
  static const GroupsFn fn = pick_groups();
  fn(terms, term_stride, groups, t, out);
}

LaneOut lanes_of(States& s, std::size_t at) {
  return {{s.x.data() + at, s.y.data() + at, s.z.data() + at, s.vx.data() + at, s.vy.data() + at, s.vz.data() + at},
          s.code.data() + at};
}

// Lanes of `n` entries written in place: whole groups straight into `out` from `at`, the
// last partial group through a padded copy. terms_at(g) gives the terms of group g.
template <class TermsAt>
void run_in_place(TermsAt terms_at, std::size_t term_stride, const double* t, std::size_t n, States& out,
                  std::size_t at) {
  const std::size_t full = n / kLanes;
  if (full > 0) near_groups(terms_at(0), term_stride, full, t, lanes_of(out, at));
  const std::size_t rest = n - full * kLanes;
  if (rest == 0) return;
  double tt[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) tt[l] = t[full * kLanes + std::min(l, rest - 1)];
  States tail;
  tail.resize(kLanes);
  near_groups(terms_at(full), term_stride, 1, tt, lanes_of(tail, 0));
  for (std::size_t l = 0; l < rest; ++l) {
    const std::size_t i = at + full * kLanes + l;
    out.x[i] = tail.x[l], out.y[i] = tail.y[l], out.z[i] = tail.z[l];
    out.vx[i] = tail.vx[l], out.vy[i] = tail.vy[l], out.vz[i] = tail.vz[l];
    out.code[i] = tail.code[l];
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

}  // namespace

void States::resize(std::size_t n) {
  for (auto* v : {&x, &y, &z, &vx, &vy, &vz}) v->resize(n);
  code.resize(n);
}

namespace {

// at(i): the constants of satellite i.
template <class At>
Batch batch_of(std::size_t count, At at) {
  Batch b;
  b.count = count;
  std::size_t deep = 0;
  for (std::size_t i = 0; i < count; ++i) deep += at(i).deep;
  b.deep.reserve(deep);
  b.deep_constants.reserve(deep);
  b.near.reserve(count - deep);
  for (std::size_t i = 0; i < count; ++i) {
    if (at(i).deep) {
      b.deep.push_back(static_cast<std::uint32_t>(i));
      b.deep_constants.push_back(at(i));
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
      std::memcpy(terms, &at(b.near[i]).near, sizeof terms);
      for (std::size_t k = 0; k < kTermCount; ++k) b.terms[g * kGroupTerms + k * kLanes + l] = terms[k];
    }
  return b;
}

}  // namespace

Batch make_batch(std::span<const Constants> satellites) {
  return batch_of(satellites.size(), [&](std::size_t i) -> const Constants& { return satellites[i]; });
}

Batch make_batch_from(std::span<const Constants* const> satellites) {
  return batch_of(satellites.size(), [&](std::size_t i) -> const Constants& { return *satellites[i]; });
}

namespace {

// carry: one entry per deep-space set, or none (each starts at the epoch).
void run_batch(const Batch& batch, std::span<const double> minutes, States& out, Resonance* carry) {
  if (minutes.size() != batch.count) {
    // A satellite without its own time answers "not finite"; extra times are ignored.
    std::vector<double> padded(batch.count, std::nan(""));
    std::copy_n(minutes.begin(), std::min(minutes.size(), batch.count), padded.begin());
    run_batch(batch, padded, out, carry);
    return;
  }
  out.resize(batch.count);
  const std::size_t n = batch.near.size();
  const auto terms_at = [&](std::size_t g) { return batch.terms.data() + g * kGroupTerms; };
  bool in_order = batch.deep.empty();
  for (std::size_t i = 0; in_order && i < n; ++i) in_order = batch.near[i] == i;
  if (in_order) {
    run_in_place(terms_at, kGroupTerms, minutes.data(), n, out, 0);
    return;
  }
  if (n > 0) {
    // Gather the times into lane order, run, and put every answer back at its position.
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = minutes[batch.near[i]];
    States lanes;
    lanes.resize(n);
    run_in_place(terms_at, kGroupTerms, t.data(), n, lanes, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t to = batch.near[i];
      out.x[to] = lanes.x[i], out.y[to] = lanes.y[i], out.z[to] = lanes.z[i];
      out.vx[to] = lanes.vx[i], out.vy[to] = lanes.vy[i], out.vz[to] = lanes.vz[i];
      out.code[to] = lanes.code[i];
    }
  }
  for (std::size_t i = 0; i < batch.deep.size(); ++i) {
    const std::uint32_t to = batch.deep[i];
    put(out, to, deep_state(batch.deep_constants[i], minutes[to], carry ? carry + i : nullptr));
  }
}

}  // namespace

void propagate_batch(const Batch& batch, std::span<const double> minutes, States& out) {
  run_batch(batch, minutes, out, nullptr);
}

void propagate_batch(const Batch& batch, std::span<const double> minutes, States& out, std::vector<Resonance>& carry) {
  carry.resize(batch.deep.size());
  run_batch(batch, minutes, out, carry.data());
}

void propagate_times(const Constants& c, std::span<const double> minutes, States& out) {
  const std::size_t n = minutes.size();
  out.resize(n);
  if (c.deep) {
    Resonance carry;
    for (std::size_t i = 0; i < n; ++i) put(out, i, propagate(c, minutes[i], carry));
    return;
  }
  double one[kTermCount];
  std::memcpy(one, &c.near, sizeof one);
  double terms[kGroupTerms];
  for (std::size_t k = 0; k < kTermCount; ++k) std::fill_n(terms + k * kLanes, kLanes, one[k]);
  run_in_place([&](std::size_t) { return static_cast<const double*>(terms); }, 0, minutes.data(), n, out, 0);
}

}  // namespace sgp4
