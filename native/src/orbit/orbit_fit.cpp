// Circular-orbit fit of a dated sky track seen from one station: for each assumed altitude the
// sight lines are carried out to that sphere; the right altitude puts the points on one great
// circle swept at the Kepler rate. Kilometres, seconds, radians inside; degrees in the reply.
#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>

#include "orbit/orbit.hpp"

namespace orbit {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kGmKm3S2 = 398600.4418;
constexpr double kPlaneScaleRad = 0.005235987755982988;  // 0.3°
constexpr double kAngleScaleRad = 0.0008726646259971648;  // 0.05°
constexpr double kCostOfFailure = std::numeric_limits<double>::max();

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Mean sidereal angle of a Unix time, degrees in [0, 360).
double sidereal_deg(double t_ms) {
  const double g = 280.46061837 + 360.98564736629 * (t_ms / 86400000.0 - 10957.5);
  return std::fmod(std::fmod(g, 360.0) + 360.0, 360.0);
}

json rejected_reply(const AltitudeHypothesis& last, double h_km) {
  const double mismatch = std::fabs(last.omega - last.omega_kepler) / last.omega_kepler;
  return json{{"fitted", false},
              {"reason", "aucune orbite circulaire basse ne colle (écart Kepler " + fixed_text(100 * mismatch, 0) +
                             " %, planéité " + fixed_text(last.plane_rms_deg, 2) + "°, uniformité " +
                             fixed_text(last.theta_rms_deg, 3) +
                             "°) — mouvement non orbital (avion, proche, erratique) ou arc trop bruité"},
              {"best_h_km", h_km},
              {"kepler_mismatch", mismatch},
              {"plane_rms_deg", last.plane_rms_deg},
              {"theta_rms_deg", last.theta_rms_deg}};
}

json reason_only(const char* reason) { return json{{"fitted", false}, {"reason", reason}}; }

}  // namespace

TrackGeometry track_geometry(const std::vector<SkyPoint>& track, double lat_deg, double lon_deg) {
  TrackGeometry g;
  const std::size_t n = track.size();
  g.observer.resize(n);
  g.sight.resize(n);
  g.tau_s.resize(n);
  const double lat = lat_deg * kDeg;
  for (std::size_t i = 0; i < n; ++i) {
    const SkyPoint& p = track[i];
    const double theta = (sidereal_deg(p.t_ms) + lon_deg) * kDeg;
    g.observer[i] = {kEarthRadiusKm * std::cos(lat) * std::cos(theta), kEarthRadiusKm * std::cos(lat) * std::sin(theta),
                     kEarthRadiusKm * std::sin(lat)};
    const double ra = p.ra * kDeg, dec = p.dec * kDeg;
    g.sight[i] = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    g.tau_s[i] = (p.t_ms - track.front().t_ms) / 1000.0;
  }
  g.obs_dot_sight.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.obs_dot_sight[i] = dot(g.observer[i], g.sight[i]);
  for (double t : g.tau_s) g.tau_mean += t;
  if (n) g.tau_mean /= double(n);
  return g;
}

// atan(t) for |t| <= 0.05 by its series to t^11 (the next term is below 1e-17 of t), else
// atan2: successive samples of a track are close, so the increments are small.
double angle_step(double cross, double along) {
  if (along > 0 && std::fabs(cross) <= 0.05 * along) {
    const double t = cross / along, t2 = t * t;
    return t * (1 - t2 * (1.0 / 3 - t2 * (1.0 / 5 - t2 * (1.0 / 7 - t2 * (1.0 / 9 - t2 * (1.0 / 11))))));
  }
  return std::atan2(cross, along);
}

