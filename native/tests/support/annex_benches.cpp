// The annex benches. Geometry on the spherical Earth of the trajectory commands (6371 km,
// Earth-fixed x towards latitude 0 longitude 0, the mean sidereal angle turning it into the
// equatorial frame); kilometres, seconds and degrees; noise from the clips' seeded generator,
// so a run gives the same figures on every machine (but for the few fisheye figures that the
// solver's parallel search moves, see anchor_bench).
#include "support/annex_benches.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "lib/solve_json.hpp"
#include "lightcurve/lightcurve.hpp"
#include "support/dispatch_call.hpp"
#include "support/synth_field.hpp"
#include "support/video_clip.hpp"

namespace test_support {

namespace {

using nlohmann::json;
using V3 = std::array<double, 3>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kRe = 6371.0;
constexpr double kGm = 398600.4418;
constexpr double kT0 = 1.7e12;  // Unix ms of every bench's first sample

double rounded(double x, int decimals) {
  const double s = std::pow(10.0, decimals);
  return std::round(x * s) / s;
}

V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 sub(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 mul(V3 a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
double dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(V3 a) { return std::sqrt(dot(a, a)); }

// Mean sidereal angle, degrees, as the orbit fit reads the station's place.
double sidereal_deg(double t_ms) { return 280.46061837 + 360.98564736629 * (t_ms / 86400000.0 - 10957.5); }

// Earth-fixed to equatorial at time t: a turn about the pole by the sidereal angle.
V3 to_equatorial(V3 p, double t_ms) {
  const double g = sidereal_deg(t_ms) * kDeg;
  return {p[0] * std::cos(g) - p[1] * std::sin(g), p[0] * std::sin(g) + p[1] * std::cos(g), p[2]};
}

// A station on the ground and its local axes (Earth-fixed).
struct Site {
  double lat = 0, lon = 0;
  V3 pos{}, east{}, north{}, up{};
};

Site site(double lat, double lon) {
  const double p = lat * kDeg, l = lon * kDeg;
  Site s{lat, lon, {}, {-std::sin(l), std::cos(l), 0}, {-std::sin(p) * std::cos(l), -std::sin(p) * std::sin(l), std::cos(p)},
         {std::cos(p) * std::cos(l), std::cos(p) * std::sin(l), std::sin(p)}};
  s.pos = mul(s.up, kRe);
  return s;
}

// The point `h_km` above the ground under the local offset (east, north) km of a site.
V3 above(const Site& s, double east_km, double north_km, double h_km) {
  const V3 flat = add(s.pos, add(mul(s.east, east_km), mul(s.north, north_km)));
  return mul(flat, (kRe + h_km) / norm(flat));
}

// Right ascension and declination of a sight direction (equatorial), with Gaussian noise of
// `noise_deg` on each axis of the sky.
json sky_sample(V3 d, double t_ms, double noise_deg, ClipRng& rng) {
  double dec = std::asin(d[2] / norm(d)) / kDeg;
  double ra = std::atan2(d[1], d[0]) / kDeg;
  if (noise_deg > 0) {
    dec += noise_deg * rng.normal();
    ra += noise_deg * rng.normal() / std::cos(dec * kDeg);
  }
  return json::array({std::fmod(ra + 720.0, 360.0), dec, t_ms});
}

// A dated sky track of an object given in the equatorial frame, sampled at `hz`.
json equatorial_track(const Site& s, const std::function<V3(double)>& object_eq, double duration_s, double hz,
                      double noise_deg, ClipRng& rng) {
  json track = json::array();
  const int n = int(std::lround(duration_s * hz)) + 1;
  for (int k = 0; k < n; ++k) {
    const double t_ms = kT0 + 1000.0 * k / hz;
    track.push_back(sky_sample(sub(object_eq(t_ms), to_equatorial(s.pos, t_ms)), t_ms, noise_deg, rng));
  }
  return track;
}

json call_ok(const std::string& cmd, json args) {
  const auto r = call(cmd, std::move(args));
  if (!r.ok) throw std::runtime_error(cmd + ": " + r.error);
  return r.reply.value;
}

// ---- one-camera orbit test -------------------------------------------------------------------

// Satellites on circular orbits (altitudes 420, 550 and 800 km, five headings each, culminating
// 5° off the zenith), 30 s at 10 Hz with 2' of noise; then 36 straight, constant-speed aircraft
// tracks (3 and 10 km high, 70 and 250 m/s, passing 5, 20 and 60 km away, seen 20, 60 and 180 s)
// with 0.05° of noise.
json orbit_bench() {
  const Site s = site(45, 5);
  json out;
  const double altitudes[] = {420, 550, 800};
  int n_sat = 0, n_sat_fitted = 0;
  double worst_km = 0;
  for (double h : altitudes)
    for (int k = 0; k < 5; ++k) {
      ClipRng rng(100 + std::uint64_t(h) + std::uint64_t(k));
      const double t_mid = kT0 + 15000.0;
      const V3 up = to_equatorial(s.up, t_mid), east = to_equatorial(s.east, t_mid), north = to_equatorial(s.north, t_mid);
      const double heading = (20.0 + 72.0 * k) * kDeg, off = 5.0 * kDeg;
      const V3 along = add(mul(north, std::cos(heading)), mul(east, std::sin(heading)));
      const V3 across = add(mul(north, -std::sin(heading)), mul(east, std::cos(heading)));
      const V3 e1 = add(mul(up, std::cos(off)), mul(across, std::sin(off)));
      const double r = kRe + h, w = std::sqrt(kGm / (r * r * r));
      auto object = [&](double t_ms) {
        const double psi = w * (t_ms - t_mid) / 1000.0;
        return mul(add(mul(e1, std::cos(psi)), mul(along, std::sin(psi))), r);
      };
      const json fit = call_ok("orbit_fit", {{"track", equatorial_track(s, object, 30, 10, 2.0 / 60, rng)},
                                             {"lat", s.lat}, {"lon", s.lon}});
      ++n_sat;
      if (fit.value("fitted", false)) {
        ++n_sat_fitted;
        worst_km = std::max(worst_km, std::fabs(fit["altitude_km"].get<double>() - h));
      } else {
        worst_km = std::max(worst_km, std::fabs(fit.value("best_h_km", 0.0) - h));
      }
    }
  out["satellite_tracks"] = n_sat;
  out["satellite_fitted"] = n_sat_fitted;
  out["satellite_worst_km"] = rounded(worst_km, 1);

  int n_plane = 0, n_fitted = 0, n_solid = 0;
  double lowest = 1e9, highest = 0;
  std::uint64_t seed = 500;
  for (double h : {3.0, 10.0})
    for (double v : {70.0, 250.0})
      for (double d : {5.0, 20.0, 60.0})
        for (double dur : {20.0, 60.0, 180.0}) {
          ClipRng rng(++seed);
          const double t_mid = kT0 + 500.0 * dur;
          // Flying east, closest to the station at mid-track, `d` km north of it.
          auto object = [&](double t_ms) {
            return to_equatorial(above(s, v * (t_ms - t_mid) / 1e6, d, h), t_ms);
          };
          const json fit = call_ok("orbit_fit", {{"track", equatorial_track(s, object, dur, 10, 0.05, rng)},
                                                 {"lat", s.lat}, {"lon", s.lon}});
          ++n_plane;
          if (fit.value("fitted", false)) {
            ++n_fitted;
            if (fit["quality"] == "solide") ++n_solid;
            lowest = std::min(lowest, fit["altitude_km"].get<double>());
            highest = std::max(highest, fit["altitude_km"].get<double>());
          }
        }
  out["aircraft_tracks"] = n_plane;
  out["aircraft_fitted"] = n_fitted;
  out["aircraft_solid"] = n_solid;
  out["aircraft_fit_km"] = n_fitted ? json::array({rounded(lowest, 0), rounded(highest, 0)}) : json::array();
  return out;
}

// ---- two-station triangulation ---------------------------------------------------------------

struct Bearings {
  json a = json::array(), b = json::array();
};

// Both stations' bearings of an Earth-fixed object at 10 Hz for `duration_s`; each station's
// compass is off by its own constant bias (degrees).
Bearings bearings_of(const Site& a, const Site& b, const std::function<V3(double)>& object, double duration_s,
                     double bias_a, double bias_b) {
  Bearings out;
  for (int k = 0; k <= int(duration_s * 10); ++k) {
    const double t_ms = kT0 + 100.0 * k;
    const V3 p = object(t_ms);
    for (auto [st, bias, list] : {std::tuple{&a, bias_a, &out.a}, std::tuple{&b, bias_b, &out.b}}) {
      const V3 d = sub(p, st->pos);
      const double az = std::atan2(dot(d, st->east), dot(d, st->north)) / kDeg + bias;
      const double el = std::asin(dot(d, st->up) / norm(d)) / kDeg;
      list->push_back({{"az", std::fmod(az + 720.0, 360.0)}, {"el", el}, {"t_ms", t_ms}});
    }
  }
  return out;
}

json triangulate(const Site& a, const Site& b, const Bearings& t, double sigma) {
  return call_ok("triangulate_tracks", {{"trackA", t.a}, {"latA", a.lat}, {"lonA", a.lon}, {"trackB", t.b},
                                        {"latB", b.lat}, {"lonB", b.lon}, {"sigmaDeg", sigma}});
}

// An object 10 km high at 250 m/s (900 km/h over the ground) crossing 15 km north of two
// stations 28 km apart, 30 s, each compass biased by a draw of sigma 2°, twenty draws; then a
// satellite-like object 400 km up, which the parallax rule must refuse.
json triangulation_bench() {
  const Site a = site(45, 5);
  const Site b = site(45, 5 + 28.0 / (kRe * std::cos(45 * kDeg) * kDeg));
  const double sigma = 2.0, t_mid = kT0 + 15000.0;
  auto plane = [&](double t_ms) { return above(a, 14.0 + 0.25 * (t_ms - t_mid) / 1000.0, 15.0, 10.0); };
  const double true_km_h = norm(sub(plane(t_mid + 500), plane(t_mid - 500))) * 3600.0;
  std::vector<double> alt, speed;
  int n_draws = 0, n_in_band = 0;
  double worst_alt = 0, worst_speed = 0, baseline = 0;
  ClipRng rng(2028);
  for (int k = 0; k < 20; ++k) {
    const double ba = sigma * rng.normal(), bb = sigma * rng.normal();
    const json r = triangulate(a, b, bearings_of(a, b, plane, 30, ba, bb), sigma);
    ++n_draws;
    if (!r.value("triangulated", false)) continue;
    baseline = r["baseline_km"].get<double>();
    const double h = r["altitude_km"].get<double>(), v = r["speed_km_h"].get<double>();
    alt.push_back(h);
    speed.push_back(v);
    worst_alt = std::max(worst_alt, std::fabs(h - 10.0));
    worst_speed = std::max(worst_speed, std::fabs(v - true_km_h));
    const auto& band = r["altitude_range_km"];
    if (band[0].is_number() && band[0].get<double>() <= 10.0 && 10.0 <= band[1].get<double>()) ++n_in_band;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  json out{{"baseline_km", rounded(baseline, 0)},  {"sigma_deg", sigma},
           {"draws", n_draws},                      {"triangulated", int(alt.size())},
           {"median_altitude_km", rounded(median(alt), 1)}, {"worst_altitude_error_km", rounded(worst_alt, 1)},
           {"true_speed_km_h", rounded(true_km_h, 0)},      {"median_speed_km_h", rounded(median(speed), 0)},
           {"worst_speed_error_km_h", rounded(worst_speed, 0)}, {"altitude_in_band", n_in_band}};
  auto far = [&](double t_ms) { return above(a, 14.0 + 7.5 * (t_ms - t_mid) / 1000.0, 15.0, 400.0); };
  const json r = triangulate(a, b, bearings_of(a, b, far, 30, 0, 0), sigma);
  out["far_altitude_km"] = 400;
  out["far_refused"] = !r.value("triangulated", true);
  out["far_parallax_deg"] = rounded(r.value("parallax_deg", 0.0), 1);
  return out;
}

// ---- flux signature ----------------------------------------------------------------------------

// 15 s light curves at 25 frames per second, ten seeds each: 0.2 s flashes every 1 s and every
// 3 s over a steady light, a steady light with 2 % noise, and a light jumping between random
// levels at random instants (0.2 to 1 s apart).
json flux_bench() {
  json out;
  auto curve = [](const std::function<double(double)>& f) {
    std::vector<float> t, v;
    for (int i = 0; i < 375; ++i) {
      t.push_back(40.0f * float(i));
      v.push_back(float(f(40.0 * i / 1000.0)));
    }
    return lightcurve::flux_signature(t, v);
  };
  json periods = json::array();
  for (double period : {1.0, 3.0}) {
    int found = 0;
    double worst = 0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      ClipRng rng(seed * 31 + std::uint64_t(period));
      const double phase = period * rng.uniform();
      const auto sig = curve([&](double t) {
        const double in = std::fmod(t + phase, period);
        return 100.0 + (in < 0.2 ? 150.0 : 0.0) + 2.0 * rng.normal();
      });
      if (sig.shape == lightcurve::Shape::periodic) {
        ++found;
        worst = std::max(worst, std::fabs(sig.period_s - period));
      }
    }
    periods.push_back({{"period_s", period}, {"curves", 10}, {"periodic", found}, {"worst_error_s", rounded(worst, 2)}});
  }
  out["blinks"] = periods;
  int steady = 0, irregular = 0;
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    ClipRng rng(seed * 7 + 1000);
    if (curve([&](double) { return 100.0 + 2.0 * rng.normal(); }).shape == lightcurve::Shape::steady) ++steady;
    double next = 0, level = 100;
    const auto sig = curve([&](double t) {
      if (t >= next) {
        next = t + 0.2 + 0.8 * rng.uniform();
        level = 40.0 + 120.0 * rng.uniform();
      }
      return level + 2.0 * rng.normal();
    });
    if (sig.shape == lightcurve::Shape::irregular) ++irregular;
  }
  out["steady_curves"] = 10;
  out["steady_found"] = steady;
  out["irregular_curves"] = 10;
  out["irregular_found"] = irregular;
  return out;
}


// ---- authenticity stamp ----------------------------------------------------------------------

// A fixed camera 50° up in the south (40° field, 640 x 480) at latitude 45, longitude 5, at
// 23:00 UTC on 15 January 2026, anchored twice 30 s apart; then the same anchoring under a
// claimed time 12 h later, a field that did not move in 30 s, a camera turning 0.5° in 30 s, and
// anchors 5 s apart. Each scenario names the check it must decide and the verdict it must get.
json stamp_bench() {
  const double lat = 45, lon = 5, t = 1768518000000.0;
  const double rate = 360.98564736629 / 86400.0;  // degrees of right ascension per second
  const double ra = std::fmod(sidereal_deg(t) + lon, 360.0), dec = lat - 40.0;
  const double scale = 40.0 / 640.0 * kDeg;  // radians per pixel
  auto wcs = [&](double ra_deg) {
    return json{{"crval", {std::fmod(ra_deg + 360.0, 360.0), dec}}, {"crpix", {320, 240}}, {"cd", {{-scale, 0}, {0, scale}}}};
  };
  struct Scenario {
    const char* key;
    double ra_b, dt_s, t_claimed;
    const char* check;
    const char* expected;
  };
  const Scenario scenarios[] = {
      {"honest", ra + rate * 30, 30, t, "sidereal_drift", "compatible"},
      {"honest_horizon", ra + rate * 30, 30, t, "horizon", "compatible"},
      {"lying_time", ra + rate * 30, 30, t + 12 * 3600e3, "horizon", "contredit"},
      {"frozen_sky", ra, 30, t, "sidereal_drift", "contredit"},
      {"moving_camera", ra + 0.5, 30, t, "sidereal_drift", "intestable"},
      {"short_video", ra + rate * 5, 5, t, "sidereal_drift", "intestable"},
  };
  json list = json::array();
  int agreed = 0;
  bool global = false;
  for (const auto& s : scenarios) {
    const json r = call_ok("sky_verify", {{"wcsA", wcs(ra)}, {"wcsB", wcs(s.ra_b)}, {"dtS", s.dt_s}, {"w", 640},
                                          {"h", 480}, {"lat", lat}, {"lon", lon}, {"tClaimedMs", s.t_claimed}});
    const std::string verdict = r["checks"][s.check].value("verdict", "");
    agreed += verdict == s.expected;
    // A reply carries one verdict per check and none for the video as a whole.
    global = global || r.contains("verdict") || r.size() != 3;
    list.push_back({{"scenario", s.key}, {"check", s.check}, {"expected", s.expected}, {"verdict", verdict}});
  }
  return {{"scenarios", list}, {"agreed", agreed}, {"global_verdict", global}};
}

// ---- shadow detector -----------------------------------------------------------------------

struct ClipRun {
  std::size_t width = 320, height = 240;
  std::vector<std::vector<std::uint8_t>> frames;  // 40 ms apart
};

json finalize_clip(const ClipRun& clip) {
  auto state = fresh_state();
  const auto b = call(*state, "video_begin", {{"width", clip.width}, {"height", clip.height}, {"forceCpu", true}});
  if (!b.ok) throw std::runtime_error("video_begin: " + b.error);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    lib::Invocation inv;
    inv.command = "video_push_frame";
    inv.payload.is_bytes = true;
    inv.payload.bytes = clip.frames[i];
    inv.headers = {{"t-ms", std::to_string(40 * i)}};
    const auto o = dispatch(*state, std::move(inv));
    if (!o.ok) throw std::runtime_error("video_push_frame: " + o.error);
  }
  const auto r = call(*state, "video_finalize", json::object());
  if (!r.ok) throw std::runtime_error("video_finalize: " + r.error);
  return r.reply.value["shadow"];
}

// 320 x 240 frames, background 20 +- 2, twelve stars of 150 grey levels: seven along the row
// y = 120 (40 px apart) and five elsewhere. `dim(i, star)` is the fraction of a star's light
// left in frame i; `disk(i, x)` places a dark disk of radius 7 on the row when it returns true.
ClipRun star_clip(std::size_t n, std::uint64_t seed, const std::function<double(std::size_t, std::size_t)>& dim,
                  const std::function<bool(std::size_t, double&)>& disk) {
  std::vector<Spot> stars;
  for (int k = 0; k < 7; ++k) stars.push_back({40.0 + 40 * k, 120, 150, 1.3});
  for (auto [x, y] : std::vector<std::pair<double, double>>{{30, 30}, {290, 40}, {60, 210}, {250, 200}, {160, 60}})
    stars.push_back({x, y, 150, 1.3});
  ClipRun c;
  ClipRng rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Spot> spots = stars;
    for (std::size_t k = 0; k < spots.size(); ++k) spots[k].amplitude *= dim(i, k);
    double x = 0;
    if (disk(i, x)) spots.push_back({x, 120, 5, 0, 7});
    c.frames.push_back(render_frame(c.width, c.height, 20, 2, spots, rng));
  }
  return c;
}

// A dark disk crossing the row at 25 px/s (three seeds); calm skies; every star twinkling
// out on its own at random (three seeds each); and a veil dimming the whole field at once.
json shadow_bench() {
  const double speed = 25.0;
  int crossings = 0, detected = 0, occulted_min = 100, occulted_max = 0;
  double worst_speed = 0, worst_front = 0;
  auto lit = [](std::size_t, std::size_t) { return 1.0; };
  auto none = [](std::size_t, double&) { return false; };
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    // From frame 30, after the 24 calibration frames, from x = 20 to x = 300.
    const json s = finalize_clip(star_clip(330, seed, lit, [&](std::size_t i, double& x) {
      if (i < 30) return false;
      x = 20 + speed * 0.04 * double(i - 30);
      return x <= 300;
    }));
    ++crossings;
    if (!s.value("shadow", false)) continue;
    ++detected;
    const int occ = s["n_stars_occulted"].get<int>();
    occulted_min = std::min(occulted_min, occ);
    occulted_max = std::max(occulted_max, occ);
    worst_speed = std::max(worst_speed, std::fabs(s["speed_px_s"].get<double>() - speed));
    worst_front = std::max(worst_front, s["front_resid_px"].get<double>());
  }
  int calm = 0, calm_alarms = 0, twinkle = 0, twinkle_alarms = 0;
  for (std::uint64_t seed = 11; seed <= 13; ++seed) {
    ++calm;
    calm_alarms += finalize_clip(star_clip(330, seed, lit, none)).value("shadow", false);
    // Each star out for 3 to 8 frames at instants of its own, about once every 3 s.
    ClipRng when(seed * 3 + 1);
    std::vector<std::vector<bool>> out(330, std::vector<bool>(12, false));
    for (std::size_t k = 0; k < 12; ++k)
      for (std::size_t i = 30; i < 330;) {
        i += 25 + std::size_t(100 * when.uniform());
        const std::size_t len = 3 + std::size_t(6 * when.uniform());
        for (std::size_t j = i; j < std::min<std::size_t>(i + len, 330); ++j) out[j][k] = true;
      }
    ++twinkle;
    twinkle_alarms +=
        finalize_clip(star_clip(330, seed, [&](std::size_t i, std::size_t k) { return out[i][k] ? 0.1 : 1.0; }, none))
            .value("shadow", false);
  }
  // A veil: every star down to 10 % for 1 s, from frame 150.
  const json veil = finalize_clip(
      star_clip(330, 21, [](std::size_t i, std::size_t) { return i >= 150 && i < 175 ? 0.1 : 1.0; }, none));
  return {{"speed_px_s", speed},
          {"crossings", crossings},
          {"detected", detected},
          {"occulted_stars", json::array({occulted_min, occulted_max})},
          {"worst_speed_error_px_s", rounded(worst_speed, 1)},
          {"worst_front_px", rounded(worst_front, 1)},
          {"calm_skies", calm},
          {"calm_alarms", calm_alarms},
          {"twinkling_skies", twinkle},
          {"twinkling_alarms", twinkle_alarms},
          {"veil_alarm", veil.value("shadow", false)}};
}

