// dovrenet_passes and identify_remote (asynchronous): passes and identification from the local
// element-set catalogue first, from the maker's web service when no local answer can be made.
#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/network_passes.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/tle_json.hpp"

namespace lib {

namespace {

constexpr double kMaxPassWindowMs = 24 * 3'600'000.0;
constexpr double kPassWindowLeadMs = 15 * 60'000.0;

}  // namespace

void register_passes_commands() {
  register_command("dovrenet_passes", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    const std::optional<std::uint32_t> hours = a.opt_u32("hours");
    // A window of the past or future (Unix ms) instead of the coming hours, and the lowest
    // culmination kept (degrees): what a review asks to check the events of one stretch of
    // the night against, whatever the size of the catalogue.
    const std::optional<double> from_ms = a.opt_f64("fromMs");
    const std::optional<double> to_ms = a.opt_f64("toMs");
    const std::optional<double> min_el = a.opt_f64("minEl");
    if (from_ms && !(to_ms && *to_ms > *from_ms && *to_ms - *from_ms <= kMaxPassWindowMs && *from_ms >= 0))
      return hc::fail("fenêtre de passages invalide (fromMs < toMs, 24 h au plus)");
    const tle::Context ctx = tle_context();
    auto local = [&](std::uint32_t local_hours) -> hc::Expected<json> {
      auto cat = tle::load_catalogue_shared(false, ctx);
      if (!cat) return hc::fail(cat.error());
      if (!from_ms) return passes_json(tle::local_passes(**cat, lat, lon, local_hours, ctx));
      // Sampled from a little before the window, so that a pass under way at its start is whole.
      const double start = std::max(0.0, *from_ms - kPassWindowLeadMs);
      tle::Context at = ctx;
      at.now_unix_ms = [start] { return static_cast<std::int64_t>(start); };
      const auto span_h = static_cast<std::uint32_t>(std::ceil((*to_ms - start) / 3'600'000.0));
      tle::PassList list = tle::local_passes(**cat, lat, lon, std::max<std::uint32_t>(1, span_h), at);
      std::erase_if(list.passes, [&](const tle::SatellitePass& p) {
        return p.pass.end_ms < *from_ms || p.pass.start_ms > *to_ms || (min_el && p.pass.max_el < *min_el);
      });
      return passes_json(list);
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
