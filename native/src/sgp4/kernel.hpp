// Private to the SGP4 layer: WGS-72 constants, the lane arithmetic (our own sin, cos, atan2 and
// remainder of 2 pi, written once for a plain double and for a group of eight lanes), and the
// propagation steps shared by the single and the batch path. Every operation is an IEEE basic
// operation (no fused multiply-add, no reassociation), so a lane gives the bits of the plain
// double: a satellite's answer does not depend on the path, the lane or the instruction set.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "sgp4/sgp4.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

#define HC_SGP4_INLINE inline __attribute__((always_inline))

namespace sgp4::detail {

// ---- WGS-72 -----------------------------------------------------------------------------
inline constexpr double kMu = 398600.8;  // km^3/s^2
inline constexpr double kRe = 6378.135;  // km
inline constexpr double kJ2 = 0.001082616;
inline constexpr double kJ3 = -0.00000253881;
inline constexpr double kJ4 = -0.00000165597;
inline constexpr double kJ3oJ2 = kJ3 / kJ2;
inline const double kXke = 60.0 / std::sqrt(kRe * kRe * kRe / kMu);  // sqrt(mu) in Earth radii^1.5 per minute
inline const double kVkmPerSec = kRe * kXke / 60.0;
inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kX2o3 = 2.0 / 3.0;

// ---- Lane types -------------------------------------------------------------------------
// Eight lanes for AVX-512, four for AVX2, a plain double otherwise; a comparison gives a
// vector of 64-bit integers (all ones or zero).
typedef double v8d __attribute__((vector_size(64)));
typedef long v8l __attribute__((vector_size(64)));  // what a comparison of v8d gives
typedef double v4d __attribute__((vector_size(32)));
typedef long v4l __attribute__((vector_size(32)));
static_assert(sizeof(v8d) == kLanes * sizeof(double));

template <class V>
inline constexpr std::size_t kWidth = sizeof(V) / sizeof(double);

template <class V>
HC_SGP4_INLINE V splat(double x) {
  if constexpr (std::is_same_v<V, double>) {
    return x;
  } else {
    return V{} + x;
  }
}
HC_SGP4_INLINE double sel(bool m, double a, double b) { return m ? a : b; }
HC_SGP4_INLINE v8d sel(v8l m, v8d a, v8d b) { return m ? a : b; }
HC_SGP4_INLINE v4d sel(v4l m, v4d a, v4d b) { return m ? a : b; }
HC_SGP4_INLINE double vabs(double x) { return __builtin_fabs(x); }
HC_SGP4_INLINE v8d vabs(v8d x) { return (v8d)((v8l)x & 0x7fffffffffffffffL); }
HC_SGP4_INLINE v4d vabs(v4d x) { return (v4d)((v4l)x & 0x7fffffffffffffffL); }
HC_SGP4_INLINE bool sign_set(double x) { return __builtin_signbit(x) != 0; }
HC_SGP4_INLINE v8l sign_set(v8d x) { return (v8l)x < 0; }
HC_SGP4_INLINE v4l sign_set(v4d x) { return (v4l)x < 0; }
HC_SGP4_INLINE double vsqrt(double x) { return __builtin_sqrt(x); }
template <class V>
HC_SGP4_INLINE V vsqrt(V x) {
  V r;
  for (std::size_t i = 0; i < kWidth<V>; ++i) r[i] = __builtin_sqrt(x[i]);
  return r;
}
HC_SGP4_INLINE long bits(double x) { return __builtin_bit_cast(long, x); }
HC_SGP4_INLINE v8l bits(v8d x) { return (v8l)x; }
HC_SGP4_INLINE v4l bits(v4d x) { return (v4l)x; }
HC_SGP4_INLINE bool any(bool m) { return m; }
// Or-reduction by halves: shuffles instead of lane extractions.
HC_SGP4_INLINE bool any(v8l m) {
  v8l t = m | __builtin_shuffle(m, v8l{4, 5, 6, 7, 0, 1, 2, 3});
  t = t | __builtin_shuffle(t, v8l{2, 3, 0, 1, 6, 7, 4, 5});
  t = t | __builtin_shuffle(t, v8l{1, 0, 3, 2, 5, 4, 7, 6});
  return t[0] != 0;
}
HC_SGP4_INLINE bool any(v4l m) {
  v4l t = m | __builtin_shuffle(m, v4l{2, 3, 0, 1});
  t = t | __builtin_shuffle(t, v4l{1, 0, 3, 2});
  return t[0] != 0;
}
HC_SGP4_INLINE bool m_and(bool a, bool b) { return a && b; }
template <class M>
HC_SGP4_INLINE M m_and(M a, M b) {
  return a & b;
}
HC_SGP4_INLINE bool m_or(bool a, bool b) { return a || b; }
template <class M>
HC_SGP4_INLINE M m_or(M a, M b) {
  return a | b;
}
HC_SGP4_INLINE bool m_not(bool a) { return !a; }
template <class M>
HC_SGP4_INLINE M m_not(M a) {
  return ~a;
}

// Round to the nearest integer (ties to even) for |x| < 2^51, by the 1.5 x 2^52 shift.
inline constexpr double kShift = 6755399441055744.0;
template <class V>
HC_SGP4_INLINE V round_near(V x) {
  return (x + kShift) - kShift;
}

// ---- sin and cos --------------------------------------------------------------------------
// x = k pi/2 + r with pi/2 in three parts (the first two of 33 bits, so k times them is exact
// for |k| < 2^20), then Taylor polynomials on |r| <= pi/4 to the 17th and 16th power, whose
// truncation stays below 1e-18. Larger or non-finite arguments go to the C library lane by lane.
inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
inline constexpr double kPio2_1 = 0x1.921fb54400000p+0;
inline constexpr double kPio2_2 = 0x1.0b4611a600000p-34;
inline constexpr double kPio2_3 = 0x1.3198a2e037073p-69;
inline constexpr double kTrigLimit = 1.6e6;  // |k| < 2^20

inline constexpr double kS3 = -1.0 / 6.0, kS5 = 1.0 / 120.0, kS7 = -1.0 / 5040.0, kS9 = 1.0 / 362880.0,
                        kS11 = -1.0 / 39916800.0, kS13 = 1.0 / 6227020800.0, kS15 = -1.0 / 1307674368000.0,
                        kS17 = 1.0 / 355687428096000.0;
inline constexpr double kC4 = 1.0 / 24.0, kC6 = -1.0 / 720.0, kC8 = 1.0 / 40320.0, kC10 = -1.0 / 3628800.0,
                        kC12 = 1.0 / 479001600.0, kC14 = -1.0 / 87178291200.0, kC16 = 1.0 / 20922789888000.0;

HC_SGP4_INLINE void libm_sincos(bool big, double x, double& s, double& c) {
  if (big) {
    s = std::sin(x);
    c = std::cos(x);
  }
}
template <class M, class V>
HC_SGP4_INLINE void libm_sincos(M big, V x, V& s, V& c) {
  if (!any(big)) return;
  for (std::size_t i = 0; i < kWidth<V>; ++i)
    if (big[i]) {
      s[i] = std::sin(x[i]);
      c[i] = std::cos(x[i]);
    }
}

// Checked = false for arguments known to be small (reduced angles): no range test.
template <class V, bool Checked = true>
HC_SGP4_INLINE void vsincos(V x, V& s, V& c) {
  const V y = x * kTwoOverPi + kShift;
  const V k = y - kShift;
  const auto q = bits(y);
  V r = x - k * kPio2_1;
  r = r - k * kPio2_2;
  r = r - k * kPio2_3;
  const V z = r * r;
  const V ps = r + r * z * (kS3 + z * (kS5 + z * (kS7 + z * (kS9 + z * (kS11 + z * (kS13 + z * (kS15 + z * kS17)))))));
  const V pc = 1.0 - 0.5 * z + z * z * (kC4 + z * (kC6 + z * (kC8 + z * (kC10 + z * (kC12 + z * (kC14 + z * kC16))))));
  const auto swap = (q & 1) != 0;
  const auto sneg = (q & 2) != 0;
  const auto cneg = ((q + 1) & 2) != 0;
  const V s0 = sel(swap, pc, ps);
  const V c0 = sel(swap, ps, pc);
  s = sel(sneg, -s0, s0);
  c = sel(cneg, -c0, c0);
  if constexpr (Checked) libm_sincos(m_not(vabs(x) <= kTrigLimit), x, s, c);
}

// ---- atan2 ----------------------------------------------------------------------------
// t = min/max of |y|, |x| in [0, 1]; c = t rounded to a quarter; atan t = atan c +
// atan((t - c) / (1 + t c)) with |u| <= 1/8 and an odd series to u^17; then the octant.
inline constexpr double kAtanHi[5] = {0.0, 0x1.f5b75f92c80ddp-3, 0x1.dac670561bb4fp-2, 0x1.4978fa3269ee1p-1,
                                      0x1.921fb54442d18p-1};
inline constexpr double kAtanLo[5] = {0.0, 0x1.8ab6e3cf7afbdp-57, 0x1.a2b7f222f65e2p-56, 0x1.2419a87f2a458p-56,
                                      0x1.1a62633145c07p-55};
inline constexpr double kPio2Hi = 0x1.921fb54442d18p+0, kPio2Lo = 0x1.1a62633145c07p-54;
inline constexpr double kPiHi = 0x1.921fb54442d18p+1, kPiLo = 0x1.1a62633145c07p-53;
inline constexpr double kA3 = -1.0 / 3.0, kA5 = 1.0 / 5.0, kA7 = -1.0 / 7.0, kA9 = 1.0 / 9.0, kA11 = -1.0 / 11.0,
                        kA13 = 1.0 / 13.0, kA15 = -1.0 / 15.0, kA17 = 1.0 / 17.0;

template <class V>
HC_SGP4_INLINE V vatan2(V y, V x) {
  const V ax = vabs(x), ay = vabs(y);
  const auto swap = ay > ax;
  const V num = sel(swap, ax, ay);
  const V den = sel(swap, ay, ax);
  const V t = sel(den == 0.0, splat<V>(0.0), num / den);
  const V q4 = round_near(t * 4.0);
  const V c = q4 * 0.25;
  const V u = (t - c) / (1.0 + t * c);
  const V z = u * u;
  const V p = u + u * z * (kA3 + z * (kA5 + z * (kA7 + z * (kA9 + z * (kA11 + z * (kA13 + z * (kA15 + z * kA17)))))));
  V hi = splat<V>(kAtanHi[0]), lo = splat<V>(kAtanLo[0]);
  for (int j = 1; j < 5; ++j) {
    const auto m = q4 == static_cast<double>(j);
    hi = sel(m, splat<V>(kAtanHi[j]), hi);
    lo = sel(m, splat<V>(kAtanLo[j]), lo);
  }
  V a = hi + (lo + p);
  a = sel(swap, (kPio2Hi - a) + kPio2Lo, a);
  a = sel(sign_set(x), (kPiHi - a) + kPiLo, a);
  return sel(sign_set(y), -a, a);
}

// ---- Remainder of 2 pi --------------------------------------------------------------------
// fmod(x, 2 pi) exactly as the C library answers it (the remainder is representable): n =
// trunc(x / 2 pi), x - n (2 pi) with 2 pi split so that both products are exact for
// |n| < 2^26, one correction of n. Larger or non-finite arguments go to the C library.
inline constexpr double kInvTwoPi = 1.0 / kTwoPi;
inline constexpr double kTwoPiHi = 0x1.921fb54p+2;  // 26 significant bits
inline constexpr double kTwoPiLo = kTwoPi - kTwoPiHi;
inline constexpr double kFmodLimit = 4.0e8;

template <class V>
HC_SGP4_INLINE V rem_two_pi_n(V x, V n) {
  return (x - n * kTwoPiHi) - n * kTwoPiLo;
}
HC_SGP4_INLINE void libm_fmod(bool big, double x, double& r) {
  if (big) r = std::fmod(x, kTwoPi);
}
template <class M, class V>
HC_SGP4_INLINE void libm_fmod(M big, V x, V& r) {
  if (!any(big)) return;
  for (std::size_t i = 0; i < kWidth<V>; ++i)
    if (big[i]) r[i] = std::fmod(x[i], kTwoPi);
}

template <class V, bool Checked = true>
HC_SGP4_INLINE V vfmod2pi(V x) {
  // Worked on |x| (flip = the sign of x, exact): n = trunc(|x| / 2 pi), then one step of n
  // so that the remainder of |x| lies in [0, 2 pi).
  const V flip = sel(x < 0.0, splat<V>(-1.0), splat<V>(1.0));
  const V q = vabs(x * kInvTwoPi);
  V n = round_near(q);
  n = sel(n > q, n - 1.0, n);
  const V rs = rem_two_pi_n(x, n * flip) * flip;
  n = sel(rs < 0.0, n - 1.0, sel(rs >= kTwoPi, n + 1.0, n));
  V r = rem_two_pi_n(x, n * flip);
  if constexpr (Checked) libm_fmod(m_not(vabs(x) <= kFmodLimit), x, r);
  return r;
}

// ---- Near-Earth terms by index -------------------------------------------------------------
// clang-format off
enum Term : std::size_t {
  kMo, kMdot, kArgpo, kArgpdot, kNodeo, kNodedot, kNodecf, kCc1, kBc4, kT2cof,
  kOmgcof, kEta, kXmcof, kDelmo, kD2, kD3, kD4, kBc5, kSinmao, kT3cof, kT4cof, kT5cof,
  kNo, kEcco, kAo, kInclo, kSinio, kCosio, kAycof, kXlcof, kCon41, kX1mth2, kX7thm1,
  kTermCount
};
// clang-format on
static_assert(kTermCount == kNearTermCount);
static_assert(offsetof(NearTerms, x7thm1) == kX7thm1 * sizeof(double));
static_assert(offsetof(NearTerms, t5cof) == kT5cof * sizeof(double));
static_assert(offsetof(NearTerms, no) == kNo * sizeof(double));

// Secular update with gravity and drag, common to both models (the full drag terms are zero
// where they do not apply).
template <class V>
struct Secular {
  V mm, argpm, nodem, tempa, tempe, templ;
};

template <class V>
HC_SGP4_INLINE Secular<V> secular(const V* c, V t) {
  const V xmdf = c[kMo] + c[kMdot] * t;
  const V argpdf = c[kArgpo] + c[kArgpdot] * t;
  const V nodedf = c[kNodeo] + c[kNodedot] * t;
  const V t2 = t * t;
  Secular<V> s;
  s.nodem = nodedf + c[kNodecf] * t2;
  s.tempa = 1.0 - c[kCc1] * t;
  s.tempe = c[kBc4] * t;
  s.templ = c[kT2cof] * t2;
  V sx, cx;
  vsincos(xmdf, sx, cx);
  const V delomg = c[kOmgcof] * t;
  const V delmtemp = 1.0 + c[kEta] * cx;
  const V delm = c[kXmcof] * (delmtemp * delmtemp * delmtemp - c[kDelmo]);
  const V temp = delomg + delm;
  s.mm = xmdf + temp;
  s.argpm = argpdf - temp;
  const V t3 = t2 * t;
  const V t4 = t3 * t;
  s.tempa = s.tempa - c[kD2] * t2 - c[kD3] * t3 - c[kD4] * t4;
  V sm, cm;
  vsincos(s.mm, sm, cm);
  s.tempe = s.tempe + c[kBc5] * (sm - c[kSinmao]);
  s.templ = s.templ + c[kT3cof] * t3 + t4 * (c[kT4cof] + t * c[kT5cof]);
  return s;
}

// Inputs of the periodic part: perturbed elements and the inclination functions.
template <class V>
struct Periodic {
  V ep, xincp, nodep, argpp, mp, am, nm, sinip, cosip, aycof, xlcof, con41, x1mth2, x7thm1;
};

// Long-period periodics, Kepler's equation, short-period periodics, position and velocity.
// Returns the code of this part: 4, 6, 7 in the model's order of checks, or 0. (Codes are
// chosen by nested selections, never by testing an earlier code, so that no lane condition
// gets folded into a form the vector units lack.)
template <class V>
HC_SGP4_INLINE V periodic(const Periodic<V>& p, V* out) {
  // Every angle below is reduced (or off by a few radians from a reduced one), far inside the
  // range of the plain reduction.
  V sw, cw;
  vsincos<V, false>(p.argpp, sw, cw);
  const V axnl = p.ep * cw;
  V temp = 1.0 / (p.am * (1.0 - p.ep * p.ep));
  const V aynl = p.ep * sw + temp * p.aycof;
  const V xl = p.mp + p.argpp + p.nodep + temp * p.xlcof * axnl;

  const V u = vfmod2pi<V, false>(xl - p.nodep);
  V eo1 = u;
  V sineo1 = splat<V>(0.0), coseo1 = splat<V>(0.0);
  auto active = u == u;
  active = m_or(active, m_not(active));  // every lane starts
  for (int ktr = 1; ktr <= 10 && any(active); ++ktr) {
    V s, c;
    vsincos<V, false>(eo1, s, c);
    sineo1 = sel(active, s, sineo1);
    coseo1 = sel(active, c, coseo1);
    V tem5 = 1.0 - coseo1 * axnl - sineo1 * aynl;
    tem5 = (u - aynl * coseo1 + axnl * sineo1 - eo1) / tem5;
    tem5 = sel(vabs(tem5) >= 0.95, sel(tem5 > 0.0, splat<V>(0.95), splat<V>(-0.95)), tem5);
    eo1 = sel(active, eo1 + tem5, eo1);
    active = m_and(active, vabs(tem5) >= 1.0e-12);
  }

  const V ecose = axnl * coseo1 + aynl * sineo1;
  const V esine = axnl * sineo1 - aynl * coseo1;
  const V el2 = axnl * axnl + aynl * aynl;
  const V pl = p.am * (1.0 - el2);
  const V rl = p.am * (1.0 - ecose);
  const V rdotl = vsqrt(p.am) * esine / rl;
  const V rvdotl = vsqrt(pl) / rl;
  const V betal = vsqrt(1.0 - el2);
  temp = esine / (1.0 + betal);
  const V sinu = p.am / rl * (sineo1 - aynl - axnl * temp);
  const V cosu = p.am / rl * (coseo1 - axnl + aynl * temp);
  V su = vatan2(sinu, cosu);
  const V sin2u = (cosu + cosu) * sinu;
  const V cos2u = 1.0 - 2.0 * sinu * sinu;
  temp = 1.0 / pl;
  const V temp1 = 0.5 * kJ2 * temp;
  const V temp2 = temp1 * temp;

  const V mrt = rl * (1.0 - 1.5 * temp2 * betal * p.con41) + 0.5 * temp1 * p.x1mth2 * cos2u;
  su = su - 0.25 * temp2 * p.x7thm1 * sin2u;
  const V xnode = p.nodep + 1.5 * temp2 * p.cosip * sin2u;
  const V xinc = p.xincp + 1.5 * temp2 * p.cosip * p.sinip * cos2u;
  const V mvt = rdotl - p.nm * temp1 * p.x1mth2 * sin2u / kXke;
  const V rvdot = rvdotl + p.nm * temp1 * (p.x1mth2 * cos2u + 1.5 * p.con41) / kXke;

  V sinsu, cossu, snod, cnod, sini, cosi;
  vsincos<V, false>(su, sinsu, cossu);
  vsincos<V, false>(xnode, snod, cnod);
  vsincos<V, false>(xinc, sini, cosi);
  const V xmx = -snod * cosi;
  const V xmy = cnod * cosi;
  const V ux = xmx * sinsu + cnod * cossu;
  const V uy = xmy * sinsu + snod * cossu;
  const V uz = sini * sinsu;
  const V vx = xmx * cossu - cnod * sinsu;
  const V vy = xmy * cossu - snod * sinsu;
  const V vz = sini * cossu;
  out[0] = (mrt * ux) * kRe;
  out[1] = (mrt * uy) * kRe;
  out[2] = (mrt * uz) * kRe;
  out[3] = (mvt * ux + rvdot * vx) * kVkmPerSec;
  out[4] = (mvt * uy + rvdot * vy) * kVkmPerSec;
  out[5] = (mvt * uz + rvdot * vz) * kVkmPerSec;

  // A sum of finite numbers times zero is zero; anything else marks a non-finite lane.
  const V probe = (out[0] + out[1] + out[2] + out[3] + out[4] + out[5]) * 0.0;
  return sel(pl < 0.0, splat<V>(kSemiLatusRectum),
             sel(mrt < 1.0, splat<V>(kDecayed), sel(probe != 0.0, splat<V>(kNonFinite), splat<V>(kOk))));
}

// The near-Earth model on terms c (one value per term) at t minutes; returns the code.
template <class V>
HC_SGP4_INLINE V near_state(const V* c, V t, V* out) {
  const Secular<V> s = secular(c, t);
  Periodic<V> p;
  p.am = c[kAo] * s.tempa * s.tempa;
  p.nm = kXke / (p.am * vsqrt(p.am));
  const V em_mean = c[kEcco] - s.tempe;
  const V em = sel(em_mean < 1.0e-6, splat<V>(1.0e-6), em_mean);
  V mm = s.mm + c[kNo] * s.templ;
  V xlm = mm + s.argpm + s.nodem;
  const V nodem = vfmod2pi(s.nodem);
  const V argpm = vfmod2pi(s.argpm);
  xlm = vfmod2pi(xlm);
  mm = vfmod2pi(xlm - argpm - nodem);
  p.ep = em;
  p.xincp = c[kInclo];
  p.nodep = nodem;
  p.argpp = argpm;
  p.mp = mm;
  p.sinip = c[kSinio];
  p.cosip = c[kCosio];
  p.aycof = c[kAycof];
  p.xlcof = c[kXlcof];
  p.con41 = c[kCon41];
  p.x1mth2 = c[kX1mth2];
  p.x7thm1 = c[kX7thm1];
  const V tail = periodic(p, out);
  const V one = splat<V>(kMeanEccentricity);
  return sel(c[kNo] <= 0.0, splat<V>(kMeanMotion), sel(em_mean >= 1.0, one, sel(em_mean < -0.001, one, tail)));
}

// Mean elements handed from the initialisation to the deep-space set-up.
struct DeepInit {
  double epoch;  // days since 1949-12-31 00:00 UTC
  double ecco, eccsq, argpo, inclo, nodeo, mo, no, mdot, nodedot, argpdot, xpidot, gsto;
};

// Deep-space set-up (lunar-solar terms, resonance) and the model for one satellite at t
// minutes (deep.cpp), going on from `carry` where it can (none: from the epoch).
DeepTerms deep_init(const DeepInit& in);
Outcome<State> deep_state(const Constants& c, double t, Resonance* carry = nullptr);

}  // namespace sgp4::detail

#pragma GCC diagnostic pop
