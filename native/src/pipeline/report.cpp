// The analysis after the stage path: extraction and its timing, display stretch, PNG previews,
// crops and radial profiles of the leading sources, sky statistics, verdict and thumbnail.
//
// The work is spread on the data-parallel pool without changing a byte: the two preview maps are
// stretched row by row and encoded on their own tasks while the calling thread extracts the
// sources, and each crop is stretched and encoded on its own task. Every value is computed by
// the same single-precision operations whatever the number of workers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "pipeline/pipeline.hpp"
#include "platform/numbers.hpp"

namespace pipeline {

// The SNR byte loop gets an AVX2 twin chosen at load time; both give the same bytes.
#define HC_ROW_LOOP __attribute__((target_clones("avx2", "default")))

namespace {

using Rows = tbb::blocked_range<std::size_t>;

// Round half away from zero to a signed integer; NaN counts as 0.
std::int64_t round_i64(float v) { return hc::saturate_cast<std::int64_t>(std::round(v)); }

struct StretchCurve {
  float black, a, d;
};

StretchCurve curve(const PreviewStretch& s) {
  const float a = std::fmax(s.asinh_a, 0.000001f);
  const float d = std::fmax(std::asinh((s.white - s.black) / a), 0.000001f);
  return {s.black, a, d};
}

// The display curve of one value, as the report defines it.
inline std::uint8_t stretch_byte(float v, const StretchCurve& c) {
  float q = std::asinh((v - c.black) / c.a) / c.d * 255.0f;
  if (!(q > 0.0f)) return 0;  // also not a number
  if (q > 255.0f) q = 255.0f;
  // Half away from zero for 0 <= q <= 255: q - trunc(q) is exact, unlike q + 0.5.
  const int t = static_cast<int>(q);
  return static_cast<std::uint8_t>(t + (q - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

// Non-NaN singles in ascending order as unsigned keys (-inf lowest, +inf highest; -0 just below +0).
std::uint32_t order_key(float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  return (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u;
}

float key_value(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) != 0 ? k & 0x7fffffffu : ~k);
}

// The curve as its 255 steps: edge[k] is the lowest single whose byte is at least k (NaN when no
// value reaches k). Every operation of the curve is monotone (the subtraction, the divisions, the
// scaling, the clamp, the rounding, and the C library's asinhf, which does not decrease anywhere
// on the singles: checked over all 2^31 non-negative singles for glibc 2.36, and it is odd), so the byte of any v is the number of edges at or below v, found by a
// branch-free binary search of eight steps. A NaN value is below every edge: byte 0. (Gathers
// would vectorise the search but are slower than these loads on the processors we measured.)
struct StretchTable {
  float edge[256];
};

StretchTable stretch_table(const PreviewStretch& s) {
  const StretchCurve c = curve(s);
  StretchTable t{};
  t.edge[0] = -std::numeric_limits<float>::infinity();  // never read
  const std::uint32_t top_key = order_key(std::numeric_limits<float>::infinity());
  const unsigned top = stretch_byte(std::numeric_limits<float>::infinity(), c);
  std::uint32_t lo = order_key(-std::numeric_limits<float>::infinity());
  for (unsigned k = 1; k < 256; ++k) {
    if (k > top) {
      t.edge[k] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    std::uint32_t hi = top_key;  // byte(+inf) >= k
    while (lo < hi) {
      const std::uint32_t m = lo + (hi - lo) / 2;
      if (stretch_byte(key_value(m), c) >= k) {
        hi = m;
      } else {
        lo = m + 1;
      }
    }
    t.edge[k] = key_value(lo);
  }
  return t;
}

void stretch_values(const float* in, std::size_t n, const StretchTable& t, std::uint8_t* out) {
  const float* e = t.edge;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    unsigned b = 0;
    b += v >= e[b + 128] ? 128u : 0u;
    b += v >= e[b + 64] ? 64u : 0u;
    b += v >= e[b + 32] ? 32u : 0u;
    b += v >= e[b + 16] ? 16u : 0u;
    b += v >= e[b + 8] ? 8u : 0u;
    b += v >= e[b + 4] ? 4u : 0u;
    b += v >= e[b + 2] ? 2u : 0u;
    b += v >= e[b + 1] ? 1u : 0u;
    out[i] = static_cast<std::uint8_t>(b);
  }
}

// SNR preview bytes: trunc(clamp(s / 15 * 255, 0, 255)), truncated, not rounded; NaN gives 0.
HC_ROW_LOOP void snr_values(const float* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    float q = in[i] / 15.0f * 255.0f;
    q = q > 0.0f ? q : 0.0f;  // also not a number
    q = q < 255.0f ? q : 255.0f;
    out[i] = static_cast<std::uint8_t>(static_cast<int>(q));
  }
}

// A map of `width`-value rows turned into bytes row-parallel on the pool.
template <class RowFn>
void map_rows(std::span<const float> in, std::uint64_t width, std::uint8_t* out, RowFn&& fn) {
  if (in.empty() || width == 0) return;
  const std::size_t rows = in.size() / width;
  tbb::parallel_for(Rows(0, rows), [&](const Rows& r) {
    fn(in.data() + r.begin() * width, (r.end() - r.begin()) * width, out + r.begin() * width);
  });
  const std::size_t done = rows * width;  // a last partial row, when the count is not whole rows
  if (done < in.size()) fn(in.data() + done, in.size() - done, out + done);
}

CropResult crop_with(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                     const Source& source, const StretchTable& table) {
  const std::uint64_t side =
      std::clamp<std::uint64_t>(std::max(source.x1 - source.x0, source.y1 - source.y0) + 24, 48, 192);
  auto origin = [side](float centre, std::uint64_t extent) -> std::uint64_t {
    const std::int64_t c = round_i64(centre) - static_cast<std::int64_t>(side / 2);
    if (c < 0) return 0;
    const std::int64_t room = std::max<std::int64_t>(static_cast<std::int64_t>(extent) -
                                                         static_cast<std::int64_t>(side), 0);
    return static_cast<std::uint64_t>(std::min(c, room));
  };
  CropResult r;
  r.x0 = origin(source.cx, width);
  r.y0 = origin(source.cy, height);
  const std::uint64_t w = std::min(width - r.x0, side);
  const std::uint64_t h = std::min(height - r.y0, side);
  r.side = w;
  std::vector<std::uint8_t> bytes(w * h);
  for (std::uint64_t y = 0; y < h; ++y) {
    stretch_values(frame.data() + (r.y0 + y) * width + r.x0, w, table, bytes.data() + y * w);
  }
  r.png = encode_gray_png_base64(bytes, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return r;
}

}  // namespace

PreviewStretch display_stretch(float bg, float sg, std::span<const std::uint32_t> histogram) {
  float p = 1.0f;
  if (!histogram.empty()) {
    double total = 0.0;
    for (std::uint32_t c : histogram) total += c;
    const double target = 0.999 * total;
    double run = 0.0;
    std::size_t k = histogram.size() - 1;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
      run += histogram[i];
      if (run >= target) {
        k = i;
        break;
      }
    }
    p = static_cast<float>(k + 1) / 256.0f;
  }
  PreviewStretch s;
  s.black = std::fmax(bg - 1.5f * sg, 0.0f);  // NaN gives 0
  s.white = std::fmax(s.black + 0.0001f, std::fmin(std::fmax(bg + 60.0f * sg, p), 1.0f));
  s.asinh_a = std::fmax(6.0f * sg, 0.0001f);
  return s;
}

PreviewStretch display_stretch(std::span<const float> tile_mean, std::span<const float> tile_sigma,
                               std::span<const std::uint32_t> histogram) {
  return display_stretch(median_f32(tile_mean), median_f32(tile_sigma), histogram);
}

std::vector<std::uint8_t> stretch_preview(std::span<const float> values, const PreviewStretch& stretch) {
  std::vector<std::uint8_t> out(values.size());
  const StretchTable table = stretch_table(stretch);
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  tbb::parallel_for(Rows(0, chunks), [&](const Rows& r) {
    const std::size_t a = r.begin() * kChunk, b = std::min(values.size(), r.end() * kChunk);
    stretch_values(values.data() + a, b - a, table, out.data() + a);
  });
  return out;
}

CropResult crop_source_png(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                           const Source& source, const PreviewStretch& stretch) {
  return crop_with(frame, width, height, source, stretch_table(stretch));
}

std::vector<float> radial_profile(std::span<const float> frame, std::uint64_t width,
                                  std::uint64_t height, const Source& source,
                                  const StageOutput& stages, std::uint64_t tile) {
  const std::int64_t ix = hc::saturate_cast<std::int64_t>(source.cx);
  const std::int64_t iy = hc::saturate_cast<std::int64_t>(source.cy);
  const std::int64_t W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
  const std::int64_t xa = std::max<std::int64_t>(ix - 9, 0), xb = std::min<std::int64_t>(ix + 10, W);
  const std::int64_t ya = std::max<std::int64_t>(iy - 9, 0), yb = std::min<std::int64_t>(iy + 10, H);
  double sum[10] = {};
  std::uint32_t count[10] = {};
  for (std::int64_t y = ya; y < yb; ++y) {
    for (std::int64_t x = xa; x < xb; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float dx = fx - source.cx, dy = fy - source.cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const std::int64_t ring = round_i64(d);
      if (ring < 0 || ring > 9) continue;
      const float bg = interpolate_tile_grid(stages.tile_mean, stages.tiles_x, stages.tiles_y, tile, fx, fy);
      const float res = frame[static_cast<std::uint64_t>(y * W + x)] - bg;
      sum[ring] += res;
      ++count[ring];
    }
  }
  std::vector<float> out(10, 0.0f);
  for (int i = 0; i < 10; ++i) {
    if (count[i] > 0) out[i] = static_cast<float>(sum[i] / count[i]);
  }
  return out;
}

AnalysisReport assemble_report(std::span<const float> frame, std::uint64_t width,
                               std::uint64_t height, const std::string& source,
                               const AnalysisParams& params, const StageOutput& st,
                               const std::string& gpu_error, StageClock started) {
  StageClock clock = std::chrono::steady_clock::now();
  std::vector<StageTiming> stages = st.stages;

  // The sky medians, each tile grid sorted once, serve the stretch and the sky statistics.
  const float background_median = median_f32(st.tile_mean);
  const float noise_median = median_f32(st.tile_sigma);
  const PreviewStretch stretch = display_stretch(background_median, noise_median, st.histogram);
  const StretchTable table = stretch_table(stretch);

  // The two preview maps need only the stage output: they are turned into bytes and encoded on
  // the pool while this thread extracts the sources. The group is declared after what its tasks
  // write, so an exception here waits for them before those are released.
  const auto pw32 = static_cast<std::uint32_t>(st.preview_w), ph32 = static_cast<std::uint32_t>(st.preview_h);
  PixelVector<std::uint8_t> prev_bytes, snr_bytes;
  if (params.previews) {
    prev_bytes.resize(st.preview.size());
    snr_bytes.resize(st.snr_preview.size());
  }
  std::string prev_png, snr_png;
  // The SNR preview goes first: its PNG is the larger one, the longest task of the step.
  tbb::task_group previews;
  if (params.previews) {
    previews.run([&] {
      map_rows(st.snr_preview, st.preview_w, snr_bytes.data(), snr_values);
      snr_png = encode_gray_png_base64(snr_bytes, pw32, ph32);
    });
    previews.run([&] {
      map_rows(st.preview, st.preview_w, prev_bytes.data(),
               [&](const float* in, std::size_t n, std::uint8_t* out) { stretch_values(in, n, table, out); });
      prev_png = encode_gray_png_base64(prev_bytes, pw32, ph32);
    });
  }

  // Extraction: segmentation, measurement, classification and sort.
  Segmentation seg = segment_mask(st.mask, frame, width, height, st.tile_mean, st.tiles_x,
                                  st.tiles_y, params.tile, st.data_lo, st.data_hi);
  std::vector<Source> sources = build_detection_records(seg.components, st.tile_mean, st.tile_sigma,
                                                        st.tiles_x, st.tiles_y, params.tile,
                                                        st.data_lo, st.data_hi, width, height);
  seg.components.clear();
  seg.components.shrink_to_fit();
  mark_along_rim(sources, st.rim, params.psf_fwhm);
  classify_sources(sources);
  mark_stage("Extraction de sources", stages, clock);

  // Report and previews.
  const ReportCounts counts = count_classes(sources, seg.truncated);
  std::vector<float> star_fwhm;
  for (const Source& s : sources) {
    if (s.cls == "ponctuelle") star_fwhm.push_back(s.fwhm);
  }
  double hist_sum = 0.0;
  for (std::uint32_t c : st.histogram) hist_sum += c;
  const double top = st.histogram.size() == 256 ? st.histogram[255] : 0.0;
  const double clipped_pct = 100.0 * top / std::fmax(hist_sum, 1.0);

  // The leading listed sources, one task each, so that every crop is stretched and encoded on
  // its own.
  const std::uint64_t nlisted = std::min<std::uint64_t>(sources.size(), params.max_sources);
  std::vector<SourceDetail> details(std::min(nlisted, params.max_crops));
  tbb::parallel_for(
      Rows(0, details.size(), 1),
      [&](const Rows& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          details[i].crop = crop_with(frame, width, height, sources[i], table);
          details[i].profile = radial_profile(frame, width, height, sources[i], st, params.tile);
        }
      },
      tbb::simple_partitioner());
  previews.wait();
  mark_stage("Rapport + previews", stages, clock);
  const float processing_ms = ms_between(started, std::chrono::steady_clock::now());

