// Local pass prediction and identification of a sighting: SGP4 positions turned into azimuth,
// elevation and range for an observer on a spherical Earth.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "astro/astro.hpp"
#include "platform/numbers.hpp"
#include "tle/tle.hpp"

namespace tle {
namespace {

// Whole seconds of a time, as the propagation takes it: NaN gives 0, saturating at the limits.
std::int64_t whole_seconds(double t_ms) { return hc::saturate_cast<std::int64_t>(std::floor(t_ms / 1000)); }

// Whole second s split into its day and minutes; none outside the calendar.
std::optional<sgp4::DayMinutes> second_time(std::int64_t s) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (s > kLimit || s < -kLimit) return std::nullopt;
  return sgp4::day_minutes(s * 1000);
}

// Minutes from the set's epoch to whole second s; none outside the calendar.
std::optional<double> minutes_at(const SatelliteRecord& sat, std::int64_t s) {
  const auto t = second_time(s);
  if (!t) return std::nullopt;
  return sgp4::minutes_since_epoch(sat.constants.epoch, *t);
}

// The observer stands on the Earth's sphere at altitude 0 (no ellipsoid, no height input).
struct Observer {
  std::array<double, 3> position;  // Earth-fixed, m
  astro::EnuAxes axes;
};

Observer observer(double lat_deg, double lon_deg) {
  return {astro::sphere_point(astro::kEarthRadiusM, lat_deg, lon_deg), astro::enu_axes(lat_deg, lon_deg)};
}

// The Earth's rotation at t: cos and sin of the sidereal angle, as astro::teme_to_earth_fixed
// applies it (read back from the rotation of the unit vector, so the same bits).
struct Rotation {
  double c, s;
};
Rotation rotation_at(double t_ms) {
  const auto e = astro::teme_to_earth_fixed({1.0, 0.0, 0.0}, t_ms);
  return {e[0], -e[1]};
}

// Topocentric east, north, up (m) and range (m).
struct Enu {
  double e, n, u, rho;
};

Enu enu(const Observer& o, const std::array<double, 3>& r_km, Rotation w) {
  // Earth-fixed by the sidereal angle alone (no polar motion, no nutation).
  const double x = (w.c * r_km[0] + w.s * r_km[1]) * 1000;
  const double y = (-w.s * r_km[0] + w.c * r_km[1]) * 1000;
  const double z = r_km[2] * 1000;
  const double dx = x - o.position[0], dy = y - o.position[1], dz = z - o.position[2];
  const auto v = astro::to_enu(o.axes, {dx, dy, dz});
  return {v[0], v[1], v[2], std::sqrt(dx * dx + dy * dy + dz * dz)};
}

LookAngles angles_of(const Enu& v) {
  const astro::AzElRange a = astro::enu_az_el_by_rad({v.e, v.n, v.u}, v.rho);
  return LookAngles{a.az, a.el, a.range_km};
}

using astro::kDeg;
constexpr double kEarthRotationRadS = 7.292115146706979e-5;

// How the satellite moves across the observer's line of sight (km/s): its TEME velocity turned
// Earth-fixed, less the Earth's rotation, split along increasing azimuth and elevation at the
// satellite's place; none at the observer's own place.
struct CrossMotion {
  double m_az, m_el, rho_km;
};
std::optional<CrossMotion> cross_motion(const Observer& o, const std::array<double, 3>& r_km,
                                        const std::array<double, 3>& v_km_s, Rotation w, const Enu& at,
                                        const LookAngles& seen) {
  const double x = w.c * r_km[0] + w.s * r_km[1];
  const double y = -w.s * r_km[0] + w.c * r_km[1];
  const std::array<double, 3> v{w.c * v_km_s[0] + w.s * v_km_s[1] + kEarthRotationRadS * y,
                                -w.s * v_km_s[0] + w.c * v_km_s[1] - kEarthRotationRadS * x, v_km_s[2]};
  const auto ve = astro::to_enu(o.axes, v);
  const double rho_km = at.rho / 1000;
  if (!(rho_km > 0)) return std::nullopt;
  const double ua = seen.azimuth_deg * kDeg, ue = seen.elevation_deg * kDeg;
  const double m_az = ve[0] * std::cos(ua) - ve[1] * std::sin(ua);
  const double m_el = -ve[0] * std::sin(ue) * std::sin(ua) - ve[1] * std::sin(ue) * std::cos(ua) + ve[2] * std::cos(ue);
  return CrossMotion{m_az, m_el, rho_km};
}

// The sky rate of that motion (degrees per second); 0 at the observer's own place.
double sky_rate(const std::optional<CrossMotion>& m) {
  return m ? std::hypot(m->m_az, m->m_el) / m->rho_km / kDeg : 0.0;
}

// The rate and its direction (0 toward increasing elevation, 90 toward increasing azimuth).
SkyMotion sky_motion(const Observer& o, const std::array<double, 3>& r_km, const std::array<double, 3>& v_km_s,
                     Rotation w, const Enu& at, const LookAngles& seen) {
  const auto m = cross_motion(o, r_km, v_km_s, w, at, seen);
  if (!m) return {0, std::numeric_limits<double>::quiet_NaN()};
  double dir = std::atan2(m->m_az, m->m_el) / kDeg;
  if (dir < 0) dir += 360;
  return {sky_rate(m), dir};
}

LookAngles geometry(const Observer& o, const std::array<double, 3>& r_km, double t_ms) {
  // The sidereal angle takes the exact milliseconds although the position is that of the whole
  // second: up to a second along track, kept so that every caller sees the same numbers.
  return angles_of(enu(o, r_km, rotation_at(t_ms)));
}

// A sample whose up/range ratio lies clearly below sin 10 degrees is below the pass threshold
// whatever the rounding of asin; only those near or above it need their angles.
constexpr double kSurelyBelow = 0.1736;  // sin(10 deg) = 0.173648...

// One sample of the pass window, the same for every satellite: the Earth's rotation at its
// exact time and its whole second split for the propagation (none outside the calendar).
struct WindowSample {
  Rotation rotation;
  std::optional<sgp4::DayMinutes> second;
};

// The passes of one satellite over the window, through the batch propagation of its samples.
// A failed sample is skipped; a set that the model sends out of its orbit at a sample
// (state_in_orbit), or that fails at every sample, gives none and is counted as dropped.
std::vector<Pass> satellite_passes(const SatelliteRecord& sat, const Observer& o, double now_ms,
                                   std::span<const WindowSample> window, bool& dropped) {
  const std::size_t count = window.size();
  thread_local std::vector<double> minutes;
  thread_local sgp4::States states;
  thread_local std::vector<std::optional<LookAngles>> samples;
  minutes.resize(count);
  bool any_timed = false;
  for (std::size_t k = 0; k < count; ++k) {
    const auto& t = window[k].second;
    any_timed = any_timed || t.has_value();
    minutes[k] = t ? sgp4::minutes_since_epoch(sat.constants.epoch, *t) : std::numeric_limits<double>::quiet_NaN();
  }
  sgp4::propagate_times(sat.constants, minutes, states);
  samples.assign(count, std::nullopt);
  bool answered = false;
  // The orbit's reach once for the satellite, not once per sample (state_in_orbit's bound).
  const double top = max_orbit_radius_km(sat);
  const double top2 = top * top;
  for (std::size_t k = 0; k < count; ++k) {
    if (!window[k].second || states.code[k] != sgp4::kOk) continue;
    // Below the decay altitude the sample is lost as the model's own decay code loses it; the
    // passes before it stay. Beyond the orbit's reach the whole set is void.
    const double r2 = states.x[k] * states.x[k] + states.y[k] * states.y[k] + states.z[k] * states.z[k];
    if (r2 < kDecayedRadiusKm * kDecayedRadiusKm) continue;
    if (!(r2 <= top2)) {  // NaN: out, as state_in_orbit has it
      dropped = true;
      return {};
    }
    answered = true;
    const Enu v = enu(o, {states.x[k], states.y[k], states.z[k]}, window[k].rotation);
    if (v.u < kSurelyBelow * v.rho) {
      samples[k] = LookAngles{0, -90, v.rho / 1000};  // below: only its being below counts
      continue;
    }
    samples[k] = angles_of(v);
  }
  dropped = !answered && any_timed;
  auto passes = scan_passes(samples, now_ms);
  // The sky rate only over the samples of the passes kept, each from its own state.
  for (Pass& p : passes) {
    const auto first = std::size_t(std::llround((p.start_ms - now_ms) / kPassStepMs));
    const auto last = std::size_t(std::llround((p.end_ms - now_ms) / kPassStepMs));
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (std::size_t k = first; k <= last && k < count; ++k) {
      if (!samples[k] || !(samples[k]->elevation_deg >= kPassMinElevationDeg)) continue;
      const std::array<double, 3> r{states.x[k], states.y[k], states.z[k]};
      const double rate = sky_rate(cross_motion(o, r, {states.vx[k], states.vy[k], states.vz[k]}, window[k].rotation,
                                                enu(o, r, window[k].rotation), *samples[k]));
      if (std::isnan(rate)) continue;
      lo = std::min(lo, rate);
      hi = std::max(hi, rate);
    }
    p.rate_max_deg_s = hi;
    p.rate_min_deg_s = std::isfinite(lo) ? lo : hi;
    p.set_age_d = set_age_days(sat, p.culmination_ms);
    p.old = judge_age(sat, p.culmination_ms) != SetAge::Fresh;
  }
  return passes;
}

}  // namespace

