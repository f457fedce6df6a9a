// The simulation lab's four commands: cosmos_init creates the simulation on first use and loads
// a preset, cosmos_frame steps it and answers one binary frame, cosmos_inject_rogue marks a fast
// particle, cosmos_observe renders the scene and runs it through the detection pipeline. The
// simulation slot and the engine slot are never held together.
#include <algorithm>
#include <cmath>
#include <string>

#include "cosmos/cosmos.hpp"
#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_lock.hpp"
#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"

namespace lib {

namespace {

// Answered by the frame, rogue and observe commands while the slot holds no simulation; of the
// four commands, cosmos_init alone fills it.
constexpr const char* kNoCosmosText = "Cosmos non initialisé";

// `key` is the preset name the caller sent, echoed back, while `n` is the count init_preset
// reports, not the nParticles requested. The float fields are widened to double, which keeps their
// exact value: 0.1f shows as about 0.100000001.
json preset_reply(const std::string& key, const cosmos::PresetInfo& info, const std::string& device_name) {
  return json{{"preset", key},
              {"name", info.name},
              {"description", info.description},
              {"n", info.n},
              {"scene_scale", static_cast<double>(info.scale)},
              {"vmax", static_cast<double>(info.vmax)},
              {"dt_default", static_cast<double>(info.dt_default)},
              {"steps_default", info.steps_default},
              {"mode", info.mode},
              {"gpu", device_name},
              {"header_bytes", cosmos::kHeaderBytes}};
}

}  // namespace

// Adds `rogue_found` and `note` to a reply that already holds the report. The verdict says whether
// something stands out while a rogue is active; it does not tell which source is the rogue.
void add_observation_verdict(json& reply, const pipeline::AnalysisReport& report, bool rogue_active) {
  // The anomaly score is the frame's largest SNR; a score that is not finite is no number.
  const float score = report.sky.max_snr;
  // The comparison is strict and needs at least one detection: a score of 8.0 fails, 8.5 with one
  // detection passes, and 8.5 with an empty list fails. NaN and infinity both count as not
  // isolated.
  const bool isolated = std::isfinite(score) && static_cast<double>(score) > 8.0 && !report.detections.empty();
  reply["rogue_found"] = rogue_active && isolated;
  // The inactive case comes first, so a score of 20 without a rogue is put down to dense
  // structures rather than reported as a find.
  if (!rogue_active)
    reply["note"] = "Aucun rogue actif. Sources = structures denses de la simulation.";
  else if (isolated)
    reply["note"] = "Signal isolé au-dessus du fond stellaire (Lumivard) : le rogue est probablement parmi les sources.";
  else
    reply["note"] = "Rogue actif mais non isolé : il se fond encore dans la population stellaire.";
}

void register_cosmos_commands() {
  register_command("cosmos_init", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string preset = a.text("preset");
    const std::uint64_t requested = a.u64("nParticles");
    auto slot = lock_state_slot(state.cosmos);
    if (!slot) return hc::fail(slot.error());
    // `*slot` is the held lock, `**slot` the holder that may be empty, `***slot` the simulation
    // itself. The context is created once and later calls load their preset into the same one. If
    // creation fails the slot stays empty; if the preset fails, the context stays for the next
    // call.
    if (!**slot) {
      auto sim = cosmos::create_context();
      if (!sim) return hc::fail(sim.error());
      **slot = std::move(*sim);
    }
    cosmos::Cosmos& sim = ***slot;
    auto info = cosmos::init_preset(sim, preset, requested);
    if (!info) return hc::fail(info.error());
    // The reply is built before the release because `sim` refers into the slot and device_name is
    // read from it; `sim` must not be used after that.
    json reply = preset_reply(preset, *info, sim.device_name);
    slot->release();
    return Reply::of(std::move(reply));
  });

  register_command("cosmos_frame", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::uint32_t steps = a.u32("steps");
    const float dt = a.f32("dt");
    auto slot = lock_state_slot(state.cosmos);
    if (!slot) return hc::fail(slot.error());
    if (!**slot) return hc::fail(kNoCosmosText);
    // Stepping and packing happen under one hold of the slot, so the frame matches the state just
    // computed. The slot is released before the result is tested, on success and failure alike.
    auto frame = cosmos::step_and_pack(***slot, steps, dt);
    slot->release();
    if (!frame) return hc::fail(frame.error());
    return Reply::binary(std::move(*frame));
  });

  register_command("cosmos_inject_rogue", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const float speed = a.f32("speedKms");
    auto slot = lock_state_slot(state.cosmos);
    if (!slot) return hc::fail(slot.error());
    if (!**slot) return hc::fail(kNoCosmosText);
    // The index comes from the simulation, whereas `speed_kms` in the reply repeats the speed
    // requested.
    auto index = cosmos::inject_rogue(***slot, speed);
    slot->release();
    if (!index) return hc::fail(index.error());
    return Reply::of(json{{"note", "Objet rogue injecté. Lance une observation pour le traquer avec le détecteur."},
                          {"rogue_index", *index},
                          {"speed_kms", static_cast<double>(speed)}});
  });

  register_command("cosmos_observe", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::uint64_t frame_w = a.u64("frameW");
    const std::uint64_t frame_h = a.u64("frameH");
    const std::optional<float> threshold = a.opt_f32("threshold");
    // Each side is clamped on its own, so the proportions can change: 2048 x 512 is rendered as
    // 1024 x 512, and 0 becomes 64. Rendering and analysis must both use w and h, not the raw
    // arguments.
    const std::uint64_t w = std::clamp<std::uint64_t>(frame_w, 64, 1024);
    const std::uint64_t h = std::clamp<std::uint64_t>(frame_h, 64, 1024);
    // Declared outside the block so that the pixels outlive the hold on the simulation slot, which
    // is free again while the analysis runs.
    std::vector<float> image;
    {
      auto slot = lock_state_slot(state.cosmos);
      if (!slot) return hc::fail(slot.error());
      if (!**slot) return hc::fail(kNoCosmosText);
      auto img = cosmos::render_observation(***slot, w, h);
      slot->release();
      if (!img) return hc::fail(img.error());
      image = std::move(*img);
    }
    // An absent threshold gives 5; given values are held between 2 and 12, so 1 becomes 2 and 20
    // becomes 12.
    const pipeline::AnalysisParams params{.tile = 64, .max_sources = 80, .max_crops = 4,
                                          .k_sigma = clamp_arg(threshold.value_or(5.0f), 2.0f, 12.0f),
                                          .psf_fwhm = 2.0f, .force_cpu = false};
    // The initial error is a placeholder, replaced inside the block; the report is declared here
    // so it can be read after the engine lock has ended.
    hc::Expected<pipeline::AnalysisReport> report = hc::fail("");
    {
      auto engine = lock_engine(state, false);
      if (!engine) return hc::fail(engine.error());
      report = pipeline::analyze_frame(image, w, h, "cosmos-sky", (*engine)->get(), params);
    }
    if (!report) return hc::fail(report.error());
    bool rogue = false;
    {
      // The slot was let go before the engine was taken, so what was checked then no longer holds:
      // it is locked again and tested for empty again before the rogue flag is read.
      auto slot = lock_state_slot(state.cosmos);
      if (!slot) return hc::fail(slot.error());
      if (!**slot) return hc::fail(kNoCosmosText);
      rogue = (**slot)->rogue.has_value();
    }
    json reply = report_to_json(*report);
    add_observation_verdict(reply, *report, rogue);
    return Reply::of(std::move(reply));
  });
}

}  // namespace lib
