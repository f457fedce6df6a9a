// Heliocentric planet positions from mean Keplerian elements: J2000.0 ecliptic frame, AU.
#include <cmath>

#include "astro/astro.hpp"

namespace astro {

std::array<double, 3> planet_position_kepler(const KeplerElements& k, double t) {
  const double a = k.a0 + k.a_dot * t;
  const double e = k.e0 + k.e_dot * t;
  const double i = (k.i0 + k.i_dot * t) * kDeg;
  const double l = k.l0 + k.l_dot * t;
  const double varpi = k.varpi0 + k.varpi_dot * t;
  const double node = k.node0 + k.node_dot * t;
  const double m = std::fmod(std::fmod(l - varpi, 360.0) + 360.0, 360.0) * kDeg;
  // Exactly six fixed-point substitutions of Kepler's equation: enough for e < 0.21.
  double ea = m;
  for (int n = 0; n < 6; ++n) ea = m + e * std::sin(ea);
  const double xp = a * (std::cos(ea) - e);
  const double yp = a * std::sqrt(1.0 - e * e) * std::sin(ea);
  const double w = (varpi - node) * kDeg, om = node * kDeg;
  const double cw = std::cos(w), sw = std::sin(w), co = std::cos(om), so = std::sin(om), ci = std::cos(i), si = std::sin(i);
  return {(cw * co - sw * so * ci) * xp + (-sw * co - cw * so * ci) * yp,
          (cw * so + sw * co * ci) * xp + (-sw * so + cw * co * ci) * yp,
          (sw * si) * xp + (cw * si) * yp};
}

}  // namespace astro
