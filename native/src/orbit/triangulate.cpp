// Two-station triangulation: for every instant of track A the bearing of station B at that
// instant is interpolated, the two sight lines are met at their closest approach, and the
// solutions are summarised by medians. Earth-fixed Cartesian km on the 6371 km sphere.
#include <algorithm>
#include <cmath>
#include <limits>

#include "astro/astro.hpp"
#include "orbit/orbit.hpp"

namespace orbit {

namespace {

using astro::kPi;
using astro::kDeg;
constexpr double kEarthRadiusKm = astro::kEarthRadiusKm;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The element at index ⌊count / 2⌋ of a sorted copy (the upper middle for an even count);
// NaN sorts last, so an unusable value cannot break the order.
double upper_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end(), [](double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); });
  return v[v.size() / 2];
}

double wrap_360(double a) { return std::fmod(std::fmod(a, 360.0) + 360.0, 360.0); }

bool in_time_order(const std::vector<Bearing>& t) {
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i].t_ms < t[i - 1].t_ms) return false;
  return true;
}

struct Solution {
  double t_ms;
  Vec3 midpoint;
  double miss_km;
  Bearing at_a, at_b;  // the two bearings met
};

}  // namespace

std::optional<Bearing> interpolate_bearing(const std::vector<Bearing>& track, double t) {
  const std::size_t n = track.size();
  if (n < 2 || !(t >= track.front().t_ms && t <= track.back().t_ms)) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(
      std::partition_point(track.begin(), track.end(), [&](const Bearing& b) { return b.t_ms <= t; }) - track.begin());
  std::size_t j = std::min(k, n - 1);
  if (j == 0) j = 1;
  const Bearing& p = track[j - 1];
  const Bearing& q = track[j];
  const double r = p.t_ms < q.t_ms ? (t - p.t_ms) / (q.t_ms - p.t_ms) : 0.0;
  double d = q.az - p.az;
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return Bearing{wrap_360(p.az + d * r), p.el + (q.el - p.el) * r, t};
}

Vec3 station_position(double lat_deg, double lon_deg) { return astro::sphere_point(kEarthRadiusKm, lat_deg, lon_deg); }

Vec3 bearing_direction(double lat_deg, double lon_deg, double az_deg, double el_deg) {
  const astro::EnuAxes ax = astro::enu_axes(lat_deg, lon_deg);
  const double az = az_deg * kDeg, el = el_deg * kDeg;
  const double e = std::cos(el) * std::sin(az), n = std::cos(el) * std::cos(az), u = std::sin(el);
  return {e * ax.east[0] + n * ax.north[0] + u * ax.up[0], e * ax.east[1] + n * ax.north[1] + u * ax.up[1],
          e * ax.east[2] + n * ax.north[2] + u * ax.up[2]};
}

std::optional<LineMeeting> meet_sight_lines(const Vec3& a, const Vec3& da, const Vec3& b, const Vec3& db) {
  const Vec3 w = sub(a, b);
  const double aa = dot(da, da), bb = dot(da, db), cc = dot(db, db), dd = dot(da, w), ee = dot(db, w);
  const double den = aa * cc - bb * bb;
  if (den < 1e-9) return std::nullopt;
  const double s = (bb * ee - cc * dd) / den;
  const double u = (aa * ee - bb * dd) / den;
  if (!(s > 0 && u > 0)) return std::nullopt;
  const Vec3 p{a[0] + s * da[0], a[1] + s * da[1], a[2] + s * da[2]};
  const Vec3 q{b[0] + u * db[0], b[1] + u * db[1], b[2] + u * db[2]};
  return LineMeeting{{(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2}, norm(sub(p, q))};
}

std::array<double, 2> altitude_range_km(double lat_a, double lon_a, const Bearing& at_a, double lat_b, double lon_b,
                                        const Bearing& at_b, double sigma_deg) {
  const Vec3 a = station_position(lat_a, lon_a), b = station_position(lat_b, lon_b);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double sa : {-sigma_deg, sigma_deg})
    for (double sb : {-sigma_deg, sigma_deg}) {
      const auto m = meet_sight_lines(a, bearing_direction(lat_a, lon_a, at_a.az + sa, at_a.el), b,
                                      bearing_direction(lat_b, lon_b, at_b.az + sb, at_b.el));
      if (!m) continue;
      const double alt = norm(m->midpoint) - kEarthRadiusKm;
      lo = std::min(lo, alt), hi = std::max(hi, alt);
    }
  // No shifted pair meets: the range is unknown (null in the reply), not ±1.8e308.
  if (lo > hi) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  return {lo, hi};
}

bool same_object_likely(double miss_km, double distance_km, double sigma_deg) {
  return miss_km < std::max(0.3, distance_km * sigma_deg * kDeg * 1.5);
}

