// The four simulation commands through the dispatcher: reply keys, the binary frame, argument
// errors, the empty slot, the rogue and the observation's clamps and verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cosmos/cosmos.hpp"
#include "lib/commands.hpp"
#include "pipeline/pipeline.hpp"
#include "support/dispatch_call.hpp"

namespace {

using lib::json;
using test_support::call;

// Copies the bytes because the offset need not be aligned for a 32-bit read. The value is taken in
// the machine's own byte order, and the caller must make sure that off + 4 lies within the frame.
std::uint32_t u32_at(const lib::Bytes& b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(CosmosCommands, EmptySlotAnswersNotInitialised) {
  auto state = test_support::fresh_state();
  // The arguments are all valid, so the error can come only from the slot being empty.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"cosmos_frame", {{"steps", 1}, {"dt", 1.0}}},
           {"cosmos_inject_rogue", {{"speedKms", 500}}},
           {"cosmos_observe", {{"frameW", 128}, {"frameH", 128}}}}) {
    auto o = call(*state, name, args);
    ASSERT_FALSE(o.ok) << name;
    EXPECT_EQ(o.error, "Cosmos non initialisé") << name;
  }
}

TEST(CosmosCommands, InitReplyKeysAndReuse) {
  auto state = test_support::fresh_state();
  // Five million is far above either ceiling, so the n checked below shows the clamp at work.
  auto o = call(*state, "cosmos_init", {{"preset", "cluster"}, {"nParticles", 5000000}});
  ASSERT_TRUE(o.ok) << o.error;
  const json& r = o.reply.value;
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so the list must stay alphabetical when a key is
  // added.
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "dt_default", "gpu", "header_bytes", "mode", "n", "name",
                                            "preset", "scene_scale", "steps_default", "vmax"}));
  // This is the float 0.1f widened to double; a reply computed in double would give 0.1 and fail.
  EXPECT_EQ(r["dt_default"].get<double>(), 0.10000000149011612);
  EXPECT_EQ(r["header_bytes"], 344);
  EXPECT_EQ(r["mode"], "selfgravity");
  EXPECT_EQ(r["preset"], "cluster");
  EXPECT_EQ(r["steps_default"], 4);
  // The device decides which ceiling applies, so the expected n depends on the name it reports.
  const std::string gpu = r["gpu"];
  if (gpu.rfind("CPU multi-thread (", 0) == 0) {
    EXPECT_EQ(r["n"], 8192);  // the CPU device's ceiling for N^2
  } else {
    EXPECT_EQ(r["n"], 65536);
  }
  cosmos::Cosmos* first = nullptr;
  {
    // The inner scope releases the slot's lock before the next command needs it; holding it any
    // longer would block the second init.
    auto slot = lib::lock_state_slot(state->cosmos);
    first = slot->operator*().get();
  }
  // A count of 0 is not an error but is raised to 10000.
  auto again = call(*state, "cosmos_init", {{"preset", "spiral"}, {"nParticles", 0}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.reply.value["n"], 10000);
  EXPECT_EQ(again.reply.value["gpu"], gpu);
  auto slot = lib::lock_state_slot(state->cosmos);
  EXPECT_EQ(slot->operator*().get(), first) << "the second init reuses the simulation";
}

TEST(CosmosCommands, ArgumentErrorsTakeNoSlot) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "cosmos_init", {{"preset", "spiral"}, {"nParticles", 10000}}).ok);
  // Covers fractions and negative numbers where whole counts are expected, a missing key, and text
  // in place of a number.
  const std::vector<std::pair<std::string, json>> cases = {
      {"cosmos_observe", {{"frameW", 512.5}, {"frameH", 128}}},
      {"cosmos_observe", {{"frameW", -1}, {"frameH", 128}}},
      {"cosmos_init", {{"preset", "spiral"}, {"nParticles", 1000.5}}},
      {"cosmos_frame", {{"steps", -2}, {"dt", 1.0}}},
      {"cosmos_frame", {{"steps", 1}}},
      {"cosmos_inject_rogue", {{"speedKms", "fast"}}},
  };
  for (const auto& [name, args] : cases) {
    auto o = call(*state, name, args);
    EXPECT_FALSE(o.ok) << name << " " << args.dump();
    EXPECT_TRUE(o.error.find("invalid") != std::string::npos || o.error.find("missing required key") != std::string::npos)
        << o.error;
  }
  // Bad arguments must be rejected without leaving the slot marked as failed, or every later
  // command would answer the lock text.
  EXPECT_FALSE(state->cosmos.failed());
}

