// locate_candidate_with_ai (asynchronous): the local locator service, or the geometric fallback.
#include "backend/locator.hpp"
#include "backend/settings.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"

namespace lib {

// Registers a single handler that leaves the AppState unused and works from the invocation's
// arguments.
void register_locator_commands() {
  register_command("locate_candidate_with_ai", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::uint64_t width = a.u64("width");
    const std::uint64_t height = a.u64("height");
    const std::vector<std::int32_t> detections = a.list<std::int32_t>("detections", read_i32);
    const float score = a.f32("score");
    const std::string source = a.text("source");
    // When not given, imagePath and prompt stay empty optionals and go to locate_request as such,
    // with no default text put in their place.
    const std::optional<std::string> image_path = a.opt_text("imagePath");
    const std::optional<std::string> prompt = a.opt_text("prompt");
    const json request = backend::locate_request(width, height, detections, score, source, image_path, prompt);
    // The origin is asked for on each invocation, not held from registration. A failure's error is
    // passed on unchanged.
    auto out = backend::locate_candidate_with_ai(backend::locator_origin(), request);
    if (!out) return hc::fail(out.error());
    return Reply::of(std::move(*out));
  });
}

}  // namespace lib
