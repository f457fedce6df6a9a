// Video session commands: video_begin builds a new session (its GPU start included) before it
// takes the video slot, and holds the slot only to swap the sessions.
#include <memory>
#include <optional>

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "video/video.hpp"

namespace lib {

hc::Expected<json> begin_video_session(AppState& state, std::uint64_t width, std::uint64_t height,
                                       std::optional<float> fov_deg, bool force_cpu, bool stack) {
  auto created = video::VideoSession::create(width, height, fov_deg, force_cpu);
  if (!created) return hc::fail(created.error());  // the slot is not touched
  auto session = std::make_shared<video::VideoSession>(std::move(*created));
  if (stack) session->enable_stack();
  const std::string engine = session->engine;
  auto slot = lock_state_slot(state.video);
  if (!slot) {
    video::release_session(*session);
    return hc::fail(slot.error());
  }
  if (**slot) video::release_session(***slot);
  **slot = std::move(session);
  slot->release();
  return json{{"engine", engine}, {"height", height}, {"width", width}};
}

void register_video_commands() {
  register_command("video_begin", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::uint64_t width = a.u64("width");
    const std::uint64_t height = a.u64("height");
    const std::optional<float> fov = a.opt_f32("fovDeg");
    const bool force_cpu = a.opt_boolean("forceCpu").value_or(false);
    const bool stack = a.opt_boolean("stack").value_or(false);
    auto r = begin_video_session(state, width, height, fov, force_cpu, stack);
    if (!r) return hc::fail(r.error());
    return Reply::of(std::move(*r));
  });
}

}  // namespace lib
