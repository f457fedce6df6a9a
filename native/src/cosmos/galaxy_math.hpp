// The galaxy potential's acceleration in single precision, written once for the scalar callers
// (sampling, centre motion) and the particle loops of the CPU device, which inline it: selects
// instead of branches, and a natural logarithm of our own that vectorises.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cosmos/cosmos.hpp"

namespace cosmos::detail {

// ln(y) for y > 0 within about 1 ulp, after the classic single-precision reduction: y = m 2^e
// with m in [sqrt(1/2), sqrt(2)), f = m - 1, s = f / (2 + f), and ln m = f - (f²/2 - s (f²/2 + R(s²)))
// with R a minimax polynomial. Infinity gives infinity, 0 gives -infinity, a negative or NaN
// argument NaN; subnormal arguments (never met: the potential asks ln(1 + x), x >= 0) are not
// reduced and read as their exponent field 0.
[[gnu::always_inline]] inline float log_f32(float y) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(y);
  int e = static_cast<int>((bits >> 23) & 0xffu) - 127;
  float m = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u);
  const bool big = m > 1.41421356f;
  m = big ? m * 0.5f : m;
  e = big ? e + 1 : e;
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float z = s * s;
  const float w = z * z;
  const float R = z * (0.66666662693f + w * 0.28498786688f) + w * (0.40000972152f + w * 0.24279078841f);
  const float hfsq = 0.5f * f * f;
  const float fe = static_cast<float>(e);
  float r = fe * 0.693145751953125f - ((hfsq - (s * (hfsq + R) + fe * 1.42860654e-06f)) - f);
  r = y == std::numeric_limits<float>::infinity() ? y : r;
  r = y == 0.0f ? -std::numeric_limits<float>::infinity() : r;
  r = (y < 0.0f || y != y) ? std::numeric_limits<float>::quiet_NaN() : r;
  return r;
}

// One galaxy as the kernels read a table record.
struct Gal {
  float cx, cy, cz;
  float Md, ad, bd, Mb, ab, Hn, rs;
  float m00, m01, m02, m10, m11, m12, m20, m21, m22;
};

inline Gal gal_of(const float* rec) {
  return Gal{rec[0],  rec[1],  rec[2],  rec[6],  rec[7],  rec[8],  rec[9],  rec[10], rec[11], rec[12],
             rec[13], rec[14], rec[15], rec[16], rec[17], rec[18], rec[19], rec[20], rec[21]};
}

inline Gal gal_of(const GalaxySpec& g) {
  return Gal{g.centre[0], g.centre[1], g.centre[2], g.Md,   g.ad,   g.bd,   g.Mb,   g.ab,   g.Hn,  g.rs,
             g.m[0],      g.m[1],      g.m[2],      g.m[3], g.m[4], g.m[5], g.m[6], g.m[7], g.m[8]};
}

// Adds the acceleration of galaxy g at the world-frame offset d (point - centre) to a.
[[gnu::always_inline]] inline void galaxy_accel(const Gal& g, float dx, float dy, float dz, float& ax, float& ay,
                                                float& az) {
  // Into the galaxy frame with the transpose of m.
  const float qx = g.m00 * dx + g.m10 * dy + g.m20 * dz;
  const float qy = g.m01 * dx + g.m11 * dy + g.m21 * dz;
  const float qz = g.m02 * dx + g.m12 * dy + g.m22 * dz;
  const float R2 = qx * qx + qy * qy;
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  // Miyamoto-Nagai disk.
  {
    const float S = std::sqrt(qz * qz + g.bd * g.bd);
    const float T = g.ad + S;
    const float D2 = R2 + T * T;
    float f = -kG * g.Md / (D2 * std::sqrt(D2));
    f = g.Md > 0.0f ? f : 0.0f;
    const float fz = g.Md > 0.0f ? f * qz * T / (S > 1e-6f ? S : 1e-6f) : 0.0f;
    sx += f * qx;
    sy += f * qy;
    sz += fz;
  }
  const float r = std::sqrt(R2 + qz * qz) + 1e-5f;
  // Hernquist bulge.
  {
    const float rb = r + g.ab;
    float f = -kG * g.Mb / (rb * rb * r);
    f = g.Mb > 0.0f ? f : 0.0f;
    sx += f * qx;
    sy += f * qy;
    sz += f * qz;
  }
  // NFW halo.
  {
    const float x = r / g.rs;
    const float M = g.Hn * (log_f32(1.0f + x) - x / (1.0f + x));
    float f = -kG * M / (r * r * r);
    f = g.Hn > 0.0f ? f : 0.0f;
    sx += f * qx;
    sy += f * qy;
    sz += f * qz;
  }
  // Back to the world frame.
  ax += g.m00 * sx + g.m01 * sy + g.m02 * sz;
  ay += g.m10 * sx + g.m11 * sy + g.m12 * sz;
  az += g.m20 * sx + g.m21 * sy + g.m22 * sz;
}

}  // namespace cosmos::detail
