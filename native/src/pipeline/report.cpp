// Analysis report "halvorn-corvada/deep-sky-report@1" (provisional: stages and sizes only).
#include "pipeline/pipeline.hpp"

namespace pipeline {

nlohmann::json assemble_report(std::span<const float> frame, std::uint64_t width,
                               std::uint64_t height, const std::string& source,
                               const AnalysisParams& params, const StageOutput& stages,
                               const std::string& gpu_error, StageClock started) {
  nlohmann::json r = nlohmann::json::object();
  r["schema"] = "halvorn-corvada/deep-sky-report@1";
  r["source"] = source;
  r["width"] = width;
  r["height"] = height;
  r["engine"] = {{"kind", stages.kind}, {"label", stages.label}, {"stages", stages_to_json(stages.stages)}};
  return r;
}

}  // namespace pipeline