// ---- sky anchoring ---------------------------------------------------------------------------

double separation_deg(double ra1, double dec1, double ra2, double dec2) {
  const double c = std::sin(dec1 * kDeg) * std::sin(dec2 * kDeg) +
                   std::cos(dec1 * kDeg) * std::cos(dec2 * kDeg) * std::cos((ra1 - ra2) * kDeg);
  return std::acos(std::clamp(c, -1.0, 1.0)) / kDeg;
}

struct FieldRun {
  int fields = 0, solved = 0, solid = 0;
  double worst_centre_arcmin = 0, worst_scale_pct = 0, impostor_pct = 0;
  double worst_azel_deg = 0;  // fisheye: az/el of the star pixels, solved against true solution
};

// The largest separation between the az/el that sky_annotate_fisheye gives the same pixels under
// two solutions (station at latitude 45, longitude 5, 23:00 UTC on 15 January 2026).
double azel_gap_deg(const json& solved, const json& truth, const json& pixels) {
  json points = json::array();
  for (const auto& p : pixels) points.push_back({p[0], p[1], 1768518000000.0});
  auto annotate = [&](const json& fe) {
    return call_ok("sky_annotate_fisheye", {{"fisheye", fe}, {"points", points}, {"lat", 45}, {"lon", 5}})["points"];
  };
  const json a = annotate(solved), b = annotate(truth);
  double worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, separation_deg(a[i]["az"], a[i]["el"], b[i]["az"], b[i]["el"]));
  return worst;
}

