#include "lib/dispatch.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "lib/args.hpp"
#include "platform/frame_limit.hpp"
#include "platform/task_pools.hpp"

namespace lib {

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

constexpr CommandInfo kCommands[] = {
    // Lanes (Lane): the engine's start and the analyses of a still frame hold the engine slot
    // throughout; the video session's commands, its stack analysis and export included, keep
    // their order on the video lane; the commands that take no slot (sky geometry, radiants,
    // trajectories, reading and listing files) run at once on the workers.
    {"init_cuda", Mode::Sync, kJsonBodyLimit, Lane::Engine},
    {"get_cuda_status", Mode::Sync, kJsonBodyLimit, Lane::Free},
    // A frame as a JSON list of numbers (some 8 bytes a value).
    {"analyze_sky_frame", Mode::Sync, 256 * kMiB, Lane::Engine},
    {"generate_test_frame_and_analyze", Mode::Sync, kJsonBodyLimit, Lane::Engine},
    {"list_images_dir", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"sha256_file", Mode::Sync, kJsonBodyLimit, Lane::Free},
    // A report text written whole: a night's review with its images can be large.
    {"save_report_file", Mode::Sync, 256 * kMiB},
    {"read_video_time", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"read_photo_time", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"video_begin", Mode::Sync, kJsonBodyLimit, Lane::Video},
    // Raw frames: the largest frame each command accepts (one byte per pixel).
    {"video_push_frame", Mode::Sync, 4'200'000, Lane::Video},
    {"video_finalize", Mode::Sync, kJsonBodyLimit, Lane::Video},
    {"video_stack_result", Mode::Sync, kJsonBodyLimit, Lane::Video},
    {"analyze_stacked", Mode::Sync, kJsonBodyLimit, Lane::Video},
    {"export_stack_fits", Mode::Sync, kJsonBodyLimit, Lane::Video},
    {"analyze_real_image", Mode::Sync, kJsonBodyLimit, Lane::Engine},
    {"analyze_demo_sky", Mode::Sync, kJsonBodyLimit, Lane::Engine},
    {"cosmos_init", Mode::Sync},
    {"cosmos_frame", Mode::Sync},
    {"cosmos_inject_rogue", Mode::Sync},
    {"cosmos_observe", Mode::Sync},
    {"radiant_status", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"sky_verify", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"anchor_video_track", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"celestial_fix", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"sky_annotate", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"sky_annotate_fisheye", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"dark_flight", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"triangulate_tracks", Mode::Sync, kJsonBodyLimit, Lane::Free},
    {"orbit_fit", Mode::Sync, kJsonBodyLimit, Lane::Free},
    // A whole TLE catalogue as text.
    {"tle_import", Mode::Sync, 32 * kMiB},
    {"solve_field", Mode::Async},
    {"solve_luma", Mode::Async, platform::kMaxFramePixels},
    // The commands that wait on a network service (the element-set download included) run on
    // the network pool.
    {"tle_refresh", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"tle_status", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"check_update", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"register_with_halvorn", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"submit_detection_to_backend", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"submit_observation_to_backend", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"get_halvorn_config", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"locate_candidate_with_ai", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"dovrenet_triangulate", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"dovrenet_passes", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"publish_night", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"identify_remote", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"submit_track_observation", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    {"adsb_snapshot", Mode::Async, kJsonBodyLimit, Lane::Main, Waits::Network},
    // Not one of the page's original commands: the folder listing of the page's own file
    // chooser, used over the loopback bridge where no native dialog exists.
    {"list_user_dir", Mode::Sync, kJsonBodyLimit, Lane::Free},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 48);

struct Registry {
  std::mutex mutex;
  // Shared so that a task keeps its handler alive even if the name is registered again.
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> handlers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<const Handler> find_handler(std::string_view name) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.handlers.find(name);
  return it == r.handlers.end() ? nullptr : it->second;
}

}  // namespace

const CommandInfo* command_list(std::size_t* count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

const CommandInfo* find_command_info(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void register_command(std::string_view name, Handler handler) {
  if (!find_command_info(name)) {
    std::fprintf(stderr, "register_command: unknown command %.*s\n", int(name.size()), name.data());
    std::abort();
  }
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.handlers[std::string(name)] = std::make_shared<const Handler>(std::move(handler));
}

ScopedHandler::ScopedHandler(std::string_view name, Handler handler) : name_(name) {
  // The real bodies first, so that they are what the scope's end puts back.
  register_all_commands();
  if (!find_command_info(name)) {
    std::fprintf(stderr, "ScopedHandler: unknown command %.*s\n", int(name.size()), name.data());
    std::abort();
  }
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto& slot = r.handlers[name_];
  replaced_ = std::move(slot);
  slot = std::make_shared<const Handler>(std::move(handler));
}

ScopedHandler::~ScopedHandler() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  if (replaced_) r.handlers[name_] = std::move(replaced_);
  else r.handlers.erase(name_);
}

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

Outcome run_handler(const Handler& h, AppState& state, const Invocation& inv) {
  try {
    auto r = h(state, inv);
    if (!r) return Outcome{false, {}, r.error()};
    return Outcome{true, std::move(*r), {}};
  } catch (const CommandError& e) {
    return Outcome{false, {}, e.what()};
  } catch (const std::bad_alloc&) {
    return Outcome{false, {}, "mémoire insuffisante"};
  } catch (const std::exception& e) {
    return Outcome{false, {}, e.what()};
  } catch (...) {
    return Outcome{false, {}, "erreur interne"};
  }
}

namespace {

constexpr std::chrono::milliseconds kTrimAfter{200};

// Kept until exit, as the pools are.
platform::SerialLane& engine_lane() {
  static auto* lane = new platform::SerialLane();
  return *lane;
}

platform::SerialLane& video_lane() {
  static auto* lane = new platform::SerialLane();
  return *lane;
}

// Runs a synchronous command to its end and settles its promise.
void run_sync(const Handler& h, AppState& state, Invocation inv) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    Invocation call = std::move(inv);  // its payload is gone before the trim below
    call.responder.settle(run_handler(h, state, call));
  }
  // A long command (an analysis: frame, planes, previews) leaves hundreds of megabytes freed
  // but kept in the allocator's per-thread arenas; they go back to the system here, at a cost
  // of a few milliseconds that only long commands pay.
  if (std::chrono::steady_clock::now() - t0 > kTrimAfter) ::malloc_trim(0);
}

}  // namespace

