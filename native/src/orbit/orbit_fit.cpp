// Circular-orbit fit of a dated sky track seen from one station: for each assumed altitude the
// sight lines are carried out to that sphere; the right altitude puts the points on one great
// circle swept at the Kepler rate. Kilometres, seconds, radians inside; degrees in the reply.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "astro/astro.hpp"
#include "orbit/orbit.hpp"

namespace orbit {

namespace {

using astro::kPi;
using astro::kDeg;
constexpr double kGmKm3S2 = 398600.4418;
constexpr double kPlaneScaleRad = 0.005235987755982988;  // 0.3°
constexpr double kAngleScaleRad = 0.0008726646259971648;  // 0.05°
constexpr double kCostOfFailure = std::numeric_limits<double>::max();
constexpr double kEarthRadiusKm = astro::kEarthRadiusKm;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

OrbitFit unusable(const char* reason) {
  OrbitFit out;
  out.reason = reason;
  return out;
}

}  // namespace

TrackGeometry track_geometry(const std::vector<SkyPoint>& track, double lat_deg, double lon_deg) {
  TrackGeometry g;
  const std::size_t n = track.size();
  for (auto* v : {&g.ox, &g.oy, &g.oz, &g.dx, &g.dy, &g.dz, &g.tau_s, &g.obs_dot_sight}) v->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SkyPoint& p = track[i];
    // The station in the equatorial frame: its longitude turned by the sidereal angle.
    const Vec3 o = astro::sphere_point(kEarthRadiusKm, lat_deg, astro::gmst_deg(p.t_ms) + lon_deg);
    g.ox[i] = o[0];
    g.oy[i] = o[1];
    g.oz[i] = o[2];
    const Vec3 d = astro::sphere_point(1.0, p.dec, p.ra);  // the unit sight direction
    g.dx[i] = d[0];
    g.dy[i] = d[1];
    g.dz[i] = d[2];
    g.tau_s[i] = (p.t_ms - track.front().t_ms) / 1000.0;
    g.obs_dot_sight[i] = g.ox[i] * g.dx[i] + g.oy[i] * g.dy[i] + g.oz[i] * g.dz[i];
  }
  for (double t : g.tau_s) g.tau_mean += t;
  if (n) g.tau_mean /= double(n);
  return g;
}

namespace {

// Sums in four interleaved partial sums, added pairwise at the end: a fixed order, so a fit
// gives the same bits on every run and machine, and the sums vectorise.
using Lanes = double __attribute__((vector_size(32)));

Lanes load_lanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
double lane_total(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }
using LaneMask = long __attribute__((vector_size(32)));  // a comparison of Lanes

// Σ a_i · b_i.
double sum_products(const double* a, const double* b, std::size_t n) {
  Lanes acc = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) acc += load_lanes(a + i) * load_lanes(b + i);
  double tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return lane_total(acc) + tail;
}

// atan(t) for |t| <= 0.05 by its series to t^11 (the next term is below 1e-17 of t); on a
// double or on four lanes.
template <class T>
T small_atan(T t) {
  const T t2 = t * t;
  return t * (1 - t2 * (1.0 / 3 - t2 * (1.0 / 5 - t2 * (1.0 / 7 - t2 * (1.0 / 9 - t2 * (1.0 / 11))))));
}

struct Scratch {
  std::vector<double> ux, uy, uz, x, y, h, step, phi;
  void resize(std::size_t n) {
    for (auto* v : {&ux, &uy, &uz, &x, &y, &h, &step, &phi}) v->resize(n);
  }
};

}  // namespace