TEST(CosmosCommands, UnknownPresetKeepsTheSimulation) {
  auto state = test_support::fresh_state();
  // Preset names are case-sensitive: "spiral" is accepted elsewhere in these tests.
  auto o = call(*state, "cosmos_init", {{"preset", "Spiral"}, {"nParticles", 10000}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "Preset inconnu : Spiral");
  // The context stays in the slot: the frame now answers the simulation's own text.
  auto f = call(*state, "cosmos_frame", {{"steps", 1}, {"dt", 1.0}});
  ASSERT_FALSE(f.ok);
  // Differs from "Cosmos non initialisé", the answer for an empty slot, and so proves that the
  // slot was filled despite the failed init.
  EXPECT_EQ(f.error, "Aucun preset initialisé");
}

TEST(CosmosCommands, FrameRogueAndObservation) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "cosmos_init", {{"preset", "spiral"}, {"nParticles", 10000}}).ok);
  // Zero steps still produce a full frame, which shows the state as it stands.
  auto f = call(*state, "cosmos_frame", {{"steps", 0}, {"dt", 1.0}});
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.reply.is_bytes);
  // The header takes 344 bytes and each of the 10000 particles 8, so 344 + 80000 = 80344.
  ASSERT_EQ(f.reply.bytes.size(), 80344u);
  EXPECT_EQ(std::string(f.reply.bytes.begin(), f.reply.bytes.begin() + 4), "COSM");
  // The header's last four bytes hold the rogue's index; all bits set means that there is none.
  EXPECT_EQ(u32_at(f.reply.bytes, 340), 0xffffffffu);

  auto plain = call(*state, "cosmos_observe", {{"frameW", 0}, {"frameH", 5000}, {"threshold", nullptr}});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.reply.value["rogue_found"], false);
  EXPECT_EQ(plain.reply.value["note"], "Aucun rogue actif. Sources = structures denses de la simulation.");

  auto r = call(*state, "cosmos_inject_rogue", {{"speedKms", 50}});
  ASSERT_TRUE(r.ok) << r.error;
  // Equals 10000 / 3 rounded down. The frames below must carry the same index.
  EXPECT_EQ(r.reply.value["rogue_index"], 3333);
  EXPECT_EQ(r.reply.value["speed_kms"], 50.0);
  EXPECT_EQ(r.reply.value["note"], "Objet rogue injecté. Lance une observation pour le traquer avec le détecteur.");
  auto f2 = call(*state, "cosmos_frame", {{"steps", 2}, {"dt", 1.0}});
  ASSERT_TRUE(f2.ok) << f2.error;
  EXPECT_EQ(u32_at(f2.reply.bytes, 340), 3333u);
  // The last of the rogue's 8 bytes: 344 + 26664 + 7 = byte 27015 of the frame.
  EXPECT_EQ(f2.reply.bytes[344 + 8 * 3333 + 7], 255) << "the rogue's group";

  auto seen = call(*state, "cosmos_observe", {{"frameW", 256}, {"frameH", 256}, {"threshold", 0.9}});
  ASSERT_TRUE(seen.ok) << seen.error;
  // Whether the rogue stands out depends on the simulated sky, so only the key's presence is
  // checked here. ObservationVerdict tests the decision itself with fixed scores.
  EXPECT_TRUE(seen.reply.value.contains("rogue_found"));
  const std::string note = seen.reply.value["note"];
  EXPECT_NE(note, "Aucun rogue actif. Sources = structures denses de la simulation.");
}

