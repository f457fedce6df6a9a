// Command bodies, one file per group: cmd_<group>.cpp defines register_<group>_commands(),
// which registers that group's handlers with lib::register_command. The build collects the
// groups from the file names (command_groups.cpp, generated).
#pragma once
#include <cstdint>
#include <optional>

#include "lib/app_state.hpp"
#include "lib/invocation.hpp"
#include "platform/expected.hpp"

namespace lib {

// Calls every register_<group>_commands().
void register_command_groups();

// Bodies exposed for tests.
json radiant_status(double unix_ms, double lat, double lon);
// video_begin once its arguments are read: {"engine", "height", "width"}, or the session's or
// the slot's error text with the slot left as it was.
hc::Expected<json> begin_video_session(AppState& state, std::uint64_t width, std::uint64_t height,
                                       std::optional<float> fov_deg, bool force_cpu, bool stack);

}  // namespace lib
