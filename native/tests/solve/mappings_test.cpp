// Pixel/sky mappings against an independent vector construction of the tangent-plane and
// equidistant-fisheye projections.
#include <gtest/gtest.h>

#include <cmath>

#include "solve/records.hpp"

namespace mappings_test {

namespace {

constexpr double kDeg = 0.017453292519943295;
using V3 = std::array<double, 3>;

// Takes degrees and returns a unit vector. Any RA works unreduced, because 370 and 10 give the
// same vector, so the tests can compare directions without handling the wrap at 360.
V3 unit(double ra, double dec) {
  return {std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg), std::sin(dec * kDeg)};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// The angle comes from atan2 of the cross and dot products, not from acos of the dot product. Near
// zero separation the cosine is flat, and acos could not resolve the 1e-9 and 1e-12 degree limits
// used below.
double sep_deg(const V3& a, const V3& b) {
  const V3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(dot(c, c)), dot(a, b)) / kDeg;
}

// Forward tangent-plane projection built from the local east/north basis at the tangent point,
// then the inverse of cd and the forward radial distortion.
solve::PixelXY project(const solve::WcsLite& w, double ra, double dec) {
  const double a0 = w.crval[0] * kDeg, d0 = w.crval[1] * kDeg;
  // The point of tangency p and the axes e and n are orthonormal. Dividing by dot(s, p) scales the
  // star's vector onto the plane touching the sphere at p. There is no guard for a zero or
  // negative divisor, so callers must stay well within 90 degrees of crval.
  const V3 p = unit(w.crval[0], w.crval[1]);
  const V3 e{-std::sin(a0), std::cos(a0), 0};
  const V3 n{-std::sin(d0) * std::cos(a0), -std::sin(d0) * std::sin(a0), std::cos(d0)};
  const V3 s = unit(ra, dec);
  const double xi = dot(s, e) / dot(s, p), eta = dot(s, n) / dot(s, p);
  const double det = w.cd[0][0] * w.cd[1][1] - w.cd[0][1] * w.cd[1][0];
  double dx = (w.cd[1][1] * xi - w.cd[0][1] * eta) / det;
  double dy = (-w.cd[1][0] * xi + w.cd[0][0] * eta) / det;
  // Distortion runs from the ideal offset to the observed one: with k1 = 0.02 and r0 = 700, an
  // ideal offset of 700 pixels lands at 714. The pixel-to-sky direction therefore has to undo a
  // cubic.
  const double ru = std::hypot(dx, dy) / w.r0;
  const double scale = 1 + w.k1 * ru * ru;
  return {w.crpix[0] + dx * scale, w.crpix[1] + dy * scale};
}

solve::WcsLite sample_wcs(double k1) {
  // About 36 arcsec per pixel, slightly rotated and sheared.
  const double s = 36.0 / 3600.0 * kDeg;
  // The cd entries are in radians per pixel, matching the unitless xi and eta in project. The
  // negative cd[0][0] makes RA fall as x grows.
  return solve::WcsLite{{212.5, 38.25}, {640.5, 360.25}, {{{-s * 0.98, s * 0.17}, {s * 0.16, s * 0.99}}}, k1, 700};
}

TEST(WcsMapping, RoundTripsAgainstIndependentProjection) {
  for (double k1 : {0.0, 0.02, -0.05}) {
    const auto w = sample_wcs(k1);
    for (double dra : {-5.0, -1.0, 0.3, 4.0})
      for (double ddec : {-4.0, -0.5, 2.0, 5.0}) {
        const double ra = w.crval[0] + dra, dec = w.crval[1] + ddec;
        const auto px = project(w, ra, dec);
        const auto back = solve::wcs_pixel_to_radec(w, px.x, px.y);
        // At 0.01 degree per pixel, this limit of 1e-7 degrees is about 1e-5 of a pixel.
        EXPECT_LT(sep_deg(unit(back.ra, back.dec), unit(ra, dec)), 1e-7) << k1 << " " << dra << " " << ddec;
        const auto fwd = solve::wcs_radec_to_pixel(w, ra, dec);
        ASSERT_TRUE(fwd);
        EXPECT_NEAR(fwd->x, px.x, 1e-6);
        EXPECT_NEAR(fwd->y, px.y, 1e-6);
      }
  }
}

TEST(WcsMapping, TangentPixelGivesCrvalUnwrapped) {
  for (double ra : {370.0, -15.0, 12.0}) {
    auto w = sample_wcs(0.03);
    w.crval[0] = ra;
    const auto r = solve::wcs_pixel_to_radec(w, w.crpix[0], w.crpix[1]);
    // Exact equality is meant: at crpix the stored crval comes back as it is, so 370 and -15 are
    // not reduced to 0..360.
    EXPECT_EQ(r.ra, ra);
    EXPECT_EQ(r.dec, w.crval[1]);
  }
}

TEST(WcsMapping, RaWrapsAwayFromTangentPoint) {
  auto w = sample_wcs(0);
  w.crval[0] = 359.99;
  // 100 pixels are about 0.98 degrees on the sky, or some 1.25 degrees of RA at this declination,
  // so 359.99 passes 360 and comes out near 1.24.
  const auto r = solve::wcs_pixel_to_radec(w, w.crpix[0] - 100, w.crpix[1]);  // cd[0][0] < 0: RA grows
  EXPECT_GE(r.ra, 0.0);
  EXPECT_LT(r.ra, 2.0);
}

TEST(WcsMapping, FlatNewtonDerivativeUsesTheObservedPixel) {
  // 3 k1 rho^2 + 1 = 0 at the start: no step is taken.
  auto flat = sample_wcs(-1.0 / 3.0);
  // With r0 = 100 and a pixel 100 away from crpix, rho is 1 and the derivative 1 + 3 k1 rho^2 is 1
  // - 1 = 0. The result must then equal that of the undistorted mapping.
  flat.r0 = 100;
  const auto none = sample_wcs(0);
  const auto a = solve::wcs_pixel_to_radec(flat, flat.crpix[0] + 100, flat.crpix[1]);
  const auto b = solve::wcs_pixel_to_radec(none, none.crpix[0] + 100, none.crpix[1]);
  EXPECT_DOUBLE_EQ(a.ra, b.ra);
  EXPECT_DOUBLE_EQ(a.dec, b.dec);
}

TEST(WcsMapping, SkyToPixelRefusesFarSideAndSingularMatrix) {
  const auto w = sample_wcs(0);
  // The antipode of the tangent point, where the dot product with the tangent direction is -1.
  EXPECT_FALSE(solve::wcs_radec_to_pixel(w, w.crval[0] + 180, -w.crval[1]));
  EXPECT_FALSE(solve::wcs_radec_to_pixel(w, w.crval[0] + 90, 0));  // 90 degrees or so away
  auto singular = w;
  // The determinant is 1e-20 - 1e-20 = 0. The sky position is the tangent point itself, so only
  // the matrix can cause the refusal; the same position with the good matrix succeeds below.
  singular.cd = {{{1e-10, 1e-10}, {1e-10, 1e-10}}};
  EXPECT_FALSE(solve::wcs_radec_to_pixel(singular, w.crval[0], w.crval[1]));
  const auto centre = solve::wcs_radec_to_pixel(w, w.crval[0], w.crval[1]);
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->x, w.crpix[0], 1e-9);
  EXPECT_NEAR(centre->y, w.crpix[1], 1e-9);
}

