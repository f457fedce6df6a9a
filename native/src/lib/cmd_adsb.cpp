// adsb_snapshot (asynchronous): the aircraft around the station from the OpenSky Network.
#include <chrono>

#include "backend/adsb.hpp"
#include "backend/settings.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"

namespace lib {

namespace {

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  // Wall-clock time, which can jump when the system clock is adjusted.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void register_adsb_commands() {
  register_command("adsb_snapshot", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    // A missing or mistyped coordinate throws here, before the backend is called.
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    // An absent or null radius is passed on as no value, leaving that case to the backend.
    const std::optional<double> radius_km = a.opt_f64("radiusKm");
    // The clock goes in as a function, not as a time already read.
    auto out = backend::adsb_snapshot(backend::opensky_origin(), lat, lon, radius_km, now_unix_ms);
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });
}

}  // namespace lib
