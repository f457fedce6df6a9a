// Sky annotation of dated pixels through both solution kinds.
#include <gtest/gtest.h>

#include "astro/astro.hpp"
#include "solve/sky.hpp"

namespace annotate_test {

namespace {

constexpr double kJ2000Ms = 946728000000.0;

solve::WcsLite wcs() {
  const double s = 1e-4;
  return solve::WcsLite{{370.0, 20.0}, {100, 80}, {{{-s, 0}, {0, s}}}, 0, 1};
}

TEST(Annotate, EmptyListGivesEmptyList) {
  EXPECT_TRUE(solve::annotate_points_wcs(wcs(), {}, 45, 5).empty());
}

TEST(Annotate, TangentPixelKeepsCrvalAndOrderIsKept) {
  const std::vector<solve::AnnotationPoint> pts = {{100, 80, kJ2000Ms}, {300, 10, kJ2000Ms}, {100, 80, kJ2000Ms}};
  const auto out = solve::annotate_points_wcs(wcs(), pts, 45, 5);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ra, 370.0);  // not wrapped
  EXPECT_EQ(out[0].dec, 20.0);
  EXPECT_EQ(out[1].x, 300.0);
  EXPECT_EQ(out[1].y, 10.0);
  EXPECT_EQ(out[2].ra, out[0].ra);
  EXPECT_EQ(out[2].az, out[0].az);
  // At J2000.0 the equinox of the date is J2000's: the precession is the identity, up to the
  // rounding of the round trip through a unit vector.
  const auto h = astro::equatorial_to_horizontal(370.0, 20.0, 45, 5, kJ2000Ms);
  EXPECT_NEAR(out[0].az, h.az, 1e-9);
  EXPECT_NEAR(out[0].el, h.el, 1e-9);
}

TEST(Annotate, MeridianAtJ2000) {
  // ra = 280.46061837 + lon has hour angle 0 at J2000.0: due south for a northern observer.
  const double lon = 12.0;
  auto w = wcs();
  w.crval = {280.46061837 + lon, 10.0};
  const auto out = solve::annotate_points_wcs(w, {{100, 80, kJ2000Ms}}, 45, lon);
  EXPECT_NEAR(out[0].az, 180.0, 1e-6);
  EXPECT_NEAR(out[0].el, 55.0, 1e-6);
}

TEST(Annotate, FisheyeCentreIsTheOpticalAxis) {
  // Optical axis (third column) towards ra 90, dec 0.
  const solve::FisheyeLite fe{{{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}, 300, 320, 240, 1};
  const auto out = solve::annotate_points_fisheye(fe, {{320, 240, kJ2000Ms}, {320 + 300 * 0.5, 240, kJ2000Ms}}, -30, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].ra, 90.0, 1e-9);
  EXPECT_NEAR(out[0].dec, 0.0, 1e-9);
  EXPECT_NEAR(out[1].ra, 90.0 - 0.5 / 0.017453292519943295, 1e-9);  // camera x is sky x here
}

}  // namespace

}  // namespace annotate_test
