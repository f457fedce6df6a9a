// Dark flight: four stony spheres (3500 kg/m³) fall from the end of the luminous path through
// an exponential atmosphere, drifted by an optional wind profile, integrated by classical RK4
// on a flat Earth; the displacement becomes latitude and longitude at the end. SI units inside.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "orbit/orbit.hpp"

namespace orbit {

namespace {

using astro::kPi;
using astro::kDeg;
constexpr double kFourPiDensity = 43982.2971502571;  // 4π · 3500
constexpr double kGravity = 9.81;
constexpr double kStep = 0.05;
constexpr double kMaxFall = 3600.0;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kMasses[] = {0.01, 0.1, 1.0, 10.0};

double air_density(double z) { return 1.225 * std::exp(-std::max(z, 0.0) / 8500.0); }

struct Wind {
  double e = 0, n = 0;
};

Wind wind_vector(const WindPoint& p) {
  const double towards = (p.from_deg + 180.0) * kDeg;
  return {p.speed_m_s * std::sin(towards), p.speed_m_s * std::cos(towards)};
}

// The profile and, for each point from the second on, the highest altitude among the points
// from the second up to it: never decreasing, so the first point at or above an altitude is
// found by bisection, and it is the point that a scan in the order received finds first,
// whether the profile is sorted or not.
struct Profile {
  explicit Profile(const std::vector<WindPoint>& w) : winds(w), reach(w.size(), -HUGE_VAL) {
    double top = -HUGE_VAL;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].alt_m > top) top = w[i].alt_m;  // a NaN altitude is never at or above anything
      reach[i] = top;
    }
  }
  const std::vector<WindPoint>& winds;
  std::vector<double> reach;
};

// Linear in altitude between the profile's points (in the order received), constant beyond.
Wind wind_at(const Profile& p, double z) {
  const std::vector<WindPoint>& winds = p.winds;
  if (winds.empty()) return {};
  if (z <= winds.front().alt_m) return wind_vector(winds.front());
  if (std::isnan(z)) return wind_vector(winds.back());  // at or below no point
  const std::size_t i = static_cast<std::size_t>(std::lower_bound(p.reach.begin() + 1, p.reach.end(), z) - p.reach.begin());
  if (i < winds.size()) {
    const Wind lo = wind_vector(winds[i - 1]), hi = wind_vector(winds[i]);
    const double f = (z - winds[i - 1].alt_m) / std::max(winds[i].alt_m - winds[i - 1].alt_m, 1.0);
    return {lo.e + (hi.e - lo.e) * f, lo.n + (hi.n - lo.n) * f};
  }
  return wind_vector(winds.back());
}

// State (E, N, z, vE, vN, vU) and its time derivative.
using State = std::array<double, 6>;

State slope(const State& s, double k, const Profile& winds) {
  const Wind w = wind_at(winds, s[2]);
  const double ue = s[3] - w.e, un = s[4] - w.n, uu = s[5];
  const double speed = std::sqrt(ue * ue + un * un + uu * uu);
  const double drag = air_density(s[2]) * k * speed;
  return {s[3], s[4], s[5], -drag * ue, -drag * un, -drag * uu - kGravity};
}

State advance(const State& s, const State& d, double h) {
  State out;
  for (int i = 0; i < 6; ++i) out[i] = s[i] + d[i] * h;
  return out;
}

}  // namespace

FallEnd integrate_fall(double mass_kg, double alt_km, const Vec3& v, const std::vector<WindPoint>& winds) {
  const double radius = std::cbrt(3.0 * mass_kg / kFourPiDensity);
  const double k = 0.35 * kPi * radius * radius / mass_kg;
  State s{0, 0, alt_km * 1000.0, v[0], v[1], v[2]};
  const Profile profile(winds);
  double t = 0;
  while (t < kMaxFall) {
    const State k1 = slope(s, k, profile);
    const State k2 = slope(advance(s, k1, kStep / 2), k, profile);
    const State k3 = slope(advance(s, k2, kStep / 2), k, profile);
    const State k4 = slope(advance(s, k3, kStep), k, profile);
    for (int i = 0; i < 6; ++i) s[i] += (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]) * kStep / 6.0;
    t += kStep;
    // The end is the state after the step that reached the ground, not interpolated back to
    // z = 0; a body still falling at 3600 s ends where it is.
    if (s[2] <= 0) break;
  }
  return {s[0], s[1], s[2], t};
}

StrewnField dark_flight(double lat_deg, double lon_deg, double alt_km, const Vec3& v, const std::vector<WindPoint>& winds) {
  StrewnField out;
  if (!(alt_km >= 5 && alt_km <= 60)) {
    out.reason = "altitude d'extinction hors du domaine du vol sombre (5-60 km)";
    return out;
  }
  if (std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) > 8000) {
    out.reason =
        "vitesse au point terminal > 8 km/s — le vol lumineux n'était pas fini, le point d'extinction est plus loin";
    return out;
  }
  const double per_deg_lon = kMetresPerDegree * std::max(std::cos(lat_deg * kDeg), 0.01);
  for (double m : kMasses) {
    const FallEnd end = integrate_fall(m, alt_km, v, winds);
    // Latitude and longitude are not wrapped into their ranges.
    out.impacts.push_back({m, lat_deg + end.north_m / kMetresPerDegree, lon_deg + end.east_m / per_deg_lon,
                           std::sqrt(end.east_m * end.east_m + end.north_m * end.north_m) / 1000.0, end.t_s});
  }
  out.computed = true;
  out.wind_profile_points = winds.size();
  return out;
}

}  // namespace orbit
