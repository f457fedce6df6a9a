// Sky authenticity of a video anchored on the stars: was the field above the horizon at the
// claimed place and instant, did it drift as the sky turns between the two anchors, and which
// bright bodies should (or must not) be in the frame. Degrees; times in Unix milliseconds.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "solve/sky.hpp"

namespace solve {

namespace {

using astro::kDeg;
// The sky's rotation, degrees per second: 360 degrees per sidereal day of 86164.0905 s.
constexpr double kSiderealDegPerS = 0.004178074623790057;

bool in_frame(const std::optional<PixelXY>& p, double w, double h) {
  return p && p->x >= 0 && p->x < w && p->y >= 0 && p->y < h;  // NaN is never in the frame
}

HorizonCheck horizon_test(const WcsLite& a, double lat, double lon, double t) {
  const auto c = astro::j2000_to_mean_of_date(a.crval[0], a.crval[1], t);
  const auto hz = astro::equatorial_to_horizontal(c.ra, c.dec, lat, lon, t);
  HorizonCheck o;
  o.el_deg = hz.el;
  o.az_deg = hz.az;
  if (hz.el < -1.0) {
    o.verdict = "contredit";
    o.outcome = HorizonOutcome::below;
  } else {
    o.verdict = "compatible";
    o.outcome = HorizonOutcome::above;
  }
  return o;
}

DriftCheck drift_test(const WcsLite& a, const WcsLite& b, double dt) {
  // The same pixel under both: a's tangent pixel, which b may have placed elsewhere.
  const RaDec bp = b.crpix == a.crpix ? RaDec{b.crval[0], b.crval[1]} : wcs_pixel_to_radec(b, a.crpix[0], a.crpix[1]);
  double dra = bp.ra - a.crval[0];
  if (dra > 180) dra -= 360;
  if (dra < -180) dra += 360;
  const double c = std::fmax(std::cos(a.crval[1] * kDeg), 1e-6);  // a NaN cosine counts as 1e-6
  const double ddec = bp.dec - a.crval[1];
  const double measured = std::sqrt((dra * c) * (dra * c) + ddec * ddec);
  const double predicted = kSiderealDegPerS * dt * c;
  DriftCheck o;
  o.predicted_deg = predicted;
  o.measured_deg = measured;
  auto set = [&](const char* verdict, DriftOutcome outcome) {
    o.verdict = verdict;
    o.outcome = outcome;
  };
  if (dt <= 0 || predicted < 0.05) {
    set("intestable", DriftOutcome::too_short);
  } else if (measured > 3 * predicted) {
    set("intestable", DriftOutcome::camera_moving);
  } else if (measured < predicted / 3) {
    set("contredit", DriftOutcome::frozen);
  } else {
    // 0 is a drift towards increasing right ascension, as a camera fixed to the ground sees it.
    const double angle = std::atan2(ddec, dra * c) / kDeg;
    const double ratio = measured / predicted;
    if (std::fabs(angle) < 40 && ratio >= 0.5 && ratio <= 2)
      set("compatible", DriftOutcome::conforming);
    else
      set("intestable", DriftOutcome::atypical);
    o.angle_deg = angle;
  }
  return o;
}

RaDec on_plate(const astro::EquatorialDeg& p) { return RaDec{p.ra, p.dec}; }

// The Moon where the plate sees it: the series gives it from the Earth's centre on the equinox of
// the date; from the station it stands up to about 1 degree lower (parallax, on the spherical
// Earth), and the plate is J2000. Without a usable station the geocentric Moon is kept.
RaDec moon_on_plate(double tc, double lat, double lon, double t) {
  const RaDec geo = moon_radec(tc);
  if (!std::isfinite(lat) || !std::isfinite(lon)) return on_plate(astro::mean_of_date_to_j2000(geo.ra, geo.dec, t));
  using astro::kEarthRadiusKm;
  const double dist = moon_distance_km(tc);
  const double ra = geo.ra * kDeg, dec = geo.dec * kDeg;
  const double lst = (astro::gmst_deg(t) + lon) * kDeg, phi = lat * kDeg;
  const double x = dist * std::cos(dec) * std::cos(ra) - kEarthRadiusKm * std::cos(phi) * std::cos(lst);
  const double y = dist * std::cos(dec) * std::sin(ra) - kEarthRadiusKm * std::cos(phi) * std::sin(lst);
  const double z = dist * std::sin(dec) - kEarthRadiusKm * std::sin(phi);
  const double topo_ra = std::atan2(y, x) / kDeg, topo_dec = std::atan2(z, std::hypot(x, y)) / kDeg;
  return on_plate(astro::mean_of_date_to_j2000(topo_ra, topo_dec, t));
}

BrightBodiesCheck bright_bodies_test(const WcsLite& a, double w, double h, double lat, double lon, double t) {
  const double d = astro::days_since_j2000(t), tc = astro::julian_centuries(t);
  const RaDec sun = sun_radec(d);  // equinox of the date, as the sidereal angle
  const double sun_el = astro::equatorial_to_horizontal(sun.ra, sun.dec, lat, lon, t).el;
  const RaDec sun_plate = on_plate(astro::mean_of_date_to_j2000(sun.ra, sun.dec, t));

  std::vector<ExpectedBody> expected;
  const RaDec moon = moon_on_plate(tc, lat, lon, t);
  if (auto p = wcs_radec_to_pixel(a, moon.ra, moon.dec); in_frame(p, w, h))
    expected.push_back(ExpectedBody{"la Lune", p->x, p->y, -12.0});
  const auto earth = astro::planet_position_kepler(astro::EARTH_MOON_BARYCENTRE, tc);
  for (const auto& pl : planet_radec(tc, earth)) {
    if (!(pl.mag < 1.5)) continue;
    if (auto p = wcs_radec_to_pixel(a, pl.ra_deg, pl.dec_deg); in_frame(p, w, h))
      expected.push_back(ExpectedBody{pl.name, p->x, p->y, pl.mag});
  }

  BrightBodiesCheck o;
  o.sun_el_deg = sun_el;
  if (in_frame(wcs_radec_to_pixel(a, sun_plate.ra, sun_plate.dec), w, h)) {
    o.verdict = "contredit";
    o.outcome = BodiesOutcome::sun_in_field;
  } else if (sun_el > 5) {
    o.verdict = "contredit";
    o.outcome = BodiesOutcome::daylight;
  } else {
    const bool none = expected.empty();
    o.verdict = none ? "compatible" : "a_confirmer";
    o.outcome = none ? BodiesOutcome::none_expected : BodiesOutcome::bodies_expected;
    o.expected_in_frame = std::move(expected);
  }
  return o;
}

}  // namespace

SkyVerification sky_verify_check(const WcsLite& a, const WcsLite& b, double dt_s, double w, double h, double lat,
                                 double lon, double t_claimed_ms) {
  return SkyVerification{horizon_test(a, lat, lon, t_claimed_ms), drift_test(a, b, dt_s),
                         bright_bodies_test(a, w, h, lat, lon, t_claimed_ms)};
}

}  // namespace solve