bool command_dispatch(AppState& state, Invocation inv) {
  const CommandInfo* info = find_command_info(inv.command);
  if (!info) return false;
  std::shared_ptr<const Handler> h = find_handler(inv.command);
  if (!h) return false;
  if (info->mode == Mode::Sync) {
    if (info->lane == Lane::Main) {
      run_sync(*h, state, std::move(inv));
      return true;
    }
    lib::Responder responder = inv.responder;
    auto job = [h = std::move(h), &state, inv = std::move(inv)]() mutable { run_sync(*h, state, std::move(inv)); };
    const auto refused = info->lane == Lane::Engine  ? engine_lane().post(std::move(job))
                         : info->lane == Lane::Video ? video_lane().post(std::move(job))
                                                     : platform::spawn(std::move(job));
    if (refused) responder.reject(kTaskRefusedText + *refused);
    return true;
  }
  // The responder stays here too: a job the pool refuses is dropped, and its command answers
  // the refusal.
  lib::Responder responder = inv.responder;
  auto job = [h = std::move(h), &state, inv = std::move(inv)]() mutable {
    inv.responder.settle(run_handler(*h, state, inv));
  };
  const auto refused =
      info->waits == Waits::Network ? platform::spawn_network(std::move(job)) : platform::spawn(std::move(job));
  if (refused) responder.reject(kTaskRefusedText + *refused);
  return true;
}

}  // namespace lib