AltitudeHypothesis evaluate_altitude(const TrackGeometry& g, double h_km) {
  AltitudeHypothesis out;
  const std::size_t n = g.sight.size();
  if (n == 0) return out;
  const double r = kEarthRadiusKm + h_km;
  const double inv_r = 1.0 / r;
  const double disc0 = r * r - kEarthRadiusKm * kEarthRadiusKm;
  // Scratch reused across the hundreds of altitudes of one fit.
  thread_local std::vector<Vec3> u;
  thread_local std::vector<double> phi;
  u.resize(n);
  phi.resize(n);
  double s00 = 0, s01 = 0, s02 = 0, s11 = 0, s12 = 0, s22 = 0;
  // No branch in the loop: a sight line that misses the sphere (or meets it behind the station)
  // marks the whole test failed after it.
  bool missed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& o = g.observer[i];
    const Vec3& d = g.sight[i];
    const double b = g.obs_dot_sight[i];
    const double disc = b * b + disc0;
    const double dist = std::sqrt(disc > 0 ? disc : 0.0) - b;
    missed |= !(disc > 0) | !(dist > 0);
    const Vec3 p{(o[0] + dist * d[0]) * inv_r, (o[1] + dist * d[1]) * inv_r, (o[2] + dist * d[2]) * inv_r};
    u[i] = p;
    s00 += p[0] * p[0], s01 += p[0] * p[1], s02 += p[0] * p[2];
    s11 += p[1] * p[1], s12 += p[1] * p[2], s22 += p[2] * p[2];
  }
  if (missed) return out;
  // Second moments about the origin; iterative symmetric solver, eigenvalues ascending, ties
  // keep the lower index.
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

  const double n0 = dot(normal, u[0]);
  Vec3 e1{u[0][0] - n0 * normal[0], u[0][1] - n0 * normal[1], u[0][2] - n0 * normal[2]};
  const double e1n = std::sqrt(dot(e1, e1));
  for (double& c : e1) c /= e1n;
  const Vec3 e2{normal[1] * e1[2] - normal[2] * e1[1], normal[2] * e1[0] - normal[0] * e1[2],
                normal[0] * e1[1] - normal[1] * e1[0]};
  // In-plane angles, each brought next to the previous one: the sum of the steps between
  // successive samples, each step in (-π, π].
  double plane_sq = 0, phi_sum = 0, sxy = 0, sxx = 0;
  double px = 1, py = 0, prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double h = dot(normal, u[i]);
    plane_sq += h * h;
    const double x = dot(u[i], e1), y = dot(u[i], e2);
    const double a = i == 0 ? std::atan2(y, x) : prev + angle_step(px * y - py * x, px * x + py * y);
    phi[i] = prev = a;
    px = x, py = y;
    const double dt = g.tau_s[i] - g.tau_mean;
    phi_sum += a;
    sxy += dt * a;  // Σ(τ−τ̄)(φ−φ̄) = Σ(τ−τ̄)φ
    sxx += dt * dt;
  }
  const double plane_rms = std::sqrt(plane_sq / double(n));
  if (sxx < 1e-9) return out;
  const double omega = sxy / sxx;
  const double a0 = phi_sum / double(n) - omega * g.tau_mean;
  double resid_sq = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = phi[i] - a0 - omega * g.tau_s[i];
    resid_sq += e * e;
  }
  const double angle_rms = std::sqrt(resid_sq / double(n));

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

json orbit_fit_reply(const AltitudeHypothesis& last, double h_km, double arc_s, std::size_t n_points) {
  const double mismatch = std::fabs(last.omega - last.omega_kepler) / last.omega_kepler;
  // A value equal to its bound passes.
  if (mismatch > 0.1 || last.plane_rms_deg > 0.5 || last.theta_rms_deg > 0.03) return rejected_reply(last, h_km);
  const bool solid = arc_s >= 15 && last.theta_rms_deg < 0.01 && last.plane_rms_deg < 0.2 && mismatch < 0.03;
  // The fold of acos|n_z| reads a retrograde 97° orbit as 83°: only the plane's tilt is known.
  const double inclination = std::acos(std::fabs(last.normal[2])) / kDeg;
  return json{{"fitted", true},
              {"schema", "halvorn-corvada/orbit-fit@1"},
              {"altitude_km", h_km},
              {"period_min", 2 * kPi / last.omega_kepler / 60.0},
              {"speed_km_s", (kEarthRadiusKm + h_km) * last.omega_kepler},
              {"inclination_deg", inclination},
              {"kepler_mismatch", mismatch},
              {"plane_rms_deg", last.plane_rms_deg},
              {"theta_rms_deg", last.theta_rms_deg},
              {"arc_s", arc_s},
              {"n_points", n_points},
              {"quality", solid ? "solide" : "incertaine"},
              {"note",
               "Hypothèse orbite quasi circulaire. L'altitude est contrainte par l'accord entre la vitesse angulaire mesurée "
               "(ancrage étoiles) et la vitesse képlérienne — pas par la parallaxe."}};
}

json orbit_fit(const std::vector<SkyPoint>& track, double lat_deg, double lon_deg) {
  if (track.size() < 8) return reason_only("moins de 8 points datés — arc trop pauvre pour contraindre une orbite");
  // The track is used as given: a reversed one has a negative arc and gets this reason.
  const double arc = (track.back().t_ms - track.front().t_ms) / 1000.0;
  if (arc < 10) return reason_only("arc de moins de 10 s — la vitesse angulaire n'est pas assez contrainte");
  const TrackGeometry g = track_geometry(track, lat_deg, lon_deg);
  const AltitudeSearch s = search_altitude([&](double h) { return evaluate_altitude(g, h); });
  if (!s.found) return reason_only("géométrie de visée invalide");
  return orbit_fit_reply(s.last, s.h_km, arc, track.size());
}

}  // namespace orbit
