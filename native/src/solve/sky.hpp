// Uses of a solved field: bright-body positions, sky annotation of dated pixels, the sky
// authenticity check, the position fix from zenith photos and the anchoring of video tracks.
// Degrees and Unix milliseconds throughout; azimuth from north through east.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "solve/records.hpp"

namespace solve {

// ---- bright bodies (geocentric, no light time, no parallax) ----

struct PlanetRaDec {
  std::string name;
  double ra_deg = 0;
  double dec_deg = 0;
  double mag = 0;
};

// One entry per astro::PLANETS row, in table order; `earth` is the heliocentric position of
// astro::EARTH_MOON_BARYCENTRE at the same T (Julian centuries since J2000.0).
std::vector<PlanetRaDec> planet_radec(double t_centuries, const std::array<double, 3>& earth);
// The Sun at D days since J2000.0.
RaDec sun_radec(double d_days);
// The Moon at T Julian centuries since J2000.0.
RaDec moon_radec(double t_centuries);

// ---- sky annotation ----

// A dated pixel: x, y in the solved frame and t in Unix milliseconds.
struct AnnotationPoint {
  double x = 0, y = 0, t = 0;
};

struct AnnotatedPoint {
  double x = 0, y = 0;    // as received
  double ra = 0, dec = 0;  // sky position
  double az = 0, el = 0;   // local direction at the observer and moment
};

std::vector<AnnotatedPoint> annotate_points_wcs(const WcsLite& wcs, const std::vector<AnnotationPoint>& points,
                                                double lat, double lon);
std::vector<AnnotatedPoint> annotate_points_fisheye(const FisheyeLite& fe, const std::vector<AnnotationPoint>& points,
                                                    double lat, double lon);

}  // namespace solve
