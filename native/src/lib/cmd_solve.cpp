// solve_field and solve_luma: plate solving of a source list, or of a raw 8-bit luma camera
// frame (detection first, under the engine slot), which gives way to the video session's stack
// of the same size unless the frame's own solution is the better one. Both run the solver as one job on the blocking
// pool and wait for it on their async worker.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_lock.hpp"
#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/frame_limit.hpp"
#include "platform/numbers.hpp"
#include "platform/task_pools.hpp"
#include "solve/solver.hpp"
#include "video/video.hpp"

namespace lib {

namespace {

// Runs the solver on the blocking pool; a job that throws becomes the join-failure text.
hc::Expected<json> solve_on_blocking_pool(std::vector<solve::SourceIn> sources, std::uint64_t w, std::uint64_t h,
                                          solve::SolveParams params) {
  auto fut = platform::run_blocking([src = std::move(sources), w, h, params]() mutable {
    auto out = solve::solve_field_blocking(src, w, h, params);
    std::vector<solve::SourceIn>().swap(src);
    return out;
  });
  try {
    return solve_result_json(fut.get());
  } catch (const std::exception& e) {
    return hc::fail(std::string("tâche de résolution : ") + e.what());
  } catch (...) {
    return hc::fail("tâche de résolution : tâche interrompue");
  }
}

// A camera frame in the unit range: its point sources (detection under the engine slot), then
// the solver; fewer than 8 sources answer unsolved with their count.
hc::Expected<json> solve_unit_frame(AppState& state, std::vector<float> frame, std::uint64_t w, std::uint64_t h,
                                    double fov, solve::SolveParams p, const pipeline::AnalysisParams& ap) {
  p.sky_circle = solve::find_sky_circle(frame, w, h);
  std::vector<solve::SourceIn> sources;
  {
    auto guard = lock_engine(state, false);
    if (!guard) return hc::fail(guard.error());
    auto r = pipeline::analyze_frame(frame, w, h, "veille caméra", guard->operator*().get(), ap);
    guard->release();
    if (!r) return hc::fail(r.error());
    sources = report_solver_sources(*r);
  }
  std::vector<float>().swap(frame);
  if (sources.size() < 8)
    return json{{"solved", false},
                {"n_detected", sources.size()},
                {"reason", "moins de 8 étoiles nettes détectées (" + std::to_string(sources.size()) +
                               ") — nuages ou champ vide"}};
  p.fov_hint_deg = fov;
  p.budget_ms = fov > 118 ? 2500 : 1500;
  return solve_on_blocking_pool(std::move(sources), w, h, p);
}

// A camera frame's detection: only the sources reach the solver, no crops, no preview images.
constexpr pipeline::AnalysisParams kFrameAnalysis{.tile = 64, .max_sources = 200, .max_crops = 0, .k_sigma = 4.0f,
                                                 .psf_fwhm = 2.5f, .force_cpu = false, .previews = false};

// The stack of the video session in the slot, when it has the frame's size and is available
// (10 frames aligned): its mean in the unit range, the frames in it and the media time of its
// reference frame, whose pixel grid the mean is on.
struct StackForAnchor {
  std::vector<float> mean;
  std::uint32_t n_used = 0;
  std::uint32_t frames = 0;
  float ref_t_ms = 0;
  std::shared_ptr<const video::VideoSession> session;
};

std::optional<StackForAnchor> video_stack_for(AppState& state, std::uint64_t w, std::uint64_t h) {
  auto slot = lock_state_slot(state.video);
  if (!slot || !**slot) return std::nullopt;
  const video::VideoSession& s = ***slot;
  if (s.width != w || s.height != h || !s.stack || s.stack->n_used < 10) return std::nullopt;
  auto mean = video::stack_mean_unit(s);
  if (!mean) return std::nullopt;
  return StackForAnchor{std::move(mean->pixels), s.stack->n_used, s.frames, s.stack->ref_t_ms, **slot};
}

// A number of a reply, `missing` when absent, null or not a number.
double reply_number(const json& a, const char* key, double missing) {
  auto it = a.find(key);
  return it != a.end() && it->is_number() ? it->get<double>() : missing;
}

// The share of the detected sources that the solution matched to catalogue stars.
double matched_share(const json& a) {
  const double detected = reply_number(a, "n_detected", 0.0);
  return detected > 0 ? reply_number(a, "n_matched", 0.0) / detected : 0.0;
}

// Whether solution `a` is better than `b`: a smaller residual and no smaller matched share.
bool better_solution(const json& a, const json& b) {
  return reply_number(a, "residual_arcmin", INFINITY) < reply_number(b, "residual_arcmin", INFINITY) &&
         matched_share(a) >= matched_share(b);
}

// The solution of a finished clip's stack, kept for the session it was made from: the page asks
// for the clip's first and last kept frames in turn, and the same stack is not solved twice.
// Keyed by the session, its frame count, the field of view, the detection threshold and the
// station position; a new session (video_begin) or more frames miss it.
struct StackSolution {
  std::weak_ptr<const video::VideoSession> session;
  std::uint32_t n_used = 0, frames = 0;
  double fov = 0;
  float k_sigma = 0;
  std::optional<double> lat, lon;
  json reply;
};

std::mutex& stack_solution_mutex() {
  static std::mutex m;
  return m;
}

StackSolution& stack_solution_memo() {
  static StackSolution memo;
  return memo;
}

// Camera-frame headers are read as a float parser reads them (inf and nan included).
std::optional<double> luma_header(const Headers& hs, const char* name) {
  return header_number(hs, name, HeaderWords::with_inf_nan);
}

std::uint64_t header_size(const Headers& hs, const char* name) {
  auto v = luma_header(hs, name);
  return v ? hc::saturate_cast<std::uint64_t>(*v) : 0;
}

}  // namespace

void register_solve_commands() {
  register_command("solve_field", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    auto sources = a.list<solve::SourceIn>("sources", read_source_in);
    const std::uint64_t width = a.u64("width");
    const std::uint64_t height = a.u64("height");
    const double hint = a.f64("fovHintDeg");
    solve::SolveParams p;
    p.lat = a.opt_f64("lat");
    p.lon = a.opt_f64("lon");
    p.obs_unix_ms = a.opt_f64("obsUnixMs");
    // The photo's sky circle where its analysis found one: an all-sky photo's scale and model.
    p.sky_circle = a.opt_record<solve::SkyCircle>("skyCircle", read_sky_circle);
    if (width == 0 || height == 0 || sources.size() > 4000) return hc::fail("paramètres de champ invalides");
    p.fov_hint_deg = hint;
    p.budget_ms = 1500;
    auto r = solve_on_blocking_pool(std::move(sources), width, height, p);
    if (!r) return hc::fail(r.error());
    return Reply::of(std::move(*r));
  });