// Source lists from the built-in catalogue through solve_field as the page sends them, each
// field of its own pointing, roll and parity; a third of the listed sources impostors, a fifth of
// the stars missing, 2 px of position noise per axis.
FieldRun solve_fields(bool fisheye, int n, std::uint64_t seed0) {
  FieldRun run;
  ClipRng rng(seed0);
  double impostors = 0, listed = 0;
  for (int k = 0; k < n; ++k) {
    hc_test::SynthOptions o;
    o.ra_deg = 360 * rng.uniform();
    o.dec_deg = std::asin(2 * rng.uniform() - 1) / kDeg;
    o.roll_deg = 360 * rng.uniform() - 180;
    o.parity = rng.uniform() < 0.3 ? -1 : 1;
    o.fisheye = fisheye;
    o.fov_deg = fisheye ? 120 + 65 * rng.uniform() : 30 + 30 * rng.uniform();
    if (fisheye) o.width = 1600, o.height = 1200;
    o.max_stars = 150;
    o.drop_fraction = 0.2;
    o.pos_noise_px = 2.0;
    o.flux_scatter = 0.15;
    o.seed = 1000 + std::uint64_t(k) + seed0;
    // Impostors: 3 for every 7 stars kept, so 30 % of the list.
    o.spurious = 0;
    const std::size_t kept = hc_test::make_synth_field(o).sources.size();
    o.spurious = (kept * 3 + 3) / 7;
    const auto f = hc_test::make_synth_field(o);
    json sources = json::array();
    for (std::size_t i = 0; i < f.sources.size(); ++i) {
      sources.push_back({{"x", f.sources[i].x}, {"y", f.sources[i].y}, {"flux", f.sources[i].flux}});
      impostors += f.truth[i] < 0;
      listed += 1;
    }
    // One call: the solver's search is budgeted in work, so its answer is the same whatever the
    // machine's load.
    const json r =
        call_ok("solve_field", {{"sources", sources}, {"width", o.width}, {"height", o.height}, {"fovHintDeg", o.fov_deg}});
    ++run.fields;
    if (!r.value("solved", false)) continue;
    ++run.solved;
    run.solid += r["quality"] == "solide";
    run.worst_centre_arcmin = std::max(
        run.worst_centre_arcmin, 60 * separation_deg(r["ra_center"], r["dec_center"], o.ra_deg, o.dec_deg));
    const double f_px = fisheye ? r["f_px"].get<double>() : 206264.80624709636 / r["pixel_scale_arcsec"].get<double>();
    run.worst_scale_pct = std::max(run.worst_scale_pct, 100 * std::fabs(f_px / f.f_px - 1));
    if (fisheye) {
      json stars = json::array();
      for (std::size_t i = 0; i < f.sources.size(); ++i)
        if (f.truth[i] >= 0) stars.push_back({f.sources[i].x, f.sources[i].y});
      run.worst_azel_deg = std::max(run.worst_azel_deg, azel_gap_deg(r["fisheye"], lib::to_json(f.fisheye), stars));
    }
  }
  run.impostor_pct = listed > 0 ? 100 * impostors / listed : 0;
  return run;
}

