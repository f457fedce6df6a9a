// orbit_fit, triangulate_tracks and dark_flight: arguments read in their order with the JSON
// reader's texts, then one body of the trajectory module, whose record makes the reply.
#include "astro/astro.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/orbit_json.hpp"
#include "orbit/orbit.hpp"

namespace lib {

namespace {

hc::Expected<orbit::SkyPoint> read_sky_point(const json& v) {
  auto r = read_number_record3(v, "struct SkyPoint", {"ra", "dec", "t_ms"});
  if (!r) return hc::fail(r.error());
  return orbit::SkyPoint{(*r)[0], (*r)[1], (*r)[2]};
}

hc::Expected<orbit::Bearing> read_bearing(const json& v) {
  auto r = read_number_record3(v, "struct Bearing", {"az", "el", "t_ms"});
  if (!r) return hc::fail(r.error());
  return orbit::Bearing{(*r)[0], (*r)[1], (*r)[2]};
}

constexpr std::size_t kMaxWindPoints = 20000;

hc::Expected<orbit::WindPoint> read_wind_point(const json& v) {
  auto r = read_point3(v);  // [altitude m, from deg, speed m/s]: "a tuple of size 3"
  if (!r) return hc::fail(r.error());
  return orbit::WindPoint{(*r)[0], (*r)[1], (*r)[2]};
}

hc::Expected<orbit::Vec3> read_velocity(const json& v) { return read_fixed_array<3>(v, "an array of length 3", read_f64); }

}  // namespace

void register_orbit_commands() {
  register_command("orbit_fit", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    auto track = a.list<orbit::SkyPoint>("track", read_sky_point);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    // The fit meets the sky through the sidereal angle of each instant: positions of date.
    // Positions of the star catalogue's frame ("j2000": plate solutions, anchored tracks) are
    // carried to their date first; absent or "date", they are taken as they come.
    const std::optional<std::string> frame = a.opt_text("frame");
    if (frame && *frame != "j2000" && *frame != "date") return hc::fail("repère attendu : j2000 ou date");
    if (frame && *frame == "j2000")
      for (auto& p : track) {
        const auto m = astro::j2000_to_mean_of_date(p.ra, p.dec, p.t_ms);
        p.ra = m.ra, p.dec = m.dec;
      }
    return Reply::of(orbit_fit_json(orbit::orbit_fit(track, lat, lon)));
  });
  register_command("triangulate_tracks", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    auto track_a = a.list<orbit::Bearing>("trackA", read_bearing);
    const double lat_a = a.f64("latA");
    const double lon_a = a.f64("lonA");
    auto track_b = a.list<orbit::Bearing>("trackB", read_bearing);
    const double lat_b = a.f64("latB");
    const double lon_b = a.f64("lonB");
    const double sigma = a.f64("sigmaDeg");
    return Reply::of(triangulation_json(orbit::triangulate_tracks(track_a, lat_a, lon_a, track_b, lat_b, lon_b, sigma)));
  });
  register_command("dark_flight", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    const double alt = a.f64("altKm");
    const orbit::Vec3 v = a.record<orbit::Vec3>("vEnuMS", read_velocity);
    // Absent or null is no wind, the same as an empty list.
    auto winds = a.opt_list<orbit::WindPoint>("winds", read_wind_point);
    // A radiosonde gives a few thousand levels; a longer list is no profile the fall can use.
    if (winds.size() > kMaxWindPoints)
      return hc::fail("profil de vents trop long : " + std::to_string(winds.size()) + " points, au plus " +
                      std::to_string(kMaxWindPoints));
    return Reply::of(strewn_field_json(orbit::dark_flight(lat, lon, alt, v, winds)));
  });
}

}  // namespace lib
