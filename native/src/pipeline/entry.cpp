// The analysis entry: frame checks, preview size, choice of stage path, stage clock.
// Times in milliseconds, computed in single precision.
#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include <tbb/task_group.h>

#include "pipeline/cuda_engine.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/frame_limit.hpp"
#include "platform/numbers.hpp"

namespace pipeline {

namespace {

std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The width of the frame's stars as the first pass's mask finds them.
float stars_width(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                  const AnalysisParams& params, const StageOutput& st) {
  Segmentation seg = segment_mask(st.mask, frame, width, height, st.tile_mean, st.tiles_x, st.tiles_y,
                                  params.tile, st.data_lo, st.data_hi);
  const std::vector<Source> sources = build_detection_records(seg.components, st.tile_mean, st.tile_sigma,
                                                              st.tiles_x, st.tiles_y, params.tile, st.data_lo,
                                                              st.data_hi, width, height);
  return frame_star_fwhm(sources, frame, width, height, st, params.tile);
}

// A quick look at the frame's stars: a 4 x 4 grid of windows spread evenly over the frame, each
// a whole number of tiles about 7 % of the frame's side, laid side by side and analysed at the
// given width. Stars touching a window's edge are left out. 0 when the windows would cover a
// third of the frame (the whole frame is then as quick) or hold too few stars.
float sampled_stars_width(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                          const AnalysisParams& params) {
  const std::uint64_t t = params.tile;
  const auto side = [&](std::uint64_t n) {
    return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::llround(0.07 * static_cast<double>(n) / static_cast<double>(t)))) * t;
  };
  const std::uint64_t ww = side(width), wh = side(height);
  if (ww > width / 4 || wh > height / 4 || 3 * 16 * ww * wh > width * height) return 0.0f;
  const std::uint64_t mw = 4 * ww, mh = 4 * wh;
  std::vector<float> mosaic(mw * mh);
  for (std::uint64_t gy = 0; gy < 4; ++gy) {
    const std::uint64_t y0 = (2 * gy + 1) * height / 8 - wh / 2;
    for (std::uint64_t gx = 0; gx < 4; ++gx) {
      const std::uint64_t x0 = (2 * gx + 1) * width / 8 - ww / 2;
      for (std::uint64_t y = 0; y < wh; ++y)
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>((y0 + y) * width + x0), ww,
                    mosaic.begin() + static_cast<std::ptrdiff_t>((gy * wh + y) * mw + gx * ww));
    }
  }
  // Only the mask and the tiles are read.
  const StageOutput st = run_cpu_stages(mosaic, mw, mh, params, 0, 0, true);
  Segmentation seg = segment_mask(st.mask, mosaic, mw, mh, st.tile_mean, st.tiles_x, st.tiles_y, t, st.data_lo,
                                  st.data_hi);
  std::vector<Source> sources = build_detection_records(seg.components, st.tile_mean, st.tile_sigma, st.tiles_x,
                                                        st.tiles_y, t, st.data_lo, st.data_hi, mw, mh);
  const auto inside = [](std::uint64_t a, std::uint64_t b, std::uint64_t n) {
    return a / n == b / n && a % n >= 2 && b % n + 2 < n;
  };
  std::erase_if(sources, [&](const Source& s) { return !inside(s.x0, s.x1, ww) || !inside(s.y0, s.y1, wh); });
  return frame_star_fwhm(sources, mosaic, mw, mh, st, t);
}

}  // namespace

PreviewSize preview_size(std::uint64_t width, std::uint64_t height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float s = std::fmax(std::fmax(w / 1600.0f, h / 1600.0f), 1.0f);
  PreviewSize p;
  p.width = std::max<std::uint64_t>(1, hc::saturate_cast<std::uint64_t>(std::round(w / s)));
  p.height = std::max<std::uint64_t>(1, hc::saturate_cast<std::uint64_t>(std::round(h / s)));
  return p;
}

float ms_between(StageClock from, StageClock to) {
  const auto elapsed = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
}

void mark_stage(const std::string& name, std::vector<StageTiming>& stages, StageClock& clock) {
  const auto now = std::chrono::steady_clock::now();
  stages.push_back(StageTiming{name, ms_between(clock, now)});
  clock = now;
}