  std::vector<std::int64_t> detections;
  for (std::size_t i = 0; i < sources.size() && i < 64; ++i) {
    detections.push_back(round_i64(sources[i].cy) * static_cast<std::int64_t>(width) + round_i64(sources[i].cx));
  }
  // Thumbnail: nearest samples of the stretched preview, at most 260 x 180.
  const float pwf = static_cast<float>(st.preview_w), phf = static_cast<float>(st.preview_h);
  const float s = std::fmax(std::fmax(pwf / 260.0f, phf / 180.0f), 1.0f);
  const std::uint64_t tw = std::max<std::uint64_t>(hc::saturate_cast<std::uint64_t>(std::round(pwf / s)), 1);
  const std::uint64_t th = std::max<std::uint64_t>(hc::saturate_cast<std::uint64_t>(std::round(phf / s)), 1);
  std::vector<std::uint8_t> thumb;
  if (params.previews) {
    thumb.reserve(tw * th);
    for (std::uint64_t j = 0; j < th; ++j) {
      const std::uint64_t sy = std::min(hc::saturate_cast<std::uint64_t>(static_cast<float>(j) * s), st.preview_h - 1);
      for (std::uint64_t i = 0; i < tw; ++i) {
        const std::uint64_t sx = std::min(hc::saturate_cast<std::uint64_t>(static_cast<float>(i) * s), st.preview_w - 1);
        thumb.push_back(prev_bytes.empty() ? 0 : prev_bytes[sy * st.preview_w + sx]);
      }
    }
  }

