// The shared real meteor-camera clip pushed through the video commands as the page does:
// video_begin (1280 x 720, 70 degrees, CPU), every frame's luma to video_push_frame with its
// t-ms header at 25 frames/s, then video_finalize. Prints one line per event (class, times,
// points, angular rate, blink, flux card) and the class counts; the event list as JSON with
// --json. Decodes with GStreamer's command-line player; says so and stops when it is absent.
//   realclip_bench [--json] [--fov DEG]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "support/real_clip.hpp"

namespace {

using lib::json;

lib::Outcome dispatch(lib::AppState& state, lib::Invocation inv) {
  auto p = std::make_shared<std::promise<lib::Outcome>>();
  auto f = p->get_future();
  inv.responder = lib::Responder([p](lib::Outcome o) { p->set_value(std::move(o)); });
  if (!lib::command_dispatch(state, std::move(inv))) {
    lib::Outcome o;
    o.error = "not handled";
    return o;
  }
  return f.get();
}

std::string text_of(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string("-");
}

}  // namespace

int main(int argc, char** argv) {
  bool as_json = false;
  double fov = 70.0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) as_json = true;
    else if (!std::strcmp(argv[i], "--fov") && i + 1 < argc) fov = std::atof(argv[++i]);
  }
  if (const std::string why = test_support::real_clip_unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  lib::register_all_commands();
  auto client = backend::BackendClient::create();
  lib::AppState state(std::move(*client));
  lib::Invocation begin;
  begin.command = "video_begin";
  begin.payload.args = json{{"width", test_support::kRealClipWidth}, {"height", test_support::kRealClipHeight},
                            {"fovDeg", fov}, {"forceCpu", true}};
  if (auto o = dispatch(state, std::move(begin)); !o.ok) {
    std::fprintf(stderr, "video_begin: %s\n", o.error.c_str());
    return 1;
  }
  std::size_t pushed = 0;
  std::string failure;
  test_support::for_each_real_clip_frame([&](std::span<const std::uint8_t> luma) {
    lib::Invocation inv;
    inv.command = "video_push_frame";
    inv.payload.is_bytes = true;
    inv.payload.bytes.assign(luma.begin(), luma.end());
    inv.headers = {{"t-ms", std::to_string(40 * pushed)}};
    auto o = dispatch(state, std::move(inv));
    if (!o.ok) {
      failure = o.error;
      return false;
    }
    ++pushed;
    return true;
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "video_push_frame %zu: %s\n", pushed, failure.c_str());
    return 1;
  }
  lib::Invocation fin;
  fin.command = "video_finalize";
  fin.payload.args = json::object();
  auto o = dispatch(state, std::move(fin));
  if (!o.ok) {
    std::fprintf(stderr, "video_finalize: %s\n", o.error.c_str());
    return 1;
  }
  const json r = o.reply.value;
  const json& events = r["events"];
  if (as_json) {
    std::printf("%s\n", events.dump(1).c_str());
    return 0;
  }
  std::printf("frames %zu, %zu events, counts %s\n", pushed, events.size(), r["counts"].dump().c_str());
  for (const auto& e : events) {
    const json& b = e["blink"];
    const json& fs = e["flux_signature"];
    std::printf("event %d %-9s %7.0f-%7.0f ms  %3d points  %6.1f px  %5.2f deg/s  straight %.4f  cv %.2f  "
                "blink %s %.2f Hz %.2f  flux: %s\n    %s\n",
                e.value("id", 0), text_of(e, "class").c_str(), e.value("start_ms", 0.0), e.value("end_ms", 0.0),
                e.value("n_points", 0), e.value("displacement_px", 0.0), e.value("deg_per_s_estimate", 0.0),
                e.value("straightness", 0.0), e.value("flux_cv", 0.0),
                b.value("periodic", false) ? "periodic" : "none", b.value("freq_hz", 0.0), b.value("strength", 0.0),
                text_of(fs, "class_hint").c_str(), text_of(e, "label").c_str());
  }
  return 0;
}
