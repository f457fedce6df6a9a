// Anchoring of a video track on the sky: each dated pixel through solution A, or through A and B
// blended linearly in time (unit vectors mixed, then renormalised), with the track's length on
// the sky, its angular speed and the camera's drift between the two solutions. Degrees; track
// times in milliseconds on the video's clock.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "solve/sky.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {
using astro::kDeg;
using V3 = std::array<double, 3>;

V3 unit(const RaDec& p) {
  return {std::cos(p.dec * kDeg) * std::cos(p.ra * kDeg), std::cos(p.dec * kDeg) * std::sin(p.ra * kDeg),
          std::sin(p.dec * kDeg)};
}
V3 blend(const V3& from, const V3& to, double w) {
  V3 d{from[0] + w * (to[0] - from[0]), from[1] + w * (to[1] - from[1]), from[2] + w * (to[2] - from[2])};
  const double len = std::max(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1e-12);
  return {d[0] / len, d[1] / len, d[2] / len};
}
}  // namespace

TrackAnchor anchor_video_track_fit(const WcsLite& a, double t_a_ms, const std::optional<WcsLite>& b, double t_b_ms,
                                   const std::vector<TrackPoint>& points, std::optional<double> lat,
                                   std::optional<double> lon, std::optional<double> t0_unix_ms) {
  double span = std::fabs(t_b_ms - t_a_ms);
  if (!(span > 1)) span = 1;  // never less than 1 ms
  // The blend runs from the earlier solution to the later one, so that a point at tA takes A and
  // a point at tB takes B whichever comes first; with tB = tA, B holds from tA + 1 ms on.
  const bool b_first = b && t_b_ms < t_a_ms;
  const bool horizon = lat && lon && t0_unix_ms;

  std::vector<SkyTrackPoint> sky;
  sky.reserve(points.size());
  double path = 0;
  V3 prev{};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    V3 dir = unit(wcs_pixel_to_radec(a, p.x, p.y));
    if (b) {
      const V3 vb = unit(wcs_pixel_to_radec(*b, p.x, p.y));
      if (b_first)
        dir = blend(vb, dir, std::clamp((p.t - t_b_ms) / span, 0.0, 1.0));
      else
        dir = blend(dir, vb, std::clamp((p.t - t_a_ms) / span, 0.0, 1.0));
    }
    if (i > 0) path += angle_deg(prev, dir);
    prev = dir;
    const double ra = std::fmod(std::fmod(std::atan2(dir[1], dir[0]) / kDeg, 360.0) + 360.0, 360.0);
    const double dec = std::asin(std::clamp(dir[2], -1.0, 1.0)) / kDeg;
    SkyTrackPoint o{p.t, ra, dec, std::nullopt};
    if (horizon) {
      const double t = *t0_unix_ms + p.t;
      const auto m = astro::j2000_to_mean_of_date(ra, dec, t);
      o.azel = astro::equatorial_to_horizontal(m.ra, m.dec, *lat, *lon, t);
    }
    sky.push_back(o);
  }

  double duration_s = 0.001;
  if (points.size() >= 2) duration_s = std::fmax((points.back().t - points.front().t) / 1000.0, 0.001);
  // The same pixel under both anchors: a's tangent pixel.
  const double drift =
      b ? angle_deg(unit(RaDec{a.crval[0], a.crval[1]}),
                    unit(b->crpix == a.crpix ? RaDec{b->crval[0], b->crval[1]}
                                             : wcs_pixel_to_radec(*b, a.crpix[0], a.crpix[1])))
        : 0.0;
  return TrackAnchor{std::move(sky), path, path / duration_s, duration_s, drift, b.has_value()};
}

}  // namespace solve
