// The deep-sky report from the pipeline's analysis (see report_json.hpp).
#include "lib/report_json.hpp"

#include <cmath>

#include "lib/labels.hpp"
#include "platform/numbers.hpp"

namespace lib {

namespace {

// The library stores floating numbers as doubles, so a single is widened exactly and not
// re-rounded: 0.1f is written as 0.10000000149011612. Null is set here in the value itself, before
// the text is made.
json num(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The value a reader of the report gets for a shown measure: the number, 0 for null.
double shown(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

}  // namespace

json stages_to_json(const std::vector<pipeline::StageTiming>& stages) {
  json out = json::array();
  for (const auto& s : stages) {
    // The second argument is the scale of the rounding: 100 keeps two decimals (12.346 becomes
    // 12.35), 10 keeps one. The finite test comes after the rounding, so it judges the value that
    // is written.
    const float ms = hc::round_to(s.ms, 100.0f);
    json o = json::object();
    o["ms"] = std::isfinite(ms) ? json(ms) : json(nullptr);
    o["name"] = s.name;
    out.push_back(std::move(o));
  }
  return out;
}

// Without a detail, the crop and profile keys are absent rather than null, so a reader has to test
// for them. Positions and shape measures are rounded, the flux is not.
json source_to_json(std::uint64_t rank, const pipeline::Source& s, const pipeline::SourceDetail* detail) {
  json o = json::object();
  o["area"] = s.npix;
  o["bbox"] = json::array({s.x0, s.y0, s.x1, s.y1});
  o["class"] = s.cls;
  o["elongation"] = num(hc::round_to(s.elongation, 100.0f));
  o["flux"] = num(s.flux);
  o["fwhm"] = num(hc::round_to(s.fwhm, 100.0f));
  // Must stay the same numbering as in report_solver_sources, so that a source named by the solver
  // can be found in the report.
  o["id"] = rank + 1;
  o["label"] = source_label(s.kind);
  o["on_border"] = s.on_border;
  o["peak_snr"] = num(hc::round_to(s.peak_snr, 100.0f));
  o["theta_deg"] = num(hc::round_to(s.theta_deg, 10.0f));
  o["x"] = num(hc::round_to(s.cx, 100.0f));
  o["y"] = num(hc::round_to(s.cy, 100.0f));
  if (detail != nullptr) {
    o["crop_png"] = detail->crop.png;
    o["crop_side"] = detail->crop.side;
    o["crop_x0"] = detail->crop.x0;
    o["crop_y0"] = detail->crop.y0;
    json prof = json::array();
    // Converted one by one so that a non-finite sample becomes null and the later ones keep their
    // index.
    for (float v : detail->profile) prof.push_back(num(v));
    o["profile"] = std::move(prof);
  }
  return o;
}

json report_to_json(const pipeline::AnalysisReport& a) {
  json listed = json::array();
  // Needs listed to be no larger than the number of sources. The details run parallel to the start
  // of the sources: with 400 listed and 24 details, indices 0 to 23 get a crop and the others a
  // null pointer. The pointer is used during the call alone.
  for (std::size_t i = 0; i < a.listed; ++i)
    listed.push_back(source_to_json(i, a.sources[i], i < a.details.size() ? &a.details[i] : nullptr));

  const pipeline::SkyStats& st = a.sky;
  json sky = json::object();
  sky["background_median"] = num(st.background_median);
  sky["clipped_pct"] = num(hc::round_to(st.clipped_pct, 100.0));
  sky["histogram"] = st.histogram;
  sky["max_snr"] = num(hc::round_to(st.max_snr, 100.0f));
  sky["median_star_fwhm"] = num(hc::round_to(st.median_star_fwhm, 100.0f));
  sky["noise_sigma_median"] = num(st.noise_sigma_median);
  json tm = json::array(), ts = json::array();
  // A non-finite tile stays in place as null, since dropping it would shift the tiles after it
  // against tiles_x and tiles_y.
  for (float v : st.tile_mean) tm.push_back(num(v));
  for (float v : st.tile_sigma) ts.push_back(num(v));
  sky["tile_mean"] = std::move(tm);
  sky["tile_sigma"] = std::move(ts);
  sky["tiles_x"] = st.tiles_x;
  sky["tiles_y"] = st.tiles_y;

  const pipeline::ReportCounts& counts = a.counts;
  json r = json::object();
  // The unrounded maximum; sky.max_snr holds the same measure to 0.01, so the two can differ
  // slightly.
  r["anomaly_score"] = num(st.max_snr);
  // One source to look at again is enough, whatever the anomaly score.
  r["candidate"] = counts.a_revoir > 0;
  r["counts"] = json{{"a_revoir", counts.a_revoir}, {"etendue", counts.etendue},
                     {"pixel_chaud", counts.pixel_chaud}, {"ponctuelle", counts.ponctuelle},
                     {"total", counts.total}, {"trainee", counts.trainee},
                     {"truncated", counts.truncated}};
  r["detections"] = a.detections;
  // total_ms is processing_ms to 0.1; processing_time_ms below gives the same duration unrounded.
  r["engine"] = json{{"kind", a.engine_kind}, {"label", a.engine_label}, {"stages", stages_to_json(a.stages)},
                     {"total_ms", num(hc::round_to(a.processing_ms, 10.0f))}};
  r["height"] = a.height;
  // Holds the total over the report, not the hot pixel class, whose number is counts.pixel_chaud.
  r["hot_pixels"] = counts.total;
  r["mover_type"] = counts.trainee > 0 ? "MOUVEMENT_RAPIDE" : "NORMAL";
  r["params"] = json{{"filter_norm", num(a.filter_norm)}, {"k_sigma", num(a.params.k_sigma)},
                     {"psf_fwhm", num(a.params.psf_fwhm)}, {"tile", a.params.tile}};
  r["pixel_spread"] = 0.0;
  r["preview"] = json{{"height", a.preview.height},
                      {"png", a.preview.png},
                      {"stretch", {{"asinh_a", num(a.stretch.asinh_a)}, {"black", num(a.stretch.black)},
                                   {"white", num(a.stretch.white)}}},
                      {"width", a.preview.width}};
  r["preview_height"] = a.thumbnail_height;
  r["preview_luma"] = a.thumbnail;
  r["preview_width"] = a.thumbnail_width;
  r["processing_time_ms"] = num(a.processing_ms);
  r["schema"] = "halvorn-corvada/deep-sky-report@1";
  // Moved, so additions to sky belong above this line; the same holds for listed and notes.
  r["sky"] = std::move(sky);
  r["snr_preview"] = json{{"display_max", 15.0f}, {"height", a.snr_preview.height}, {"png", a.snr_preview.png},
                          {"width", a.snr_preview.width}};
  r["source"] = a.source;
  r["sources"] = std::move(listed);
  // The same value as params.k_sigma: the threshold asked for, in sigmas.
  r["threshold_used"] = num(a.params.k_sigma);
  json notes = json::array();
  for (const auto& n : a.notes) notes.push_back(note_text(n));
  r["verdict"] = json{{"code", a.verdict.code}, {"label", verdict_label(a.verdict)}, {"notes", std::move(notes)}};
  r["width"] = a.width;
  return r;
}

// Applies the roundings of source_to_json, so that solving from the analysis and solving from the
// written report start from the same numbers. A change of rounding there has to be made here as
// well.
std::vector<solve::SourceIn> report_solver_sources(const pipeline::AnalysisReport& report) {
  std::vector<solve::SourceIn> out;
  for (std::size_t i = 0; i < report.listed; ++i) {
    const pipeline::Source& s = report.sources[i];
    // Skipped sources still use up their number: if the second of three is a trail, the two kept
    // have ids 1 and 3. The filter reads the class key, not the kind that gives the label.
    if (s.cls != "ponctuelle" && s.cls != "a_revoir") continue;
    solve::SourceIn in;
    in.x = shown(hc::round_to(s.cx, 100.0f));
    in.y = shown(hc::round_to(s.cy, 100.0f));
    in.flux = shown(s.flux);
    // Keeps the low 32 bits, which makes the narrowing explicit.
    in.id = static_cast<std::uint32_t>((i + 1) & 0xFFFFFFFFu);
    in.class_key = s.cls;
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace lib
