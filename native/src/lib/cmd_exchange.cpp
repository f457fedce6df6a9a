// dovrenet_triangulate, submit_track_observation and publish_night (asynchronous): results
// exchanged directly with the maker's web service.
#include "backend/network_exchange.hpp"
#include "backend/settings.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"

namespace lib {

void register_exchange_commands() {
  register_command("dovrenet_triangulate", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::optional<std::uint32_t> days = a.opt_u32("days");
    auto out = backend::dovrenet_triangulate(backend::web_service_origin(), days);
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });
}

}  // namespace lib
