// Command bodies, one file per group: cmd_<group>.cpp defines register_<group>_commands(),
// which registers that group's handlers with lib::register_command. The build collects the
// groups from the file names (command_groups.cpp, generated).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"
#include "lib/invocation.hpp"
#include "platform/expected.hpp"

namespace pipeline {
struct AnalysisReport;
}

namespace lib {

// Calls every register_<group>_commands().
void register_command_groups();

// Bodies exposed for tests.
json radiant_status(double unix_ms, double lat, double lon);
// video_begin once its arguments are read: {"engine", "height", "width"}, or the session's or
// the slot's error text with the slot left as it was.
hc::Expected<json> begin_video_session(AppState& state, std::uint64_t width, std::uint64_t height,
                                       std::optional<float> fov_deg, bool force_cpu, bool stack);
// The frame time of video_push_frame: the header "t-ms" read straight to the nearest 32-bit
// float (a decimal number, or inf, infinity, nan in any case, each with an optional sign; only
// tab and printable ASCII); 0 when absent or not such a number.
float frame_time_ms(const Headers& headers);
std::optional<float> parse_frame_time(std::string_view value);
// A reply image: the first width * height bytes of `grey` as an 8-bit greyscale PNG in standard
// Base64; "dimensions d'image incohérentes" for a shorter buffer, "png : " + the encoder's text.
hc::Expected<std::string> encode_png_reply(std::span<const std::uint8_t> grey, std::uint32_t width,
                                           std::uint32_t height);

// The verdict of cosmos_observe on the pipeline's analysis, added to its reply: "rogue_found"
// (a rogue is active and the anomaly score is a finite number above 8 with at least one
// detection) and its "note".
void add_observation_verdict(json& reply, const pipeline::AnalysisReport& report, bool rogue_active);

}  // namespace lib