Triangulation triangulate_tracks(const std::vector<Bearing>& track_a, double lat_a, double lon_a,
                                 const std::vector<Bearing>& track_b, double lat_b, double lon_b, double sigma) {
  Triangulation out;
  const auto refused = [&](std::string reason) {
    out.reason = std::move(reason);
    return out;
  };
  const Vec3 a = station_position(lat_a, lon_a), b = station_position(lat_b, lon_b);
  const double baseline = norm(sub(a, b));
  if (baseline < 0.05) return refused("stations à moins de 50 m — aucune parallaxe exploitable");
  // Tracks come from other stations: an unsorted one would send the interpolation and the
  // middle instant outside the track, so it is refused rather than guessed at.
  for (const auto& [track, label] : {std::pair{&track_a, "A"}, std::pair{&track_b, "B"}})
    if (!in_time_order(*track)) return refused(std::string("pistes non ordonnées dans le temps (piste ") + label + ")");

  std::vector<double> sight_angles;
  std::vector<Solution> sols;
  sight_angles.reserve(track_a.size());
  sols.reserve(track_a.size());
  std::size_t common = 0;  // instants of A that B's track spans
  for (const Bearing& ba : track_a) {
    const auto bb = interpolate_bearing(track_b, ba.t_ms);
    if (!bb) continue;
    ++common;
    const Vec3 da = bearing_direction(lat_a, lon_a, ba.az, ba.el);
    const Vec3 db = bearing_direction(lat_b, lon_b, bb->az, bb->el);
    sight_angles.push_back(std::acos(std::clamp(dot(da, db), -1.0, 1.0)) / kDeg);
    if (const auto m = meet_sight_lines(a, da, b, db)) sols.push_back({ba.t_ms, m->midpoint, m->miss_km, ba, *bb});
  }

  // Without common instants there is no angle to judge: the tracks do not overlap in time.
  if (common < 3)
    return refused("moins de 3 instants communs aux deux pistes (synchronisation ou recouvrement insuffisants)");
  const double parallax = upper_median(sight_angles);
  if (parallax < 2.5 * sigma) {
    out.outcome = Triangulation::Outcome::SameDirections;
    out.baseline_km = baseline;
    out.parallax_deg = parallax;
    out.sigma_deg = sigma;
    return out;
  }
  // The tracks overlap, but their sight lines do not meet in front of both stations: two
  // different objects (or one station's bearings turned), not a matter of timing.
  if (sols.size() < 3)
    return refused("les lignes de visée ne se rencontrent devant les deux stations qu'à " + std::to_string(sols.size()) +
                   " instants sur " + std::to_string(common) +
                   " communs — les deux pistes ne suivent sans doute pas le même objet");

  std::vector<double> alts, dists, misses;
  for (const Solution& s : sols) {
    alts.push_back(norm(s.midpoint) - kEarthRadiusKm);
    dists.push_back(norm(sub(s.midpoint, a)));
    misses.push_back(s.miss_km);
  }
  const double altitude = upper_median(alts), distance = upper_median(dists), miss = upper_median(misses);

  // The range over the same instants as the altitude: at each, the lowest and highest of the
  // compass-shifted meetings and the unshifted one; the medians of those ends then hold the
  // median altitude (each instant's low is at most its altitude, its high at least).
  std::vector<double> lows, highs;
  for (const Solution& s : sols) {
    const double alt = norm(s.midpoint) - kEarthRadiusKm;
    const auto shifted = altitude_range_km(lat_a, lon_a, s.at_a, lat_b, lon_b, s.at_b, sigma);
    lows.push_back(std::isnan(shifted[0]) ? alt : std::min(shifted[0], alt));
    highs.push_back(std::isnan(shifted[1]) ? alt : std::max(shifted[1], alt));
  }
  const std::array<double, 2> range{upper_median(lows), upper_median(highs)};

  double t_mean = 0;
  Vec3 m_mean{0, 0, 0};
  for (const Solution& s : sols) {
    t_mean += s.t_ms;
    for (int k = 0; k < 3; ++k) m_mean[k] += s.midpoint[k];
  }
  t_mean /= double(sols.size());
  for (double& c : m_mean) c /= double(sols.size());
  double stt = 0;
  Vec3 smt{0, 0, 0};
  for (const Solution& s : sols) {
    const double dt = (s.t_ms - t_mean) / 1000.0;
    stt += dt * dt;
    for (int k = 0; k < 3; ++k) smt[k] += (s.midpoint[k] - m_mean[k]) * dt;
  }
  Vec3 v{0, 0, 0};
  if (stt > 1e-9)
    for (int k = 0; k < 3; ++k) v[k] = smt[k] / stt;

  const Vec3& end = sols.back().midpoint;
  const double end_r = norm(end);
  const double end_lat = std::asin(end[2] / end_r) / kDeg;
  const double end_lon = std::atan2(end[1], end[0]) / kDeg;
  // Three-term products with the axes (the east axis's zero included), as the velocity was
  // always projected.
  const astro::EnuAxes ax = astro::enu_axes(end_lat, end_lon);
  out.outcome = Triangulation::Outcome::Triangulated;
  out.terminal = {end_lat, end_lon, end_r - kEarthRadiusKm, {1000 * dot(v, ax.east), 1000 * dot(v, ax.north), 1000 * dot(v, ax.up)}};
  out.n_points = sols.size();
  out.baseline_km = baseline;
  out.distance_km = distance;
  out.altitude_km = altitude;
  out.altitude_range_km = range;
  out.speed_km_h = norm(v) * 3600;
  out.miss_distance_km = miss;
  out.same_object_likely = same_object_likely(miss, distance, sigma);
  out.parallax_deg = parallax;
  out.sigma_deg = sigma;
  out.solid = out.same_object_likely && parallax > 4 * sigma;
  return out;
}

}  // namespace orbit
