// dovrenet_passes and identify_remote (asynchronous): passes and identification from the local
// element-set catalogue first, from the maker's web service when no local answer can be made.
#include <limits>

#include "backend/network_passes.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/tle_json.hpp"

namespace lib {

void register_passes_commands() {
  register_command("dovrenet_passes", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    const std::optional<std::uint32_t> hours = a.opt_u32("hours");
    const tle::Context ctx = tle_context();
    auto local = [&](std::uint32_t local_hours) -> hc::Expected<json> {
      auto cat = tle::load_catalogue_shared(false, ctx);
      if (!cat) return hc::fail(cat.error());
      return passes_json(tle::local_passes(**cat, lat, lon, local_hours, ctx));
    };
    auto out = backend::dovrenet_passes(lat, lon, hours, local, backend::web_service(backend::kPassesTimeoutMs));
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });

  register_command("identify_remote", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    const std::string t_iso = a.text("tIso");
    const double az = a.f64("az");
    const double el = a.f64("el");
    // The sighting's motion when the caller knows it: rate (degrees per second) and direction
    // (degrees from straight up towards larger azimuths); a satellite moving otherwise is no match.
    const std::optional<double> rate = a.opt_f64("rateDegS");
    const std::optional<double> dir = a.opt_f64("dirDeg");
    std::optional<tle::SkyMotion> motion;
    if (rate) motion = tle::SkyMotion{*rate, dir ? *dir : std::numeric_limits<double>::quiet_NaN()};
    const tle::Context ctx = tle_context();
    // The local failure (no catalogue, or a time text that does not read) is dropped.
    auto local = [&]() -> std::optional<json> {
      auto cat = tle::load_catalogue_shared(false, ctx);
      if (!cat) return std::nullopt;
      auto t_ms = tle::parse_iso_time(t_iso);
      if (!t_ms) return std::nullopt;
      return identification_json(
          tle::local_identify(**cat, lat, lon, *t_ms, az, el, backend::kIdentifyMaxSepDeg, ctx, motion));
    };
    auto out =
        backend::identify_remote(lat, lon, t_iso, az, el, local, backend::web_service(backend::kIdentifyTimeoutMs));
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });
}

}  // namespace lib