  register_command("solve_luma", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    const std::uint64_t w = header_size(inv.headers, "w");
    const std::uint64_t h = header_size(inv.headers, "h");
    const double fov = luma_header(inv.headers, "fov").value_or(65.0);
    solve::SolveParams p;
    p.lat = luma_header(inv.headers, "lat");
    p.lon = luma_header(inv.headers, "lon");
    p.obs_unix_ms = luma_header(inv.headers, "t-unix-ms");
    const Bytes& body = require_bytes(inv);
    // A product that wraps is a mismatch like any other.
    std::uint64_t n = 0;
    const bool wrapped = __builtin_mul_overflow(w, h, &n);
    if (w < 64 || h < 64 || wrapped || body.size() != n)
      return hc::fail("frame " + std::to_string(w) + "x" + std::to_string(h) + " incohérente (" +
                      std::to_string(body.size()) + " octets)");
    std::uint64_t sum = 0;
    for (std::uint8_t b : body) sum += b;
    if (double(sum) / double(body.size()) > 102.0)
      return Reply::of(json{{"solved", false},
                            {"reason", "image trop claire (plein jour ?) — résolution de nuit uniquement"}});
    if (n > platform::kMaxFramePixels)
      return hc::fail("Image trop grande (" + std::to_string(n / 1000000) + " Mpx, max 130 Mpx)");
    std::vector<float> frame(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) frame[i] = float(body[i]) / 255.0f;
    auto own = solve_unit_frame(state, std::move(frame), w, h, fov, p, kFrameAnalysis);
    if (!own) return hc::fail(own.error());
    // A meteor camera's single frames hold few sharp stars; the session's stack of the same
    // camera holds many more, and its solution measures the lens whole. The stack's solution
    // is the clip's, unless the frame's own is better by the same measure. It is on the grid
    // of the stack's reference frame, which the reply names with its media time.
    if (auto stack = video_stack_for(state, w, h)) {
      const double k_header = luma_header(inv.headers, "k-sigma").value_or(kStackKSigma);
      const float k_sigma = std::isfinite(k_header) ? float(k_header) : kStackKSigma;
      hc::Expected<json> deep = hc::fail("");
      {
        std::lock_guard g(stack_solution_mutex());
        const StackSolution& m = stack_solution_memo();
        if (m.session.lock() == stack->session && m.n_used == stack->n_used && m.frames == stack->frames &&
            m.fov == fov && m.k_sigma == k_sigma && m.lat == p.lat && m.lon == p.lon)
          deep = m.reply;
      }
      if (!deep) {
        // Detected as analyze_stacked detects it (the page's threshold in "k-sigma"): the deep
        // image's many faint stars are what measure the lens whole, which the camera frame's
        // shallower listing of 200 misses.
        deep = solve_unit_frame(state, std::move(stack->mean), w, h, fov, p,
                                stack_analysis_params(k_sigma, kStackPsfFwhm, false));
        if (deep) {
          std::lock_guard g(stack_solution_mutex());
          stack_solution_memo() =
              StackSolution{stack->session, stack->n_used, stack->frames, fov, k_sigma, p.lat, p.lon, *deep};
        }
      }
      if (deep && deep->value("solved", false) && !(own->value("solved", false) && better_solution(*own, *deep))) {
        (*deep)["anchored_on"] = "stack";
        (*deep)["stack_frames"] = stack->n_used;
        (*deep)["stack_ref_t_ms"] = stack->ref_t_ms;
        if (own->value("solved", false)) {
          // The frame's own solution stays at hand: it dates the sky at this frame's time,
          // which the stack's reference frame does not.
          (*deep)["frame_residual_arcmin"] = (*own)["residual_arcmin"];
          (*deep)["frame_n_matched"] = (*own)["n_matched"];
          (*own)["anchored_on"] = "frame";
          (*deep)["frame_solution"] = std::move(*own);
        } else {
          (*deep)["frame_reason"] = own->value("reason", "");
        }
        return Reply::of(std::move(*deep));
      }
    }
    (*own)["anchored_on"] = "frame";
    return Reply::of(std::move(*own));
  });
}

}  // namespace lib
