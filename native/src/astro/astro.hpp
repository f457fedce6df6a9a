// Astronomy core: time and sky coordinates, planet elements, and the degree, the radian and the
// Earth's radius every module uses. Angles in degrees, times in Unix milliseconds (UTC, no leap
// seconds, no delta-T); every operation is a pure function. It may use the platform only; the
// star catalogue is built into it.
#pragma once
#include <array>
#include <cstdint>

namespace astro {

// Day of the UTC year, 1..366, proleptic Gregorian calendar.
std::uint32_t unix_ms_to_year_day(double unix_ms);

// Julian date of a Unix instant.
double julian_date(double unix_ms);
// D: days since J2000.0 (JD - 2451545.0), for the Sun, Moon and planets.
double days_since_j2000(double unix_ms);
// T: Julian centuries since J2000.0 (D / 36525).
double julian_centuries(double unix_ms);

// Mean sidereal angle at Greenwich, degrees in [0, 360):
// 280.46061837 + 360.98564736629 x (days since 2000-01-01 12:00 UTC).
double gmst_deg(double unix_ms);

// Earth-fixed position of a TEME position (same unit): a rotation by minus the mean sidereal
// angle gmst_deg(unix_ms) about the polar axis, nothing else (no polar motion, no equation of
// the equinoxes).
std::array<double, 3> teme_to_earth_fixed(const std::array<double, 3>& r, double unix_ms);

// The degree and the radian as doubles (pi / 180 and 180 / pi, the same bits as
// 0.017453292519943295 and 57.29577951308232): the one definition the modules use.
inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kDeg = kPi / 180.0;
inline constexpr double kRad = 180.0 / kPi;

// The Earth of every local geometry here: a sphere of 6371 km (no ellipsoid, no geoid).
inline constexpr double kEarthRadiusKm = 6371.0;
inline constexpr double kEarthRadiusM = 6371000.0;

// The point of latitude and longitude (degrees) on a sphere of `radius` about the Earth's
// centre, Earth-fixed Cartesian in the unit of the radius: r (cos φ cos λ, cos φ sin λ, sin φ).
std::array<double, 3> sphere_point(double radius, double lat_deg, double lon_deg);

// The local east, north and up unit vectors of a place, Earth-fixed.
struct EnuAxes {
  std::array<double, 3> east, north, up;
};
EnuAxes enu_axes(double lat_deg, double lon_deg);

// East, north and up components of an Earth-fixed offset seen at the place of `ax`. The east
// axis has no polar component, so its component takes two terms. Inline: the pass scan calls
// it for every sample.
inline std::array<double, 3> to_enu(const EnuAxes& ax, const std::array<double, 3>& d) {
  return {ax.east[0] * d[0] + ax.east[1] * d[1],
          ax.north[0] * d[0] + ax.north[1] * d[1] + ax.north[2] * d[2],
          ax.up[0] * d[0] + ax.up[1] * d[1] + ax.up[2] * d[2]};
}

struct AzEl {
  double az = 0;  // degrees in [0, 360), from north through east
  double el = 0;  // degrees
};

// Horizontal position of (ra, dec) for an observer at (lat, lon east) at unix_ms; hour angle
// = gmst + lon - ra. No refraction.
AzEl equatorial_to_horizontal(double ra_deg, double dec_deg, double lat_deg, double lon_deg, double unix_ms);

// Right ascension in [0, 360) and declination, degrees.
struct EquatorialDeg {
  double ra = 0;
  double dec = 0;
};

// Rotation taking J2000 (ICRS) unit vectors to the mean equator and equinox of the date (IAU
// 2006 precession; no nutation), v_date = P v_j2000. Plate solutions and the catalogue are
// J2000; the mean sidereal angle counts from the equinox of the date, so a J2000 position goes
// through this before it meets gmst_deg, and a position of date (the Sun and Moon series)
// through its transpose before it meets a plate solution.
std::array<std::array<double, 3>, 3> precession_j2000_to_date(double unix_ms);
EquatorialDeg j2000_to_mean_of_date(double ra_deg, double dec_deg, double unix_ms);
EquatorialDeg mean_of_date_to_j2000(double ra_deg, double dec_deg, double unix_ms);

struct AzElRange {
  double az = 0;        // degrees in [0, 360)
  double el = 0;        // degrees; NaN when both points coincide
  double range_km = 0;  // straight chord
};

// Azimuth in [0, 360) and elevation (degrees) of a local offset (east, north, up; metres) of
// length `range_m`, with that length in km: radians divided by the degree, the elevation NaN
// for a zero length.
AzElRange enu_az_el(const std::array<double, 3>& enu_m, double range_m);
// The same as the satellite passes compute it: radians multiplied by 57.29577951308232 (which
// can differ from the division in the last bit) and the length taken as at least 1 m in the
// elevation, so that it stays finite. Both stay so that the pass and identification replies
// and the topocentric direction each keep their numbers.
AzElRange enu_az_el_by_rad(const std::array<double, 3>& enu_m, double range_m);

// Direction and range of a target seen from an observer, both given by latitude, longitude
// (degrees) and altitude (metres) on a spherical Earth of radius 6371000 m.
AzElRange topocentric_az_el_range(double obs_lat_deg, double obs_lon_deg, double obs_alt_m, double tgt_lat_deg,
                                  double tgt_lon_deg, double tgt_alt_m);

// Mean orbital elements on the ecliptic and equinox of J2000.0, each with its rate per Julian
// century: AU, degrees.
struct KeplerElements {
  double a0, e0, i0, l0, varpi0, node0;
  double a_dot, e_dot, i_dot, l_dot, varpi_dot, node_dot;
};

struct PlanetElements {
  const char* name;  // French, shown to the user
  KeplerElements elements;
  double mag;  // typical apparent magnitude
};

// Approximate Keplerian elements, valid 1800-2050, without correction terms.
inline constexpr PlanetElements PLANETS[5] = {
    {"Mercure",
     {0.38709927, 0.20563593, 7.00497902, 252.25032350, 77.45779628, 48.33076593, 0.00000037, 0.00001906,
      -0.00594749, 149472.67411175, 0.16047689, -0.12534081},
     -0.2},
    {"Vénus",
     {0.72333566, 0.00677672, 3.39467605, 181.97909950, 131.60246718, 76.67984255, 0.00000390, -0.00004107,
      -0.00078890, 58517.81538729, 0.00268329, -0.27769418},
     -4.3},
    {"Mars",
     {1.52371034, 0.09339410, 1.84969142, -4.55343205, -23.94362959, 49.55953891, 0.00001847, 0.00007882,
      -0.00813131, 19140.30268499, 0.44441088, -0.29257343},
     0.6},
    {"Jupiter",
     {5.20288700, 0.04838624, 1.30439695, 34.39644051, 14.72847983, 100.47390909, -0.00011607, -0.00013253,
      -0.00183714, 3034.74612775, 0.21252668, 0.20469106},
     -2.2},
    {"Saturne",
     {9.53667594, 0.05386179, 2.48599187, 49.95424423, 92.59887831, 113.66242448, -0.00125060, -0.00050991,
      0.00193609, 1222.49362201, -0.41897216, -0.28867794},
     0.8},
};

// The Earth-Moon barycentre, standing for the Earth.
inline constexpr KeplerElements EARTH_MOON_BARYCENTRE = {
    1.00000261, 0.01671123, -0.00001531, 100.46457166, 102.93768193, 0.0,
    0.00000562, -0.00004392, -0.01294668, 35999.37244981, 0.32327364, 0.0};

// Heliocentric position on the J2000.0 ecliptic, AU, at T Julian centuries since J2000.0.
std::array<double, 3> planet_position_kepler(const KeplerElements& k, double t_centuries);

}  // namespace astro