AltitudeHypothesis evaluate_altitude(const TrackGeometry& g, double h_km) {
  AltitudeHypothesis out;
  const std::size_t n = g.dx.size();
  if (n == 0) return out;
  const double r = kEarthRadiusKm + h_km;
  const double inv_r = 1.0 / r;
  const double disc0 = r * r - kEarthRadiusKm * kEarthRadiusKm;
  // Scratch reused across the hundreds of altitudes of one fit.
  thread_local Scratch w;
  w.resize(n);
  double* __restrict ux = w.ux.data();
  double* __restrict uy = w.uy.data();
  double* __restrict uz = w.uz.data();
  const double* __restrict ob = g.obs_dot_sight.data();
  const double* __restrict ox = g.ox.data();
  const double* __restrict oy = g.oy.data();
  const double* __restrict oz = g.oz.data();
  const double* __restrict dx = g.dx.data();
  const double* __restrict dy = g.dy.data();
  const double* __restrict dz = g.dz.data();

  // Points on the sphere. Above the ground (disc0 > 0) every sight line from the station meets
  // the sphere ahead of it, so the loop needs no test: a NaN from a degenerate input reaches the
  // cost, which then fails the test. Otherwise each line is checked.
  if (!(disc0 > 0)) {
    for (std::size_t i = 0; i < n; ++i) {
      const double b = ob[i];
      const double disc = b * b + disc0;
      if (!(disc > 0) || !(std::sqrt(disc) - b > 0)) return out;
    }
  }
  // The points and their second moments about the origin in one pass, four lanes at a time;
  // the sums keep the order of sum_products (lane sums, then the tail).
  Lanes m00 = {0, 0, 0, 0}, m01 = m00, m02 = m00, m11 = m00, m12 = m00, m22 = m00;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes b = load_lanes(ob + i);
    const Lanes q = b * b + disc0;
    Lanes root;
    for (int j = 0; j < 4; ++j) root[j] = std::sqrt(q[j]);
    const Lanes dist = root - b;
    const Lanes px = (load_lanes(ox + i) + dist * load_lanes(dx + i)) * inv_r;
    const Lanes py = (load_lanes(oy + i) + dist * load_lanes(dy + i)) * inv_r;
    const Lanes pz = (load_lanes(oz + i) + dist * load_lanes(dz + i)) * inv_r;
    std::memcpy(ux + i, &px, sizeof px);
    std::memcpy(uy + i, &py, sizeof py);
    std::memcpy(uz + i, &pz, sizeof pz);
    m00 += px * px, m01 += px * py, m02 += px * pz, m11 += py * py, m12 += py * pz, m22 += pz * pz;
  }
  double t00 = 0, t01 = 0, t02 = 0, t11 = 0, t12 = 0, t22 = 0;
  for (; i < n; ++i) {
    const double b = ob[i];
    const double dist = std::sqrt(b * b + disc0) - b;
    ux[i] = (ox[i] + dist * dx[i]) * inv_r;
    uy[i] = (oy[i] + dist * dy[i]) * inv_r;
    uz[i] = (oz[i] + dist * dz[i]) * inv_r;
    t00 += ux[i] * ux[i], t01 += ux[i] * uy[i], t02 += ux[i] * uz[i];
    t11 += uy[i] * uy[i], t12 += uy[i] * uz[i], t22 += uz[i] * uz[i];
  }

  // Iterative symmetric solver on the moments, eigenvalues ascending, ties keep the lower index.
  const double s00 = lane_total(m00) + t00, s01 = lane_total(m01) + t01, s02 = lane_total(m02) + t02;
  const double s11 = lane_total(m11) + t11, s12 = lane_total(m12) + t12, s22 = lane_total(m22) + t22;
  Eigen::Matrix3d s;
  s << s00, s01, s02, s01, s11, s12, s02, s12, s22;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(s);
  if (eig.info() != Eigen::Success) return out;
  const auto& ev = eig.eigenvalues();
  int k = 0;
  if (ev(1) < ev(k)) k = 1;
  if (ev(2) < ev(k)) k = 2;
  Eigen::Vector3d nv = eig.eigenvectors().col(k);
  nv.normalize();
  const Vec3 normal{nv(0), nv(1), nv(2)};

  const Vec3 u0{ux[0], uy[0], uz[0]};
  const double n0 = dot(normal, u0);
  Vec3 e1{u0[0] - n0 * normal[0], u0[1] - n0 * normal[1], u0[2] - n0 * normal[2]};
  const double e1n = std::sqrt(dot(e1, e1));
  for (double& c : e1) c /= e1n;
  const Vec3 e2{normal[1] * e1[2] - normal[2] * e1[1], normal[2] * e1[0] - normal[0] * e1[2],
                normal[0] * e1[1] - normal[1] * e1[0]};

  // Distance from the plane (only its sum of squares is kept, in the order of sum_products)
  // and in-plane coordinates.
  double* __restrict x = w.x.data();
  double* __restrict y = w.y.data();
  Lanes hh = {0, 0, 0, 0};
  for (i = 0; i + 4 <= n; i += 4) {
    const Lanes px = load_lanes(ux + i), py = load_lanes(uy + i), pz = load_lanes(uz + i);
    const Lanes h = normal[0] * px + normal[1] * py + normal[2] * pz;
    const Lanes qx = px * e1[0] + py * e1[1] + pz * e1[2];
    const Lanes qy = px * e2[0] + py * e2[1] + pz * e2[2];
    std::memcpy(x + i, &qx, sizeof qx);
    std::memcpy(y + i, &qy, sizeof qy);
    hh += h * h;
  }
  double h_tail = 0;
  for (; i < n; ++i) {
    const double h = normal[0] * ux[i] + normal[1] * uy[i] + normal[2] * uz[i];
    x[i] = ux[i] * e1[0] + uy[i] * e1[1] + uz[i] * e1[2];
    y[i] = ux[i] * e2[0] + uy[i] * e2[1] + uz[i] * e2[2];
    h_tail += h * h;
  }
  const double plane_rms = std::sqrt((lane_total(hh) + h_tail) / double(n));

  // In-plane angles, each brought next to the previous one: the first by atan2, then the sum of
  // the steps between successive samples, each step in (-π, π]. Successive samples of a track
  // are close, so a step is nearly always a small angle, taken by its series; the others by
  // atan2.
  double* __restrict step = w.step.data();
  int wide = 0;
  for (i = 1; i + 4 <= n; i += 4) {
    const Lanes xp = load_lanes(x + i - 1), yp = load_lanes(y + i - 1);
    const Lanes xi = load_lanes(x + i), yi = load_lanes(y + i);
    const Lanes cross = xp * yi - yp * xi;
    const Lanes along = xp * xi + yp * yi;
    const Lanes abs_cross = (Lanes)((LaneMask)cross & 0x7fffffffffffffffL);
    const LaneMask small = (along > 0) & (abs_cross <= 0.05 * along);
    const Lanes t = small_atan(cross / along);
    std::memcpy(step + i, &t, sizeof t);
    for (int j = 0; j < 4; ++j) wide += int(small[j] == 0);
  }
  for (; i < n; ++i) {
    const double cross = x[i - 1] * y[i] - y[i - 1] * x[i];
    const double along = x[i - 1] * x[i] + y[i - 1] * y[i];
    const bool small = (along > 0) & (std::fabs(cross) <= 0.05 * along);
    step[i] = small_atan(cross / along);
    wide += int(!small);
  }
  if (wide)
    for (std::size_t i = 1; i < n; ++i) {
      const double cross = x[i - 1] * y[i] - y[i - 1] * x[i];
      const double along = x[i - 1] * x[i] + y[i - 1] * y[i];
      if (!(along > 0 && std::fabs(cross) <= 0.05 * along)) step[i] = std::atan2(cross, along);
    }
  double* phi = w.phi.data();
  phi[0] = std::atan2(y[0], x[0]);
  for (std::size_t i = 1; i < n; ++i) phi[i] = phi[i - 1] + step[i];

  // Straight-line least squares φ = a + ω τ on the centred times.
  double* dt = w.h.data();  // the plane distances are no longer needed
  for (std::size_t i = 0; i < n; ++i) dt[i] = g.tau_s[i] - g.tau_mean;
  const double sxx = sum_products(dt, dt, n);
  if (sxx < 1e-9) return out;
  double phi_sum = 0;
  {
    Lanes acc = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) acc += load_lanes(phi + i);
    for (; i < n; ++i) phi_sum += phi[i];
    phi_sum += lane_total(acc);
  }
  const double sxy = sum_products(dt, phi, n);  // Σ(τ−τ̄)(φ−φ̄) = Σ(τ−τ̄)φ
  const double omega = sxy / sxx;
  const double a0 = phi_sum / double(n) - omega * g.tau_mean;
  double* e = w.x.data();  // the in-plane coordinates are no longer needed
  for (std::size_t i = 0; i < n; ++i) e[i] = phi[i] - a0 - omega * g.tau_s[i];
  const double angle_rms = std::sqrt(sum_products(e, e, n) / double(n));

  const double omega_k = std::sqrt(kGmKm3S2 / (r * r * r));
  const double m = (std::fabs(omega) - omega_k) / omega_k;
  out.cost = m * m + 0.1 * (plane_rms / kPlaneScaleRad) * (plane_rms / kPlaneScaleRad) +
             0.1 * (angle_rms / kAngleScaleRad) * (angle_rms / kAngleScaleRad);
  out.omega = std::fabs(omega);
  out.omega_kepler = omega_k;
  out.plane_rms_deg = plane_rms / kDeg;
  out.theta_rms_deg = angle_rms / kDeg;
  out.normal = normal;
  // Degenerate numbers (an infinite or NaN time or angle) are no test at all.
  out.ok = std::isfinite(out.cost);
  return out;
}

