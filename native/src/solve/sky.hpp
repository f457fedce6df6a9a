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

// ---- bright bodies (geocentric, no light time; the Sun and Moon on the equinox of the date,
// the planets on the J2000 equator) ----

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
// The Moon's distance from the Earth's centre, km, from the series' horizontal parallax.
double moon_distance_km(double t_centuries);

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

// ---- sky authenticity ----

// Confronts two anchors A and B of one video (dt seconds apart, dt >= 0; callers pass A again
// when there is one) with the sky of the claimed place (lat, lon) and instant t_claimed_ms, for
// a w x h frame: horizon, sidereal drift and bright-body tests, schema
// "halvorn-corvada/sky-authenticity@1". One verdict word per test, no overall verdict.
json sky_verify_check(const WcsLite& a, const WcsLite& b, double dt_s, double w, double h, double lat, double lon,
                      double t_claimed_ms);

// ---- position fix from zenith photos ----

// {lat, lon} objects, lon in (-180, 180], in the order given.
json per_photo_positions(const std::vector<std::array<double, 2>>& lat_lon);
// The observer's latitude and longitude from the zenith of solved photos, with the spread
// between photos; {"ok": false, "reason": ...} for an empty list.
json celestial_fix_solve(const std::vector<ZenithField>& fields);

// ---- video-track anchoring ----

// A track point: t in milliseconds on the video's clock, pixel x, y in the solutions' frame.
struct TrackPoint {
  double t = 0, x = 0, y = 0;
};

// Sky positions of a track through solution A (at t_a_ms), blended in time with solution B (at
// t_b_ms) when given; azimuth and elevation only when lat, lon and t0_unix_ms are all given.
json anchor_video_track_fit(const WcsLite& a, double t_a_ms, const std::optional<WcsLite>& b, double t_b_ms,
                            const std::vector<TrackPoint>& points, std::optional<double> lat,
                            std::optional<double> lon, std::optional<double> t0_unix_ms);

}  // namespace solve