TEST(CosmosCommands, ObservationClamps) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "cosmos_init", {{"preset", "spiral"}, {"nParticles", 10000}}).ok);
  struct Case {
    json args;
    int width, height;
    double k;
  };
  // Sizes are held to 64..1024 and the threshold to 2..12, with 5 when it is missing or null. So
  // 10 by 4096 becomes 64 by 1024, 0.9 becomes 2 and 30 becomes 12. The height of 65 passes
  // unchanged, which shows that sizes are not rounded to a multiple.
  const Case cases[] = {
      {{{"frameW", 10}, {"frameH", 4096}}, 64, 1024, 5.0},
      {{{"frameW", 0}, {"frameH", 65}, {"threshold", nullptr}}, 64, 65, 5.0},
      {{{"frameW", 200}, {"frameH", 100}, {"threshold", 0.9}}, 200, 100, 2.0},
      {{{"frameW", 128}, {"frameH", 128}, {"threshold", 30}}, 128, 128, 12.0},
  };
  for (const auto& c : cases) {
    auto o = call(*state, "cosmos_observe", c.args);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.reply.value["width"], c.width) << c.args.dump();
    EXPECT_EQ(o.reply.value["height"], c.height) << c.args.dump();
    EXPECT_EQ(o.reply.value["params"]["k_sigma"].get<double>(), c.k) << c.args.dump();
    EXPECT_EQ(o.reply.value["source"], "cosmos-sky");
    EXPECT_EQ(o.reply.value["rogue_found"], false);
  }
}

TEST(CosmosCommands, PoisonedSlotAnswersTheLockText) {
  auto state = test_support::fresh_state();
  ASSERT_TRUE(call(*state, "cosmos_init", {{"preset", "spiral"}, {"nParticles", 10000}}).ok);
  try {
    // The exception leaves the block while the guard is still held, and its release during
    // unwinding is what marks the slot as failed.
    auto g = lib::lock_state_slot(state->cosmos);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // cosmos_init is in the list as well: a new init does not repair a failed slot.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"cosmos_init", {{"preset", "spiral"}, {"nParticles", 1}}},
           {"cosmos_frame", {{"steps", 1}, {"dt", 1.0}}},
           {"cosmos_inject_rogue", {{"speedKms", 500}}},
           {"cosmos_observe", {{"frameW", 128}, {"frameH", 128}}}}) {
    auto o = call(*state, name, args);
    ASSERT_FALSE(o.ok) << name;
    EXPECT_EQ(o.error, lib::kStateLockedText) << name;
  }
}

}  // namespace

namespace {

// Calls the verdict function directly, without a simulation, so that scores right at the threshold
// can be tried.
TEST(CosmosCommands, ObservationVerdict) {
  const std::string none = "Aucun rogue actif. Sources = structures denses de la simulation.",
                    isolated = "Signal isolé au-dessus du fond stellaire (Lumivard) : le rogue est probablement parmi les sources.",
                    blended = "Rogue actif mais non isolé : il se fond encore dans la population stellaire.";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The anomaly score is the frame's largest SNR; the report writes a non-finite one as null.
  struct Case {
    float score;
    std::size_t detections;
    bool rogue, found;
    std::string note;
  };
  // A find needs an active rogue, at least one detection and a finite score strictly above 8.
  // Exactly 8 fails, while the next float above it passes. A score of 50 without detections fails,
  // and so does infinity, although it is greater than 8. Without a rogue, even a score of 100 gets
  // the first note.
  const Case cases[] = {
      {100, 1, false, false, none},
      {8, 1, true, false, blended},
      {std::nextafter(8.0f, 9.0f), 1, true, true, isolated},
      {9, 1, true, true, isolated},
      {50, 0, true, false, blended},
      {nan, 1, true, false, blended},
      {12, 0, true, false, blended},
      {inf, 1, true, false, blended},
      {-inf, 1, true, false, blended},
  };
  for (const auto& c : cases) {
    pipeline::AnalysisReport report;
    report.sky.max_snr = c.score;
    // Only the number of detections varies between the cases; the entries themselves are all
    // filled with 0.
    report.detections.assign(c.detections, 0);
    json r = json::object();
    lib::add_observation_verdict(r, report, c.rogue);
    EXPECT_EQ(r["rogue_found"], c.found) << c.score << " " << c.detections;
    EXPECT_EQ(r["note"], c.note) << c.score << " " << c.detections;
  }
}

}  // namespace