OrbitClass orbit_class(const SatelliteRecord& satellite) {
  return satellite.constants.deep ? OrbitClass::Deep : OrbitClass::Low;
}

const AgeBounds& age_bounds(OrbitClass c) { return c == OrbitClass::Deep ? kDeepOrbitAge : kLowOrbitAge; }

double set_age_days(const SatelliteRecord& satellite, double t_ms) {
  const double d = std::abs(t_ms - sgp4::epoch_unix_ms(satellite.constants.epoch)) / 86400000.0;
  return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

namespace {

// The median of the sets' ages at t, as age_summary takes it: the element of rank n/2 of
// |t - epoch| over the epochs in ascending order (the sets without a number for an epoch, none
// in a parsed catalogue, count as infinitely old), walked outwards from t.
double median_age_days(const std::vector<double>& epochs_ms, std::size_t n, double t_ms) {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  if (n == 0) return 0;
  const std::size_t rank = n / 2;
  if (rank >= epochs_ms.size() || std::isnan(t_ms)) return hc::round_to(kNever, 10);
  std::size_t below = std::size_t(std::upper_bound(epochs_ms.begin(), epochs_ms.end(), t_ms) - epochs_ms.begin());
  std::size_t above = below;
  double span = 0;
  for (std::size_t taken = 0; taken <= rank; ++taken) {
    const bool from_below =
        above == epochs_ms.size() || (below > 0 && t_ms - epochs_ms[below - 1] <= epochs_ms[above] - t_ms);
    span = from_below ? t_ms - epochs_ms[--below] : epochs_ms[above++] - t_ms;
  }
  const double d = std::abs(span) / 86400000.0;
  return hc::round_to(std::isnan(d) ? kNever : d, 10);
}

std::vector<double> sorted_epochs_ms(const TleCatalogue& catalogue) {
  std::vector<double> out;
  out.reserve(catalogue.satellites.size());
  for (const auto& sat : catalogue.satellites) {
    const double e = sgp4::epoch_unix_ms(sat.constants.epoch);
    if (!std::isnan(e)) out.push_back(e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SetAge judge_age(const SatelliteRecord& satellite, double t_ms) {
  return judge_age_days(age_bounds(orbit_class(satellite)), set_age_days(satellite, t_ms));
}

AgeSummary age_summary(const TleCatalogue& catalogue, double t_ms) {
  AgeSummary out;
  std::vector<double> ages;
  ages.reserve(catalogue.satellites.size());
  for (const auto& sat : catalogue.satellites) {
    ages.push_back(set_age_days(sat, t_ms));
    const SetAge a = judge_age(sat, t_ms);
    out.flagged += a == SetAge::Flagged;
    out.left_out += a == SetAge::LeftOut;
  }
  if (!ages.empty()) {
    std::nth_element(ages.begin(), ages.begin() + std::ptrdiff_t(ages.size() / 2), ages.end());
    out.median_days = hc::round_to(ages[ages.size() / 2], 10);
  }
  return out;
}

double max_orbit_radius_km(const SatelliteRecord& satellite) {
  // Semi-major axis from the mean motion (WGS-72 GM), apogee a (1 + e); a fifth more and 500 km
  // for the model's periodic terms and a slowly changing eccentricity.
  constexpr double kGm = 398600.8;
  const double n = satellite.elements.mean_motion * 2 * 3.14159265358979323846 / 86400.0;  // rad/s
  const double a = std::cbrt(kGm / (n * n));
  return a * (1 + std::max(0.0, satellite.elements.eccentricity)) * 1.2 + 500;
}

bool state_in_orbit(const SatelliteRecord& satellite, int code, double x_km, double y_km, double z_km) {
  if (code != sgp4::kOk) return false;
  const double r2 = x_km * x_km + y_km * y_km + z_km * z_km;
  const double top = max_orbit_radius_km(satellite);
  return r2 >= kDecayedRadiusKm * kDecayedRadiusKm && r2 <= top * top;  // NaN: out
}

std::size_t sets_out_of_orbit(const TleCatalogue& catalogue, double t_ms) {
  std::size_t n = 0;
  for (const auto& sat : catalogue.satellites) {
    if (judge_age(sat, t_ms) == SetAge::LeftOut) continue;
    const auto m = minutes_at(sat, whole_seconds(t_ms));
    if (!m) continue;
    const auto state = sgp4::propagate(sat.constants, *m);
    n += !state_in_orbit(sat, state.code, state.value.r[0], state.value.r[1], state.value.r[2]);
  }
  return n;
}

bool motion_agrees(const SkyMotion& seen, const SkyMotion& satellite) {
  if (!(seen.rate_deg_s >= 0) || !(satellite.rate_deg_s >= 0)) return false;  // NaN included
  // Rates under the floor are all "still": the factor would otherwise part a geostationary
  // object's 1e-5 deg/s from a sighting's 0.002 deg/s of measurement noise.
  const double ratio = std::max(seen.rate_deg_s, kMotionRateFloorDegS) / std::max(satellite.rate_deg_s, kMotionRateFloorDegS);
  if (!(ratio <= kMotionRateFactor && ratio >= 1 / kMotionRateFactor)) return false;
  // A still object has no direction to compare; nor has a rate given without one.
  if (seen.rate_deg_s < kMotionRateFloorDegS || satellite.rate_deg_s < kMotionRateFloorDegS) return true;
  if (std::isnan(seen.direction_deg)) return true;  // a rate without a direction
  const double d = std::abs(std::fmod(seen.direction_deg - satellite.direction_deg + 540.0, 360.0) - 180.0);
  return d <= kMotionDirectionDeg;
}

std::optional<LookAngles> look_angles(const SatelliteRecord& satellite, double t_ms, double lat_deg, double lon_deg) {
  const auto minutes = minutes_at(satellite, whole_seconds(t_ms));
  if (!minutes) return std::nullopt;
  const auto state = sgp4::propagate(satellite.constants, *minutes);
  if (!state.ok()) return std::nullopt;
  return geometry(observer(lat_deg, lon_deg), state.value.r, t_ms);
}

std::uint32_t window_hours(std::uint32_t hours) { return std::clamp<std::uint32_t>(hours, 1, 24); }

std::uint32_t pass_window_hours(std::uint32_t hours, std::size_t sets) {
  const std::uint32_t asked = window_hours(hours);
  if (sets == 0) return asked;
  const std::uint64_t room = kMaxPassSetHours / sets;
  return std::uint32_t(std::clamp<std::uint64_t>(room, 1, asked));
}

std::size_t pass_sample_count(std::uint32_t hours) { return std::size_t(window_hours(hours)) * 120 + 2; }

std::vector<Pass> scan_passes(std::span<const std::optional<LookAngles>> samples, double now_ms) {
  std::vector<Pass> out;
  std::optional<Pass> open;
  const auto close = [&] {
    if (open && open->end_ms > open->start_ms) out.push_back(*open);  // one sample: dropped
    open.reset();
  };
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const auto& a = samples[k];
    if (!a) continue;  // a failed sample neither extends nor closes an open pass
    const double t = now_ms + double(k) * kPassStepMs;
    if (a->elevation_deg >= kPassMinElevationDeg) {
      if (!open) {
        open = Pass{t, t, t, a->azimuth_deg, a->azimuth_deg, a->azimuth_deg, a->elevation_deg, a->range_km};
      } else {
        open->end_ms = t;
        open->az_end = a->azimuth_deg;
        if (a->elevation_deg > open->max_el) {  // equal maxima keep the earlier sample
          open->max_el = a->elevation_deg;
          open->range_km = a->range_km;
          open->culmination_ms = t;
          open->az_max = a->azimuth_deg;
        }
      }
    } else {
      close();
    }
  }
  close();
  return out;
}

double tle_age_hours(std::int64_t now_ms, double fetched_unix_ms) {
  double a = (double(now_ms) - fetched_unix_ms) / 3600000.0;
  if (!(a > 0)) a = 0;  // not a number included
  return std::round(a * 10) / 10;
}

PassList local_passes(const TleCatalogue& catalogue, double lat_deg, double lon_deg, std::uint32_t hours,
                      const Context& ctx) {
  // Geometric passes only: no test of the satellite's sunlight nor of the sky's darkness.
  const double now = double(std::max<std::int64_t>(ctx.now_unix_ms(), 0));
  const auto& sats = catalogue.satellites;
  const std::uint32_t asked = window_hours(hours);
  const std::uint32_t kept_hours = pass_window_hours(asked, sats.size());
  const std::size_t count = pass_sample_count(kept_hours);
  const Observer o = observer(lat_deg, lon_deg);
  std::vector<WindowSample> window(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double t = now + double(k) * kPassStepMs;
    window[k] = {rotation_at(t), second_time(whole_seconds(t))};
  }
  std::vector<std::vector<Pass>> per(sats.size());
  std::vector<std::uint8_t> dropped(sats.size(), 0);
  // A set too old (or too far ahead) at the middle of the window gives no pass.
  const double middle = now + double(count - 1) * kPassStepMs / 2;
  // Satellites are independent: each list is its own, joined below in catalogue order.
  tbb::parallel_for(std::size_t(0), sats.size(), [&](std::size_t i) {
    if (judge_age(sats[i], middle) == SetAge::LeftOut) return;
    bool out = false;
    per[i] = satellite_passes(sats[i], o, now, window, out);
    dropped[i] = out;
  });

  // Ordered by the start text as shown, not the milliseconds: passes within one second keep
  // the catalogue order.
  std::vector<std::pair<std::string, SatellitePass>> rows;
  for (std::size_t i = 0; i < sats.size(); ++i)
    for (const Pass& p : per[i]) rows.emplace_back(format_utc_iso(p.start_ms), SatellitePass{sats[i].name, p});
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  PassList out;
  out.passes.reserve(rows.size());
  for (auto& r : rows) out.passes.push_back(std::move(r.second));
  out.tle_age_h = tle_age_hours(ctx.now_unix_ms(), catalogue.fetched_unix_ms);
  out.n_sat = sats.size();
  out.dropped = std::size_t(std::count(dropped.begin(), dropped.end(), 1));
  out.window_start_ms = now;
  out.window_end_ms = now + double(count - 1) * kPassStepMs;
  out.hours_asked = asked;
  out.hours = kept_hours;
  out.ages = age_summary(catalogue, middle);
  out.origin = catalogue.origin;
  return out;
}

double sky_separation(double az_deg, double el_deg, double sat_az_deg, double sat_el_deg) {
  // A plain distance in the azimuth-elevation plane, without cos(elevation) on the azimuth.
  const double daz = std::fmod(az_deg - sat_az_deg + 540.0, 360.0) - 180.0;
  const double del = el_deg - sat_el_deg;
  return std::sqrt(daz * daz + del * del);
}

std::optional<IdentifyMatch> identify_match(const std::string& name, const LookAngles& seen, double az_deg,
                                            double el_deg, double max_sep_deg) {
  if (!(seen.elevation_deg >= 0)) return std::nullopt;  // exactly 0 is considered
  const double sep = sky_separation(az_deg, el_deg, seen.azimuth_deg, seen.elevation_deg);
  if (!(sep <= max_sep_deg)) return std::nullopt;
  return IdentifyMatch{name, hc::round_to(sep, 100), seen};
}

Identification local_identify(const TleCatalogue& catalogue, double lat_deg, double lon_deg, double t_ms, double az_deg,
                              double el_deg, double max_sep_deg, const Context& ctx,
                              const std::optional<SkyMotion>& seen_motion) {
  const Observer o = observer(lat_deg, lon_deg);
  const std::int64_t s = whole_seconds(t_ms);
  const Rotation rotation = rotation_at(t_ms);  // one time for every satellite
  // The whole catalogue at the sighting's second in lane groups (the bits of one by one); a
  // set outside the calendar gets NaN and is skipped below.
  const auto& sats = catalogue.satellites;
  IdentifyCarry fresh;
  IdentifyCarry& carry = catalogue.identify_carry ? *catalogue.identify_carry : fresh;
  std::lock_guard hold(carry.mutex);
  const bool same_sets = carry.sets.size() == sats.size() &&
                         std::equal(sats.begin(), sats.end(), carry.sets.begin(), [](const SatelliteRecord& a, const auto& b) {
                           return a.constants.catalogue_number == b.first && a.constants.epoch.days == b.second.days &&
                                  a.constants.epoch.fraction == b.second.fraction;
                         });
  if (!same_sets) {
    std::vector<const sgp4::Constants*> constants(sats.size());
    carry.sets.clear();
    for (std::size_t i = 0; i < sats.size(); ++i) {
      constants[i] = &sats[i].constants;
      carry.sets.emplace_back(sats[i].constants.catalogue_number, sats[i].constants.epoch);
    }
    carry.batch = sgp4::make_batch_from(constants);
    carry.resonance.clear();
    carry.top2_km2.resize(sats.size());
    for (std::size_t i = 0; i < sats.size(); ++i) {
      const double top = max_orbit_radius_km(sats[i]);
      carry.top2_km2[i] = top * top;
    }
    carry.set_epoch_ms.resize(sats.size());
    carry.set_bounds.resize(sats.size());
    for (std::size_t i = 0; i < sats.size(); ++i) {
      carry.set_epoch_ms[i] = sgp4::epoch_unix_ms(sats[i].constants.epoch);
      carry.set_bounds[i] = age_bounds(orbit_class(sats[i]));
    }
    carry.epochs_ms = sorted_epochs_ms(catalogue);
  }
  // Each set's age is judged once, for its propagation and for the catalogue's counts; the
  // median age comes from the epochs kept in order.
  Identification out;
  const auto second = second_time(s);  // split once for every set
  std::vector<double>& minutes = carry.minutes;
  std::vector<std::uint8_t>& left_out = carry.left_out;
  minutes.resize(sats.size());
  left_out.resize(sats.size());
  for (std::size_t i = 0; i < sats.size(); ++i) {
    // judge_age, from the epoch and bounds kept for the set.
    const double d = std::abs(t_ms - carry.set_epoch_ms[i]) / 86400000.0;
    const SetAge age = judge_age_days(carry.set_bounds[i], std::isnan(d) ? std::numeric_limits<double>::infinity() : d);
    out.ages.flagged += age == SetAge::Flagged;
    out.ages.left_out += age == SetAge::LeftOut;
    // A set left out by its age is never a match: it is not propagated at all.
    left_out[i] = age == SetAge::LeftOut;
    minutes[i] = left_out[i] || !second ? std::numeric_limits<double>::quiet_NaN()
                                         : sgp4::minutes_since_epoch(sats[i].constants.epoch, *second);
  }
  out.ages.median_days = median_age_days(carry.epochs_ms, sats.size(), t_ms);
  sgp4::States& states = carry.states;
  sgp4::propagate_batch(carry.batch, minutes, states, carry.resonance);
  out.motion_tested = seen_motion.has_value();
  // The sighting's direction (east, north, up): a satellite whose great-circle distance from it
  // exceeds max_sep is farther still in the azimuth-elevation plane (whose azimuth step lacks
  // the cos(elevation) factor), so it is no match and its angles are not computed.
  const double saz = az_deg * kDeg, sel = el_deg * kDeg;
  const std::array<double, 3> seen_dir{std::cos(sel) * std::sin(saz), std::cos(sel) * std::cos(saz), std::sin(sel)};
  const double far_cos = std::cos(std::min(180.0, max_sep_deg + 1e-6) * kDeg);
  const bool pre_test = std::isfinite(far_cos) && std::isfinite(seen_dir[0] + seen_dir[1] + seen_dir[2]);
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const auto& sat = sats[i];
    if (left_out[i] || std::isnan(minutes[i])) continue;  // left out: counted in out.ages
    const double r2 = states.x[i] * states.x[i] + states.y[i] * states.y[i] + states.z[i] * states.z[i];
    // state_in_orbit, with the orbit's reach kept from one identification to the next.
    if (states.code[i] != sgp4::kOk || !(r2 >= kDecayedRadiusKm * kDecayedRadiusKm && r2 <= carry.top2_km2[i])) {
      ++out.dropped;
      continue;
    }
    const std::array<double, 3> r{states.x[i], states.y[i], states.z[i]};
    const Enu v = enu(o, r, rotation);
    if (v.u < 0) continue;  // below the horizon: asin of a negative ratio
    if (pre_test && (v.e * seen_dir[0] + v.n * seen_dir[1] + v.u * seen_dir[2]) < far_cos * v.rho) continue;
    auto m = identify_match(sat.name, angles_of(v), az_deg, el_deg, max_sep_deg);
    if (!m) continue;
    m->motion = sky_motion(o, r, {states.vx[i], states.vy[i], states.vz[i]}, rotation, v, m->seen);
    if (seen_motion && !motion_agrees(*seen_motion, m->motion)) {
      ++out.motion_refused;
      continue;
    }
    m->set_age_d = set_age_days(sat, t_ms);
    m->old = judge_age(sat, t_ms) == SetAge::Flagged;
    out.matches.push_back(std::move(*m));
  }
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const IdentifyMatch& a, const IdentifyMatch& b) { return a.sep_deg < b.sep_deg; });
  if (out.matches.size() > kMaxMatches) out.matches.resize(kMaxMatches);
  out.tle_age_h = tle_age_hours(ctx.now_unix_ms(), catalogue.fetched_unix_ms);
  out.n_sats = catalogue.satellites.size();
  out.origin = catalogue.origin;
  return out;
}

}  // namespace tle
