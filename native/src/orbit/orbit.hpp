// Trajectories of one sighting: a circular-orbit fit to a dated sky track seen from one
// station, the triangulation of one object seen from two stations, and the dark flight of a
// meteoroid from the end of its luminous path to the ground. Plain double-precision functions
// on a spherical Earth of radius 6371 km; angles in degrees at the interface, times in Unix
// milliseconds. Each body answers a record and never fails: a track or a terminal point that
// cannot be used gives a record that says so, with a French reason.
// It may use astro (sky geometry) and the platform.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbit {

using Vec3 = std::array<double, 3>;

// A dated sky position: right ascension and declination (degrees), Unix milliseconds.
struct SkyPoint {
  double ra = 0, dec = 0, t_ms = 0;
};

// A dated sighting direction: azimuth from north through east, elevation (degrees), Unix ms.
struct Bearing {
  double az = 0, el = 0, t_ms = 0;
};

// One point of a wind profile: altitude (m), direction the wind blows from (degrees from north
// through east), speed (m/s).
struct WindPoint {
  double alt_m = 0, from_deg = 0, speed_m_s = 0;
};


// ---- circular-orbit fit ----

// The outcome of testing one assumed altitude. When `ok` is false no other field is meaningful.
struct AltitudeHypothesis {
  bool ok = false;
  double cost = 0;
  double omega = 0;         // measured in-plane angular rate |ω|, rad/s
  double omega_kepler = 0;  // Kepler rate of the assumed radius, rad/s
  double plane_rms_deg = 0;
  double theta_rms_deg = 0;
  Vec3 normal{};  // unit normal of the fitted orbit plane, equatorial frame
};

// Per-sample values shared by every altitude tested: the station turned by the sidereal angle
// of each sample (km), the unit sight directions, and seconds since the first sample.
// Stored as separate coordinate lists so that the per-sample loops vectorise.
struct TrackGeometry {
  std::vector<double> ox, oy, oz;  // observer, km
  std::vector<double> dx, dy, dz;  // unit sight direction
  std::vector<double> tau_s;
  std::vector<double> obs_dot_sight;  // O · d, km
  double tau_mean = 0;
};

TrackGeometry track_geometry(const std::vector<SkyPoint>& track, double lat_deg, double lon_deg);
AltitudeHypothesis evaluate_altitude(const TrackGeometry& g, double h_km);

// The coarse search (150..2000 km by 5 km, ties to the lower altitude) and the ternary
// refinement, over any altitude test; `found` false when no coarse altitude could be tested or
// the refined one fails.
struct AltitudeSearch {
  bool found = false;
  double coarse_h_km = 0;
  double h_km = 0;
  AltitudeHypothesis last;
};
AltitudeSearch search_altitude(const std::function<AltitudeHypothesis(double)>& test);

// What a fit found. Unusable: the track cannot constrain an orbit (`reason` says why), nothing
// else is meaningful. Rejected: the refined altitude fails the acceptance bounds; its altitude
// and three quality numbers are given. Fitted: every field but `reason`.
struct OrbitFit {
  enum class Outcome { Unusable, Rejected, Fitted };
  Outcome outcome = Outcome::Unusable;
  std::string reason;
  double h_km = 0;
  double kepler_mismatch = 0;  // |ω - ω_Kepler| / ω_Kepler
  double plane_rms_deg = 0, theta_rms_deg = 0;
  double period_min = 0, speed_km_s = 0;
  double inclination_deg = 0;  // of the plane's tilt only: a retrograde 97° orbit reads 83°
  double arc_s = 0;
  std::size_t n_points = 0;
  bool solid = false;  // the quality: solid, else uncertain
};

// The outcome for a refined altitude: accepted (with its quality) or rejected with its numbers.
OrbitFit assess_fit(const AltitudeHypothesis& last, double h_km, double arc_s, std::size_t n_points);

OrbitFit orbit_fit(const std::vector<SkyPoint>& track, double lat_deg, double lon_deg);

// ---- two-station triangulation ----

