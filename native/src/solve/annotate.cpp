// Sky annotation: the sky position of dated pixels through a plate solution, and their
// azimuth and elevation for an observer at that moment. Nothing is filtered.
#include "astro/astro.hpp"
#include "solve/sky.hpp"

namespace solve {

namespace {
template <class Map>
std::vector<AnnotatedPoint> annotate(const std::vector<AnnotationPoint>& points, double lat, double lon, Map map) {
  std::vector<AnnotatedPoint> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    const RaDec s = map(p.x, p.y);
    // The plate is J2000; the sidereal angle counts from the equinox of the date.
    const auto m = astro::j2000_to_mean_of_date(s.ra, s.dec, p.t);
    const astro::AzEl h = astro::equatorial_to_horizontal(m.ra, m.dec, lat, lon, p.t);
    out[i] = AnnotatedPoint{p.x, p.y, s.ra, s.dec, h.az, h.el};
  }
  return out;
}
}  // namespace

std::vector<AnnotatedPoint> annotate_points_wcs(const WcsLite& wcs, const std::vector<AnnotationPoint>& points,
                                                double lat, double lon) {
  return annotate(points, lat, lon, [&](double x, double y) { return wcs_pixel_to_radec(wcs, x, y); });
}

std::vector<AnnotatedPoint> annotate_points_fisheye(const FisheyeLite& fe, const std::vector<AnnotationPoint>& points,
                                                    double lat, double lon) {
  return annotate(points, lat, lon, [&](double x, double y) { return fisheye_pixel_to_radec(fe, x, y); });
}

}  // namespace solve
