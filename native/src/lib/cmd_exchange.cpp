// dovrenet_triangulate, submit_track_observation and publish_night (asynchronous): results
// exchanged directly with the maker's web service.
#include "backend/network_exchange.hpp"
#include "backend/settings.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"

namespace lib {

// None of these handlers touches AppState, so no slot is held during the exchange. Each asks
// web_service_origin() for its target on every call and returns the service's answer, or its error
// text, unchanged.
void register_exchange_commands() {
  register_command("dovrenet_triangulate", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    // An absent `days` is passed on as an empty optional; no default is chosen here.
    const std::optional<std::uint32_t> days = a.opt_u32("days");
    auto out = backend::dovrenet_triangulate(backend::web_service_origin(), days);
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });

  register_command("submit_track_observation", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    // The four texts are read with text(), while lat and lon may each be missing and then stay
    // empty in the observation.
    backend::TrackObservation obs;
    obs.title = a.text("title");
    obs.description = a.text("description");
    obs.location = a.text("location");
    obs.date = a.text("date");
    obs.lat = a.opt_f64("lat");
    obs.lon = a.opt_f64("lon");
    auto out = backend::submit_track_observation(backend::web_service_origin(), obs);
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });

  register_command("publish_night", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    // The report is accepted as any JSON value and handed over without a look at its shape.
    const json report = a.any("report");
    auto out = backend::publish_night(backend::web_service_origin(), report);
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });
}

}  // namespace lib