  return AnalysisReport{
      .source = source,
      .width = width,
      .height = height,
      .params = params,
      .filter_norm = st.filter_norm,
      .engine_kind = st.kind,
      .engine_label = st.label,
      .stages = std::move(stages),
      .processing_ms = processing_ms,
      .sources = std::move(sources),
      .listed = nlisted,
      .details = std::move(details),
      .detections = std::move(detections),
      .counts = counts,
      .verdict = frame_verdict(counts, params.k_sigma),
      .notes = verdict_notes(gpu_error, seg.truncated, clipped_pct),
      .sky = SkyStats{.background_median = background_median,
                      .noise_sigma_median = noise_median,
                      .clipped_pct = clipped_pct,
                      .max_snr = st.max_snr,
                      .median_star_fwhm = median_f32(star_fwhm),
                      .histogram = st.histogram,
                      .tile_mean = st.tile_mean,
                      .tile_sigma = st.tile_sigma,
                      .tiles_x = st.tiles_x,
                      .tiles_y = st.tiles_y},
      .stretch = stretch,
      .preview = PreviewImage{.png = std::move(prev_png), .width = st.preview_w, .height = st.preview_h},
      .snr_preview = PreviewImage{.png = std::move(snr_png), .width = st.preview_w, .height = st.preview_h},
      .thumbnail = std::move(thumb),
      .thumbnail_width = tw,
      .thumbnail_height = th};
}

}  // namespace pipeline