// The bearing of a time-ordered track at time t (ends included), or none outside it.
std::optional<Bearing> interpolate_bearing(const std::vector<Bearing>& track, double t_ms);

// Station position (km, Earth-fixed) and the unit direction of a bearing seen from it.
Vec3 station_position(double lat_deg, double lon_deg);
Vec3 bearing_direction(double lat_deg, double lon_deg, double az_deg, double el_deg);

// Closest approach of the sight lines A + s·dA and B + u·dB looked along forwards: the midpoint
// and the miss distance (km), or none when they are nearly parallel or meet behind a station.
struct LineMeeting {
  Vec3 midpoint{};
  double miss_km = 0;
};
std::optional<LineMeeting> meet_sight_lines(const Vec3& a, const Vec3& da, const Vec3& b, const Vec3& db);

// The altitudes of the four compass-shifted pairs (±sigma on each azimuth) at one instant, as
// [lowest, highest]; both NaN (written as null) when no pair meets.
std::array<double, 2> altitude_range_km(double lat_a, double lon_a, const Bearing& at_a, double lat_b, double lon_b,
                                        const Bearing& at_b, double sigma_deg);

// Whether the two lines plausibly saw one object: median miss under the compass band at the
// median distance (never under 0.3 km).
bool same_object_likely(double miss_km, double distance_km, double sigma_deg);

// What a triangulation found. Refused: the stations, the tracks or their overlap cannot give an
// answer (`reason` says why). SameDirections: the sight lines are too close to parallel for the
// compass error; the baseline, the parallax and that error are given. Triangulated: every
// field but `reason`.
struct Triangulation {
  enum class Outcome { Refused, SameDirections, Triangulated };
  Outcome outcome = Outcome::Refused;
  std::string reason;
  double baseline_km = 0;
  double parallax_deg = 0;  // median angle between the two sight lines
  double sigma_deg = 0;     // the compass error assumed on each station
  // The last solution: latitude, longitude (degrees), altitude (km) and the fitted velocity
  // along east, north and up there (m/s).
  struct Terminal {
    double lat = 0, lon = 0, alt_km = 0;
    Vec3 v_enu_m_s{};
  } terminal;
  std::size_t n_points = 0;
  double distance_km = 0, altitude_km = 0;    // medians, from station A and above the ground
  // Medians over the solutions of the lowest and highest compass-shifted altitude at each
  // (the unshifted one included): the range holds altitude_km.
  std::array<double, 2> altitude_range_km{};
  double speed_km_h = 0;
  double miss_distance_km = 0;  // median
  bool same_object_likely = false;
  bool solid = false;  // the quality: solid, else uncertain
};

Triangulation triangulate_tracks(const std::vector<Bearing>& track_a, double lat_a, double lon_a,
                                 const std::vector<Bearing>& track_b, double lat_b, double lon_b, double sigma_deg);

// ---- dark flight ----

// The end of one body's fall: displacement East and North from the start (m), altitude (m),
// elapsed time (s). The fall stops at the first step that reaches the ground, or at 3600 s.
struct FallEnd {
  double east_m = 0, north_m = 0, z_m = 0, t_s = 0;
};
FallEnd integrate_fall(double mass_kg, double alt_km, const Vec3& v_enu_m_s, const std::vector<WindPoint>& winds);

// Where one body lands: latitude and longitude (degrees, not wrapped), distance from the start
// along the ground (km) and the time of its fall (s).
struct Impact {
  double mass_kg = 0, lat = 0, lon = 0, downrange_km = 0, fall_s = 0;
};

// The landing points of the four masses, or `computed` false with the French reason when the
// terminal point is outside the model's domain.
struct StrewnField {
  bool computed = false;
  std::string reason;
  std::vector<Impact> impacts;
  std::size_t wind_profile_points = 0;
};

StrewnField dark_flight(double lat_deg, double lon_deg, double alt_km, const Vec3& v_enu_m_s,
                        const std::vector<WindPoint>& winds);

}  // namespace orbit
