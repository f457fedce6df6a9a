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

}  // namespace lib
