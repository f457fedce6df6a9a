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

// Minutes from the set's epoch to whole second s; none outside the calendar.
std::optional<double> minutes_at(const SatelliteRecord& sat, std::int64_t s) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (s > kLimit || s < -kLimit) return std::nullopt;
  return sgp4::minutes_since_epoch(sat.constants.epoch, s * 1000);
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

LookAngles geometry(const Observer& o, const std::array<double, 3>& r_km, double t_ms) {
  // The sidereal angle takes the exact milliseconds although the position is that of the whole
  // second: up to a second along track, kept so that every caller sees the same numbers.
  return angles_of(enu(o, r_km, rotation_at(t_ms)));
}

// A sample whose up/range ratio lies clearly below sin 10 degrees is below the pass threshold
// whatever the rounding of asin; only those near or above it need their angles.
constexpr double kSurelyBelow = 0.1736;  // sin(10 deg) = 0.173648...

// The passes of one satellite over the window, through the batch propagation of its samples.
// A failed sample is skipped; a set that the model sends beyond kMaxOrbitRadiusKm at a sample,
// or that fails at every sample, gives none and is counted as dropped.
std::vector<Pass> satellite_passes(const SatelliteRecord& sat, const Observer& o, double now_ms,
                                   std::span<const Rotation> rotations, bool& dropped) {
  const std::size_t count = rotations.size();
  thread_local std::vector<double> minutes;
  thread_local std::vector<std::uint8_t> timed;
  thread_local sgp4::States states;
  thread_local std::vector<std::optional<LookAngles>> samples;
  minutes.resize(count);
  timed.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto m = minutes_at(sat, whole_seconds(now_ms + double(k) * kPassStepMs));
    timed[k] = m.has_value();
    minutes[k] = m ? *m : std::numeric_limits<double>::quiet_NaN();
  }
  sgp4::propagate_times(sat.constants, minutes, states);
  samples.assign(count, std::nullopt);
  bool answered = false;
  for (std::size_t k = 0; k < count; ++k) {
    if (!timed[k] || states.code[k] != sgp4::kOk) continue;
    if (!state_in_orbit(states.code[k], states.x[k], states.y[k], states.z[k])) {
      dropped = true;
      return {};
    }
    answered = true;
    const Enu v = enu(o, {states.x[k], states.y[k], states.z[k]}, rotations[k]);
    if (v.u < kSurelyBelow * v.rho) {
      samples[k] = LookAngles{0, -90, v.rho / 1000};  // below: only its being below counts
      continue;
    }
    samples[k] = angles_of(v);
  }
  dropped = !answered && std::find(timed.begin(), timed.end(), 1) != timed.end();
  return scan_passes(samples, now_ms);
}

}  // namespace

bool state_in_orbit(int code, double x_km, double y_km, double z_km) {
  constexpr double kMax2 = kMaxOrbitRadiusKm * kMaxOrbitRadiusKm;
  return code == sgp4::kOk && x_km * x_km + y_km * y_km + z_km * z_km <= kMax2;  // NaN: out
}

std::size_t sets_out_of_orbit(const TleCatalogue& catalogue, double t_ms) {
  std::size_t n = 0;
  for (const auto& sat : catalogue.satellites) {
    const auto m = minutes_at(sat, whole_seconds(t_ms));
    if (!m) continue;
    const auto state = sgp4::propagate(sat.constants, *m);
    n += !state_in_orbit(state.code, state.value.r[0], state.value.r[1], state.value.r[2]);
  }
  return n;
}

std::optional<LookAngles> look_angles(const SatelliteRecord& satellite, double t_ms, double lat_deg, double lon_deg) {
  const auto minutes = minutes_at(satellite, whole_seconds(t_ms));
  if (!minutes) return std::nullopt;
  const auto state = sgp4::propagate(satellite.constants, *minutes);
  if (!state.ok()) return std::nullopt;
  return geometry(observer(lat_deg, lon_deg), state.value.r, t_ms);
}

std::uint32_t window_hours(std::uint32_t hours) { return std::clamp<std::uint32_t>(hours, 1, 24); }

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
  const std::size_t count = pass_sample_count(hours);
  const Observer o = observer(lat_deg, lon_deg);
  const auto& sats = catalogue.satellites;
  std::vector<Rotation> rotations(count);
  for (std::size_t k = 0; k < count; ++k) rotations[k] = rotation_at(now + double(k) * kPassStepMs);
  std::vector<std::vector<Pass>> per(sats.size());
  std::vector<std::uint8_t> dropped(sats.size(), 0);
  // Satellites are independent: each list is its own, joined below in catalogue order.
  tbb::parallel_for(std::size_t(0), sats.size(), [&](std::size_t i) {
    bool out = false;
    per[i] = satellite_passes(sats[i], o, now, rotations, out);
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
                              double el_deg, double max_sep_deg, const Context& ctx) {
  const Observer o = observer(lat_deg, lon_deg);
  const std::int64_t s = whole_seconds(t_ms);
  const Rotation rotation = rotation_at(t_ms);  // one time for every satellite
  // The whole catalogue at the sighting's second in lane groups (the bits of one by one); a
  // set outside the calendar gets NaN and is skipped below.
  const auto& sats = catalogue.satellites;
  std::vector<double> minutes(sats.size());
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const auto m = minutes_at(sats[i], s);
    minutes[i] = m ? *m : std::numeric_limits<double>::quiet_NaN();
  }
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
  }
  sgp4::States& states = carry.states;
  sgp4::propagate_batch(carry.batch, minutes, states, carry.resonance);
  Identification out;
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const auto& sat = sats[i];
    if (std::isnan(minutes[i])) continue;
    if (!state_in_orbit(states.code[i], states.x[i], states.y[i], states.z[i])) {
      ++out.dropped;
      continue;
    }
    const Enu v = enu(o, {states.x[i], states.y[i], states.z[i]}, rotation);
    if (v.u < 0) continue;  // below the horizon: asin of a negative ratio
    if (auto m = identify_match(sat.name, angles_of(v), az_deg, el_deg, max_sep_deg)) out.matches.push_back(std::move(*m));
  }
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const IdentifyMatch& a, const IdentifyMatch& b) { return a.sep_deg < b.sep_deg; });
  if (out.matches.size() > kMaxMatches) out.matches.resize(kMaxMatches);
  out.tle_age_h = tle_age_hours(ctx.now_unix_ms(), catalogue.fetched_unix_ms);
  out.n_sats = catalogue.satellites.size();
  return out;
}

}  // namespace tle