// Twenty tangent-plane fields of 30° to 60°, then ten equidistant fisheye fields of 120° to 185°.
// The solver's parallel search may stop at another of the equally good star triangles, which
// moves a fisheye solution slightly from run to run (centre by a few tenths of an arcminute):
// the annex test allows for it on those figures (the tangent-plane ones do not move).
json anchor_bench() {
  json out;
  for (bool fisheye : {false, true}) {
    const FieldRun r = solve_fields(fisheye, fisheye ? 10 : 20, fisheye ? 77 : 42);
    out[fisheye ? "fisheye" : "tangent"] = {{"fields", r.fields},
                                            {"solved", r.solved},
                                            {"solid", r.solid},
                                            {"impostor_pct", rounded(r.impostor_pct, 0)},
                                            {"missing_pct", 20},
                                            {"noise_px", 2},
                                            {"worst_centre_arcmin", rounded(r.worst_centre_arcmin, 1)},
                                            {"worst_scale_pct", rounded(r.worst_scale_pct, 2)}};
    if (fisheye) out["fisheye"]["worst_azel_deg"] = rounded(r.worst_azel_deg, 2);
  }
  return out;
}

}  // namespace

json annex_figures() {
  json f;
  f["anchor"] = anchor_bench();
  f["orbit"] = orbit_bench();
  f["tri"] = triangulation_bench();
  f["flux"] = flux_bench();
  f["shadow"] = shadow_bench();
  f["stamp"] = stamp_bench();
  f["n_benches"] = 6;
  return f;
}

std::string annex_figures_file(const json& figures) {
  return "// Figures of the investigation report's annex, measured by the benches of\n"
         "// native/tests/support/annex_benches.cpp; written by tools/annex_figures/run.sh, checked by\n"
         "// the annex test. Do not edit by hand.\n"
         "export const BENCH_FIGURES = " +
         figures.dump(2) + ";\n";
}

}  // namespace test_support
