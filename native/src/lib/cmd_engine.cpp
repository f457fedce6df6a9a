// Engine status and the two analyses carried out in the dispatcher: init_cuda (starts the
// engine once and says which one runs), get_cuda_status (probes the driver directly, touching
// no state), analyze_sky_frame (a frame sent as numbers, four-value reply) and
// generate_test_frame_and_analyze (a demo sky of a chosen size).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_lock.hpp"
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

// The report's integer as a signed 64-bit value, when it is one.
std::optional<std::int64_t> report_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// [anomaly score, hot pixels, anomaly score, detections] from the report, read in the order
// detections, score, hot pixels. Integers are cut to 32 bits by keeping their low bits.
json four_values(const json& report) {
  json detections = json::array();
  if (auto it = report.find("detections"); it != report.end() && it->is_array())
    for (const json& e : *it)
      if (auto v = report_i64(e)) detections.push_back(static_cast<std::int32_t>(*v));
  float score = 0.0f;
  if (auto it = report.find("anomaly_score"); it != report.end() && it->is_number()) score = static_cast<float>(it->get<double>());
  std::int32_t hot = static_cast<std::int32_t>(detections.size());
  if (auto it = report.find("hot_pixels"); it != report.end())
    if (auto v = report_i64(*it)) hot = static_cast<std::int32_t>(*v);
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
    pipeline::AnalysisParams p;
    p.tile = 64;
    p.max_sources = 64;
    p.max_crops = 0;
    // A threshold below 2 (or not a number) falls back to 5, not to 2.
    p.k_sigma = threshold >= 2.0f ? std::min(threshold, 12.0f) : 5.0f;
    p.psf_fwhm = 3.0f;
    p.force_cpu = false;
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
    pipeline::AnalysisParams p;
    p.tile = 64;
    p.max_sources = 400;
    p.max_crops = 4;
    p.k_sigma = clamp_arg(threshold.value_or(5.0f), 2.0f, 12.0f);
    p.psf_fwhm = 3.0f;
    p.force_cpu = false;
    auto engine = lock_engine(state, false);
    if (!engine) return hc::fail(engine.error());
    auto report = pipeline::analyze_frame(sky, w, h, "Ciel d'exemple (" + variant + ")", (*engine)->get(), p);
    if (!report) return hc::fail(report.error());
    (*report)["anomaly_injected"] = inject;
    return Reply::of(std::move(*report));
  });
}

}  // namespace lib
