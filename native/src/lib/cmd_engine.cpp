// Engine status and the two analyses carried out in the dispatcher: init_cuda (starts the
// engine once and says which one runs), get_cuda_status (probes the driver directly, touching
// no state), analyze_sky_frame (a frame sent as numbers, four-value reply) and
// generate_test_frame_and_analyze (a demo sky of a chosen size).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_lock.hpp"
#include "lib/report_json.hpp"
#include "pipeline/cuda_engine.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/cuda_loader.hpp"

namespace lib {

namespace {

// Every driver failure, a driver library missing from the machine included, is one of the
// reply texts; device 0's primary context is released before returning.
std::string cuda_status() {
  namespace cu = platform::cuda;
  auto drv = cu::driver();
  if (!drv) return "CUDA error: " + drv.error();
  const cu::Driver& d = **drv;
  if (cu::CUresult rc = d.cuInit(0); rc != cu::kSuccess) return "CUDA error: " + cu::error_text(d, rc);
  int n = 0;
  if (cu::CUresult rc = d.cuDeviceGetCount(&n); rc != cu::kSuccess) return "CUDA error: " + cu::error_text(d, rc);
  if (n < 1) return "No CUDA devices";
  const std::string visible = "CUDA visible — " + std::to_string(n) + " GPU(s)";
  cu::CUdevice dev = 0;
  cu::CUcontext ctx = nullptr;
  if (cu::CUresult rc = d.cuDeviceGet(&dev, 0); rc != cu::kSuccess)
    return visible + " but device init failed: " + cu::error_text(d, rc);
  if (cu::CUresult rc = d.cuDevicePrimaryCtxRetain(&ctx, dev); rc != cu::kSuccess)
    return visible + " but device init failed: " + cu::error_text(d, rc);
  char name[256] = {};
  std::string device_name = "Unknown GPU";
  if (d.cuDeviceGetName(name, static_cast<int>(sizeof name) - 1, dev) == cu::kSuccess && name[0] != '\0') device_name = name;
  d.cuDevicePrimaryCtxRelease(dev);
  return visible + "\nDetected GPU #0: " + device_name + "\n- CUDA device ready";
}

// [anomaly score, hot pixels, anomaly score, detections] as the report shows them: the score is
// the largest SNR (0 when not finite), hot pixels the source count. Integers are cut to 32 bits
// by keeping their low bits.
json four_values(const pipeline::AnalysisReport& report) {
  json detections = json::array();
  for (std::int64_t d : report.detections) detections.push_back(static_cast<std::int32_t>(d));
  const float score = std::isfinite(report.sky.max_snr) ? report.sky.max_snr : 0.0f;
  const auto hot = static_cast<std::int32_t>(report.counts.total);
  return json::array({score, hot, score, std::move(detections)});
}

}  // namespace

void register_engine_commands() {
  register_command("init_cuda", [](AppState& state, const Invocation&) -> hc::Expected<Reply> {
    auto engine = lock_engine(state, false);
    if (!engine) return hc::fail(engine.error());
    if (const pipeline::CudaEngine* e = (*engine)->get()) return Reply::of("Lumivard CUDA prêt — " + e->device_name);
    return Reply::of("Lumivard en mode CPU multi-thread (GPU indisponible ou désactivé)");
  });

  register_command("get_cuda_status", [](AppState&, const Invocation&) -> hc::Expected<Reply> {
    return Reply::of(cuda_status());
  });

  register_command("analyze_sky_frame", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::span<const float> frame = a.f32_list("frame");
    const std::uint64_t width = a.u64("width");
    const std::uint64_t height = a.u64("height");
    const float threshold = a.f32("threshold");
    // The pipeline reads exactly width * height values: refuse any other length up front.
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(width, height, &n) || n != frame.size())
      return hc::fail("frame incohérente : " + std::to_string(frame.size()) + " valeurs pour " + std::to_string(width) +
                      " × " + std::to_string(height) + " pixels");
    // A threshold below 2 (or not a number) falls back to 5, not to 2. The reply shows no
    // image: the previews are not made.
    const pipeline::AnalysisParams p{.tile = 64, .max_sources = 64, .max_crops = 0,
                                     .k_sigma = threshold >= 2.0f ? std::min(threshold, 12.0f) : 5.0f,
                                     .psf_fwhm = 3.0f, .force_cpu = false, .previews = false};
    auto engine = lock_engine(state, false);
    if (!engine) return hc::fail(engine.error());
    auto report = pipeline::analyze_frame(frame, width, height, "frame", (*engine)->get(), p);
    if (!report) return hc::fail(report.error());
    return Reply::of(four_values(*report));
  });

  register_command("generate_test_frame_and_analyze", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::uint64_t width = a.u64("width");
    const std::uint64_t height = a.u64("height");
    const bool inject = a.boolean("injectAnomaly");
    const std::optional<float> threshold = a.opt_f32("threshold");
    const std::uint64_t w = std::max<std::uint64_t>(std::min<std::uint64_t>(width, 3200), 64);
    const std::uint64_t h = std::max<std::uint64_t>(std::min<std::uint64_t>(height, 2400), 64);
    const std::string variant = inject ? "satellite" : "calme";
    const std::vector<float> sky = pipeline::generate_demo_sky(w, h, variant);
    const pipeline::AnalysisParams p{.tile = 64, .max_sources = 400, .max_crops = 4,
                                     .k_sigma = clamp_arg(threshold.value_or(5.0f), 2.0f, 12.0f),
                                     .psf_fwhm = 3.0f, .force_cpu = false};
    auto engine = lock_engine(state, false);
    if (!engine) return hc::fail(engine.error());
    auto report = pipeline::analyze_frame(sky, w, h, "Ciel d'exemple (" + variant + ")", (*engine)->get(), p);
    if (!report) return hc::fail(report.error());
    json reply = report_to_json(*report);
    reply["anomaly_injected"] = inject;
    return Reply::of(std::move(reply));
  });
}

}  // namespace lib