AltitudeSearch search_altitude(const std::function<AltitudeHypothesis(double)>& test) {
  AltitudeSearch out;
  bool any = false;
  double best_cost = 0;
  for (int step = 0; step <= 370; ++step) {
    const double h = 150.0 + 5.0 * step;
    const AltitudeHypothesis t = test(h);
    if (!t.ok) continue;
    if (!any || t.cost < best_cost) any = true, best_cost = t.cost, out.coarse_h_km = h;
  }
  if (!any) return out;
  double lo = std::max(out.coarse_h_km - 6.0, 150.0), hi = std::min(out.coarse_h_km + 6.0, 2000.0);
  auto cost_at = [&](double h) {
    const AltitudeHypothesis t = test(h);
    return t.ok ? t.cost : kCostOfFailure;
  };
  for (int i = 0; i < 40; ++i) {
    const double third = (hi - lo) / 3.0;
    const double m1 = lo + third, m2 = hi - third;
    if (cost_at(m1) < cost_at(m2)) hi = m2;
    else lo = m1;
  }
  out.h_km = (lo + hi) / 2.0;
  out.last = test(out.h_km);
  out.found = out.last.ok;
  return out;
}

OrbitFit assess_fit(const AltitudeHypothesis& last, double h_km, double arc_s, std::size_t n_points) {
  OrbitFit out;
  out.h_km = h_km;
  out.kepler_mismatch = std::fabs(last.omega - last.omega_kepler) / last.omega_kepler;
  out.plane_rms_deg = last.plane_rms_deg;
  out.theta_rms_deg = last.theta_rms_deg;
  const double mismatch = out.kepler_mismatch;
  // A value equal to its bound passes.
  if (mismatch > 0.1 || last.plane_rms_deg > 0.5 || last.theta_rms_deg > 0.03) {
    out.outcome = OrbitFit::Outcome::Rejected;
    return out;
  }
  out.outcome = OrbitFit::Outcome::Fitted;
  out.solid = arc_s >= 15 && last.theta_rms_deg < 0.01 && last.plane_rms_deg < 0.2 && mismatch < 0.03;
  // The fold of acos|n_z| reads a retrograde 97° orbit as 83°: only the plane's tilt is known.
  out.inclination_deg = std::acos(std::fabs(last.normal[2])) / kDeg;
  out.period_min = 2 * kPi / last.omega_kepler / 60.0;
  out.speed_km_s = (kEarthRadiusKm + h_km) * last.omega_kepler;
  out.arc_s = arc_s;
  out.n_points = n_points;
  return out;
}

OrbitFit orbit_fit(const std::vector<SkyPoint>& track, double lat_deg, double lon_deg) {
  if (track.size() < 8) return unusable("moins de 8 points datés — arc trop pauvre pour contraindre une orbite");
  // The track is used as given: a reversed one has a negative arc and gets this reason.
  const double arc = (track.back().t_ms - track.front().t_ms) / 1000.0;
  if (arc < 10) return unusable("arc de moins de 10 s — la vitesse angulaire n'est pas assez contrainte");
  const TrackGeometry g = track_geometry(track, lat_deg, lon_deg);
  const AltitudeSearch s = search_altitude([&](double h) { return evaluate_altitude(g, h); });
  if (!s.found) return unusable("géométrie de visée invalide");
  return assess_fit(s.last, s.h_km, arc, track.size());
}

}  // namespace orbit
