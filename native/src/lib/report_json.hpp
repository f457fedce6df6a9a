// The deep-sky report "halvorn-corvada/deep-sky-report@1" written from the pipeline's analysis:
// keys in map order, singles written as their own value, non-finite numbers as null, measures
// rounded for display (to 0.01, angles and the total time to 0.1).
#pragma once
#include <cstdint>
#include <vector>

#include "lib/invocation.hpp"
#include "pipeline/pipeline.hpp"
#include "solve/records.hpp"

namespace lib {

json report_to_json(const pipeline::AnalysisReport& report);
// [{ "ms": rounded to 0.01, "name": ... }, ...] in stage order.
json stages_to_json(const std::vector<pipeline::StageTiming>& stages);
// One listed source; `detail` (its crop and profile) when it has one. `rank` counts from 0.
json source_to_json(std::uint64_t rank, const pipeline::Source& source, const pipeline::SourceDetail* detail);
// The listed sources of class "ponctuelle" or "a_revoir" as the solver takes them, with the
// positions and flux the report shows (0 where it shows null) and the report's id.
std::vector<solve::SourceIn> report_solver_sources(const pipeline::AnalysisReport& report);
// How a video session's stack is analysed, for its case (analyze_stacked) and for anchoring the
// clip on it (solve_luma): one detection (previews aside, which change no source), so that the
// clip's anchor is the solution the stack's case gives.
inline pipeline::AnalysisParams stack_analysis_params(float k_sigma, float psf_fwhm, bool previews) {
  return pipeline::AnalysisParams{.tile = 64, .max_sources = 400, .max_crops = 24, .k_sigma = k_sigma,
                                  .psf_fwhm = psf_fwhm, .force_cpu = false, .previews = previews};
}
inline constexpr float kStackKSigma = 5.0f;  // the page's analysis default
inline constexpr float kStackPsfFwhm = 2.5f;

}  // namespace lib