using M3 = std::array<std::array<double, 3>, 3>;

M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
M3 rz(double a) { return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }
M3 ry(double a) { return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}}; }

solve::FisheyeLite sample_fisheye(std::int8_t parity) {
  // The third column of the product is the optical axis, here at RA 1.1 rad (about 63 degrees) and
  // declination 90 - 40.1 = 49.9 degrees. The rightmost rotation only rolls the camera about that
  // axis.
  return solve::FisheyeLite{mul(rz(1.1), mul(ry(0.7), rz(-0.4))), 410.0, 960.5, 540.25, parity};
}

// Independent projection: camera vector = rot^T s, pixel radius f theta (1 + k theta^2), moved
// outwards and across by the asymmetric terms' first harmonic in the azimuth phi.
solve::PixelXY fisheye_project(const solve::FisheyeLite& f, double ra, double dec) {
  const V3 s = unit(ra, dec);
  V3 c{};
  // Indexing rot by [row][j] while summing over rows applies the transpose, which is the inverse
  // of a rotation, and so takes sky to camera.
  for (int j = 0; j < 3; ++j) c[j] = f.rot[0][j] * s[0] + f.rot[1][j] * s[1] + f.rot[2][j] * s[2];
  const double theta = std::acos(c[2]), phi = std::atan2(c[1], c[0]);
  const auto& a = f.asym;
  const double t3 = std::pow(theta, 3), cp = std::cos(phi), sp = std::sin(phi);
  const double out = f.f_px * (theta * (1 + f.k * theta * theta) + theta * (a[0] * cp + a[1] * sp) + t3 * (a[2] * cp + a[3] * sp));
  const double across = f.f_px * (theta * (a[4] * cp + a[5] * sp) + t3 * (a[6] * cp + a[7] * sp));
  // The radial and tangential shifts are turned into x and y first; parity then mirrors the x
  // offset alone.
  return {f.cx + f.parity * (out * cp - across * sp), f.cy + out * sp + across * cp};
}

