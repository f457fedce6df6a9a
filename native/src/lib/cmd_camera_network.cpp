// register_with_halvorn, get_halvorn_config, submit_detection_to_backend and
// submit_observation_to_backend (asynchronous): the camera-network client's commands. Each reads
// its arguments, copies the client out of the backend slot and releases the slot before any
// network traffic.
#include "backend/camera_network.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"

namespace lib {

// Every handler here follows the same order: arguments first, then the client, then the network
// call. A failure at any step returns that step's error text at once, so an error from
// lock_backend_client means nothing was sent.
void register_camera_network_commands() {
  register_command("register_with_halvorn", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string hardware = a.text("hardware");
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    auto client = lock_backend_client(state);
    if (!client) return hc::fail(client.error());
    // Hardware text and position go on as read, with no range check on lat or lon at this level.
    auto id = backend::register_with_halvorn(*client, hardware, lat, lon);
    if (!id) return hc::fail(id.error());
    return Reply::of(json(std::move(*id)));
  });

  register_command("get_halvorn_config", [](AppState& state, const Invocation&) -> hc::Expected<Reply> {
    auto client = lock_backend_client(state);
    if (!client) return hc::fail(client.error());
    auto config = backend::get_halvorn_config(*client);
    if (!config) return hc::fail(config.error());
    // The configuration goes to Reply::of as it is, while the other three handlers wrap their
    // answer in json() first.
    return Reply::of(std::move(*config));
  });

  // timestamp, hotPixels, width and height are read and their values dropped. The backend receives
  // the score, the number of detections and the optional position.
  register_command("submit_detection_to_backend", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    (void)a.text("timestamp");
    const float score = a.f32("score");
    (void)a.i32("hotPixels");
    // Each element is decoded as a 32-bit integer, yet just the length of the list travels
    // further: [12, 40, 7] is submitted as 3.
    const auto detections = a.list<std::int32_t>("detections", read_i32);
    (void)a.u64("width");
    (void)a.u64("height");
    // An absent coordinate stays an empty optional down to the backend call, so it is never
    // mistaken for latitude or longitude 0.
    const auto lat = a.opt_f64("lat");
    const auto lon = a.opt_f64("lon");
    auto client = lock_backend_client(state);
    if (!client) return hc::fail(client.error());
    auto answer = backend::submit_detection_to_backend(*client, score, detections.size(), lat, lon);
    if (!answer) return hc::fail(answer.error());
    return Reply::of(json(std::move(*answer)));
  });

  register_command("submit_observation_to_backend", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string description = a.text("description");
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    // The observer's position is read as plain numbers, but the sky coordinates are optional, and
    // each may be absent without the other.
    const auto sky_ra = a.opt_f64("skyRa");
    const auto sky_dec = a.opt_f64("skyDec");
    auto client = lock_backend_client(state);
    if (!client) return hc::fail(client.error());
    auto answer = backend::submit_observation_to_backend(*client, description, lat, lon, sky_ra, sky_dec);
    if (!answer) return hc::fail(answer.error());
    return Reply::of(json(std::move(*answer)));
  });
}

}  // namespace lib