hc::Expected<AnalysisReport> analyze_frame(std::span<const float> frame, std::uint64_t width,
                                           std::uint64_t height, const std::string& source,
                                           CudaEngine* engine, const AnalysisParams& params) {
  // The product is taken in 128 bits so that no wrapped width x height can pass the checks.
  const unsigned __int128 n = static_cast<unsigned __int128>(width) * height;
  if (n == 0) return hc::fail("Image vide");
  if (n > platform::kMaxFramePixels) {
    return hc::fail("Image trop grande (" + decimal(n / 1000000) + " Mpx, max 130 Mpx)");
  }
  if (frame.size() != static_cast<std::uint64_t>(n)) {
    return hc::fail("Image incohérente : " + std::to_string(frame.size()) + " valeurs pour " +
                    std::to_string(width) + " × " + std::to_string(height) + " pixels");
  }
  if (params.tile == 0) return hc::fail("Taille de tuile nulle");
  const StageClock started = std::chrono::steady_clock::now();
  const PreviewSize pv = preview_size(width, height);
  try {
    std::string gpu_error;  // text of the failed GPU step when the CPU path runs as a fall-back
    std::optional<FrameBasics> basics;
    const auto run_stages = [&](const AnalysisParams& p) {
      if (engine != nullptr && !p.force_cpu) {
        // A host-side failure inside the GPU path (its buffers are released on unwinding) is a
        // failed GPU step like any other: the CPU path still produces the result.
        try {
          auto gpu = run_gpu_stages(*engine, frame, width, height, p, pv.width, pv.height);
          if (gpu) return std::move(*gpu);
          gpu_error = gpu.error();  // the CPU path then runs from the start
        } catch (const std::bad_alloc&) {
          gpu_error = "mémoire hôte insuffisante";
        } catch (const std::exception& e) {
          gpu_error = e.what();
        }
      }
      return run_cpu_stages(frame, width, height, p, pv.width, pv.height, false, basics ? &*basics : nullptr);
    };
    AnalysisParams used = params;
    std::optional<StageOutput> stages;
    if (params.measure_psf) {
      // The frame's tile statistics do not depend on the filter width: they are taken on the
      // pool while the star-width sample runs (much of it on one core), for every pass after it.
      float measured = 0.0f;
      if (engine == nullptr || params.force_cpu) {
        tbb::task_group g;
        g.run([&] { basics = cpu_frame_basics(frame, width, height, params.tile); });
        try {
          measured = sampled_stars_width(frame, width, height, params);
        } catch (...) {
          g.wait();
          throw;
        }
        g.wait();
      } else {
        measured = sampled_stars_width(frame, width, height, params);
      }
      std::optional<StageOutput> at_given;  // the whole frame at the given width, once run
      std::string at_given_error;
      if (measured == 0.0f) {
        at_given = run_stages(used);
        at_given_error = gpu_error;
        measured = stars_width(frame, width, height, used, *at_given);
      }
      // Stars much smaller than the filter may leave too few of them above the threshold: a
      // second look at half the width finds them.
      AnalysisParams probe = params;
      probe.psf_fwhm = std::fmax(0.5f * params.psf_fwhm, 1.0f);
      if (measured == 0.0f && probe.psf_fwhm < params.psf_fwhm) {
        gpu_error.clear();
        stages = run_stages(probe);
        used = probe;
        measured = stars_width(frame, width, height, used, *stages);
      }
      const float followed = followed_psf_fwhm(params.psf_fwhm, measured);
      if (followed != used.psf_fwhm) {
        used.psf_fwhm = followed;
        stages.reset();
      }
      // Back at the given width (too few stars at either): its pass is not run again.
      if (!stages && at_given && used.psf_fwhm == params.psf_fwhm) {
        stages = std::move(at_given);
        gpu_error = at_given_error;
      }
    }
    if (!stages) {
      gpu_error.clear();
      stages = run_stages(used);
    }
    return assemble_report(frame, width, height, source, used, *stages, gpu_error, started);
  } catch (const std::bad_alloc&) {
    return hc::fail("Mémoire insuffisante pour analyser l'image (" + std::to_string(width) + " × " +
                    std::to_string(height) + ")");
  } catch (const std::exception& e) {
    return hc::fail(std::string("Analyse impossible : ") + e.what());
  }
}

}  // namespace pipeline
