// The French sentences of the modules' classes and verdicts, written from the values the modules
// return: a source's class and the frame verdict with its notes (pipeline), a video event's class
// (video), the sky authenticity tests' outcomes (solve). The page's English layer maps each of
// these sentences, fixed or with its numbers, so they are written here and nowhere below lib.
#pragma once
#include <string>

#include "pipeline/pipeline.hpp"
#include "solve/sky.hpp"
#include "video/video.hpp"

namespace lib {

// ---- frame analysis (labels_pipeline.cpp) ----

std::string source_label(pipeline::SourceKind kind);
// The threshold with one decimal, the counts as whole numbers with the French plural.
std::string verdict_label(const pipeline::Verdict& verdict);
std::string note_text(const pipeline::VerdictNote& note);

// ---- video events (labels_video.cpp) ----

// An aircraft's sentence names its blink frequency with one decimal.
std::string event_label(video::EventKind kind, float freq_hz);

// ---- sky authenticity (labels_sky.cpp) ----

std::string horizon_detail(solve::HorizonOutcome outcome);
std::string drift_detail(solve::DriftOutcome outcome);
std::string bodies_detail(solve::BodiesOutcome outcome);

}  // namespace lib
