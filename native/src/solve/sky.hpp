// Uses of a solved field: bright-body positions, sky annotation of dated pixels, the sky
// authenticity check, the position fix from zenith photos and the anchoring of video tracks.
// Degrees and Unix milliseconds throughout; azimuth from north through east. The authenticity
// tests return their outcomes as values: lib writes the sentences that explain them.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "astro/astro.hpp"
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

// Each test gives one verdict word ("compatible", "contredit", "intestable" or "a_confirmer")
// and its outcome, the case that decided it (lib writes the sentence that explains it).

// Was the field above the horizon: its centre's direction at the claimed place and instant.
enum class HorizonOutcome { below, above };
struct HorizonCheck {
  double el_deg = 0, az_deg = 0;
  std::string verdict;
  HorizonOutcome outcome = HorizonOutcome::above;
};

// Did the field drift as the sky turns between the anchors: the drift the sky gives and the one
// measured, both degrees on the sky; the drift's direction when the amplitude was judged
// (0 towards increasing right ascension). The outcome: too short an interval, a camera that
// moves, a frozen sky, a conforming drift, or a drift in range of atypical direction or amplitude.
enum class DriftOutcome { too_short, camera_moving, frozen, conforming, atypical };
struct DriftCheck {
  double predicted_deg = 0, measured_deg = 0;
  std::optional<double> angle_deg;
  std::string verdict;
  DriftOutcome outcome = DriftOutcome::too_short;
};

// A bright body the frame should show, at its pixel.
struct ExpectedBody {
  std::string name;
  double x = 0, y = 0;
  double mag = 0;
};

// Which bright bodies should (or must not) be in the frame: the Sun's elevation, and the bodies
// expected when neither the Sun in the frame nor daylight already contradicts the claim.
enum class BodiesOutcome { sun_in_field, daylight, none_expected, bodies_expected };
struct BrightBodiesCheck {
  double sun_el_deg = 0;
  std::string verdict;
  BodiesOutcome outcome = BodiesOutcome::none_expected;
  std::optional<std::vector<ExpectedBody>> expected_in_frame;
};

struct SkyVerification {
  HorizonCheck horizon;
  DriftCheck sidereal_drift;
  BrightBodiesCheck bright_bodies;
};

// Confronts two anchors A and B of one video (dt seconds apart, dt >= 0; callers pass A again
// when there is one) with the sky of the claimed place (lat, lon) and instant t_claimed_ms, for
// a w x h frame: horizon, sidereal drift and bright-body tests. One verdict word per test, no
// overall verdict.
SkyVerification sky_verify_check(const WcsLite& a, const WcsLite& b, double dt_s, double w, double h, double lat,
                                 double lon, double t_claimed_ms);

// ---- position fix from zenith photos ----

struct PhotoPosition {
  double lat = 0, lon = 0;  // lon in (-180, 180]
};

struct CelestialFix {
  double lat = 0, lon = 0;  // lon in (-180, 180]
  std::size_t n_photos = 0;
  double dispersion_km = 0;  // RMS angle of the photos' positions to the fix, 111.2 km per degree
  double sigma_km = 0;       // the dispersion, never less than 5 km
  std::vector<PhotoPosition> per_photo;  // in the order given
};

// The observer's latitude and longitude from the zenith of solved photos, with the spread
// between photos; none for an empty list.
std::optional<CelestialFix> celestial_fix_solve(const std::vector<ZenithField>& fields);

// ---- video-track anchoring ----

// A track point: t in milliseconds on the video's clock, pixel x, y in the solutions' frame.
struct TrackPoint {
  double t = 0, x = 0, y = 0;
};

// A track point on the sky: J2000 degrees, and its direction at the observer when known.
struct SkyTrackPoint {
  double t_ms = 0;
  double ra = 0, dec = 0;
  std::optional<astro::AzEl> azel;
};

struct TrackAnchor {
  std::vector<SkyTrackPoint> points_sky;  // one per track point, in order
  double path_deg = 0;                    // the track's length on the sky
  double deg_per_s_measured = 0;          // path over the duration
  double duration_s = 0;                  // last minus first point, at least 1 ms
  double camera_drift_deg = 0;            // between the two solutions' centres, 0 with one
  bool two_solutions = false;             // B was given
};

// Sky positions of a track through solution A (at t_a_ms), blended in time with solution B (at
// t_b_ms) when given; azimuth and elevation only when lat, lon and t0_unix_ms are all given.
TrackAnchor anchor_video_track_fit(const WcsLite& a, double t_a_ms, const std::optional<WcsLite>& b, double t_b_ms,
                                   const std::vector<TrackPoint>& points, std::optional<double> lat,
                                   std::optional<double> lon, std::optional<double> t0_unix_ms);

}  // namespace solve