TEST(FisheyeMapping, RoundTripsAgainstIndependentProjection) {
  for (int lens = 0; lens < 4; ++lens) {
    auto f = sample_fisheye(lens % 2 ? -1 : 1);
    // Lenses 0 and 1 keep the default k and asym with each parity; 2 and 3 repeat both parities
    // with distortion.
    if (lens >= 2) f.k = -0.05, f.asym = {0.012, -0.008, -0.006, 0.004, 0.007, 0.005, -0.004, 0.003};
    const int parity = f.parity;
    const V3 axis{f.rot[0][2], f.rot[1][2], f.rot[2][2]};
    for (double ra = 5; ra < 360; ra += 37)
      for (double dec = -80; dec <= 80; dec += 20) {
        // The limit lies past the 90-degree rim on purpose, yet below the angle where theta (1 + k
        // theta^2) stops growing: for k = -0.05 about 2.58 rad, or 148 degrees. Beyond that a
        // radius would no longer have a single theta.
        if (sep_deg(unit(ra, dec), axis) > 100) continue;
        const auto px = fisheye_project(f, ra, dec);
        const auto back = solve::fisheye_pixel_to_radec(f, px.x, px.y);
        EXPECT_LT(sep_deg(unit(back.ra, back.dec), unit(ra, dec)), 1e-9) << int(parity) << " " << ra << " " << dec;
        EXPECT_GE(back.ra, 0.0);
        EXPECT_LT(back.ra, 360.0);
      }
  }
}

TEST(FisheyeMapping, CentreIsTheOpticalAxisAndTheRimIsNinetyDegrees) {
  const auto f = sample_fisheye(1);
  const V3 axis{f.rot[0][2], f.rot[1][2], f.rot[2][2]};
  // At zero radius the azimuth is undefined, so this checks that the centre still gives a finite
  // direction.
  const auto c = solve::fisheye_pixel_to_radec(f, f.cx, f.cy);
  EXPECT_LT(sep_deg(unit(c.ra, c.dec), axis), 1e-12);
  const double r = f.f_px * M_PI / 2;
  // 0.6 and 0.8 form a unit vector, so the pixel lies exactly r (about 644) from the centre, off
  // both image axes.
  const auto e = solve::fisheye_pixel_to_radec(f, f.cx + r * 0.6, f.cy + r * 0.8);
  EXPECT_NEAR(sep_deg(unit(e.ra, e.dec), axis), 90.0, 1e-9);
}

TEST(FisheyeMapping, MirroredParityFlipsX) {
  const auto plus = sample_fisheye(1), minus = sample_fisheye(-1);
  // Parity -1 turns an x offset of +123 into -123, the offset given to the other lens, so both
  // calls describe the same camera ray.
  const auto a = solve::fisheye_pixel_to_radec(minus, minus.cx + 123, minus.cy + 45);
  const auto b = solve::fisheye_pixel_to_radec(plus, plus.cx - 123, plus.cy + 45);
  EXPECT_DOUBLE_EQ(a.ra, b.ra);
  EXPECT_DOUBLE_EQ(a.dec, b.dec);
}

}  // namespace

}  // namespace mappings_test
