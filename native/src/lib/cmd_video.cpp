// Video session commands: video_begin builds a new session (its GPU start included) before it
// takes the video slot, and holds the slot only to swap the sessions; video_push_frame reads its
// time header and its raw body before it takes the slot, and holds it for the whole frame;
// video_finalize answers the report and leaves the session in the slot. The stack commands read
// that session's stack: video_stack_result as two PNG images, analyze_stacked through the
// detection pipeline (the video slot released before the engine slot is taken), and
// export_stack_fits as a FITS file written whole into the checked folder.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_lock.hpp"
#include "lib/guards.hpp"
#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "lib/stack_fits.hpp"
#include "lib/video_json.hpp"
#include "pipeline/pipeline.hpp"
#include "video/video.hpp"

namespace lib {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "inf", "infinity" or "nan" in any letter case (the sign already taken off).
std::optional<float> special_word(std::string_view s) {
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (is("inf") || is("infinity")) return std::numeric_limits<float>::infinity();
  if (is("nan")) return std::numeric_limits<float>::quiet_NaN();
  return std::nullopt;
}

}  // namespace

std::optional<float> parse_frame_time(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) neg = s.front() == '-', s.remove_prefix(1);
  auto sign = [&](float v) { return neg ? -v : v; };
  if (auto w = special_word(s)) return sign(*w);
  // digits [. digits] | . digits, then an optional exponent; nothing else, no space.
  std::size_t i = 0, digits = 0;
  const std::size_t n = s.size();
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool neg_exp = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg_exp = s[i] == '-', ++i;
    std::size_t e = 0;
    while (i < n && is_digit(s[i])) ++i, ++e;
    if (e == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // Straight to the nearest 32-bit float: no rounding through a 64-bit value first.
  float v = 0;
  const auto r = std::from_chars(s.data(), s.data() + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinity above it, zero below it.
    double d = 0;
    const auto rd = std::from_chars(s.data(), s.data() + n, d, std::chars_format::general);
    const bool large = rd.ec == std::errc() ? std::fabs(d) >= 1.0 : !neg_exp;
    v = large ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
    return std::nullopt;
  }
  return sign(v);
}

float frame_time_ms(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k.size() != 4) continue;
    bool same = true;
    for (std::size_t i = 0; i < 4 && same; ++i) same = (k[i] | (k[i] >= 'A' && k[i] <= 'Z' ? 0x20 : 0)) == "t-ms"[i];
    if (same) return parse_frame_time(v).value_or(0.0f);
  }
  return 0.0f;
}

hc::Expected<json> begin_video_session(AppState& state, std::uint64_t width, std::uint64_t height,
                                       std::optional<float> fov_deg, bool force_cpu, bool stack) {
  auto created = video::VideoSession::create(width, height, fov_deg, force_cpu);
  if (!created) return hc::fail(created.error());  // the slot is not touched
  auto session = std::make_shared<video::VideoSession>(std::move(*created));
  if (stack) session->enable_stack();
  const std::string engine = session->engine;
  auto slot = lock_state_slot(state.video);
  if (!slot) {
    video::release_session(*session);
    return hc::fail(slot.error());
  }
  if (**slot) video::release_session(***slot);
  **slot = std::move(session);
  slot->release();
  return json{{"engine", engine}, {"height", height}, {"width", width}};
}

hc::Expected<std::string> encode_png_reply(std::span<const std::uint8_t> grey, std::uint32_t width,
                                           std::uint32_t height) {
  const std::uint64_t n = static_cast<std::uint64_t>(width) * height;
  if (grey.size() < n) return hc::fail("dimensions d'image incohérentes");
  auto r = pipeline::encode_gray_png(grey.first(static_cast<std::size_t>(n)), width, height);
  if (!r) return hc::fail("png : " + r.error());
  return std::move(*r);
}

namespace {

constexpr const char* kNoSession = "Aucune session vidéo";

// The file name of an export path and its folder's text (empty for a bare name, which the
// folder guard then refuses); none for an empty path, a root alone or a path ending in a
// separator, ".", or "..".
std::optional<std::pair<std::string, std::string>> split_export_path(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::make_pair(p.parent_path().string(), name);
}

hc::Expected<json> export_stack(AppState& state, const std::string& path, const std::optional<solve::WcsLite>& wcs,
                                std::optional<double> start_unix_ms, bool english) {
  auto slot = lock_state_slot(state.video);  // held until the answer is built
  if (!slot) return hc::fail(slot.error());
  if (!**slot) return hc::fail(kNoSession);
  const video::VideoSession& s = ***slot;
  auto mean = video::stack_mean_unit(s);
  if (!mean) return hc::fail("empilement indisponible");
  const std::uint32_t n_used = s.stack->n_used;
  // The frame time of the clip: its duration over its frame intervals (none before two frames).
  StackFitsInfo info{.start_unix_ms = start_unix_ms, .english = english};
  if (s.frames >= 2) {
    const video::FrameRate fr = video::frame_rate(s.frames, s.t_first_ms, s.t_last_ms);
    if (fr.fps > 0 && std::isfinite(fr.fps)) info.frame_s = 1.0 / static_cast<double>(fr.fps);
  }
  auto bytes = build_stack_fits(mean->pixels, mean->width, mean->height, n_used, wcs, info);
  if (!bytes) return hc::fail(bytes.error());
  const auto parts = split_export_path(path);
  if (!parts) return hc::fail("chemin FITS invalide");
  auto folder = check_folder_path(path.find('\0') == std::string::npos ? parts->first : path);
  if (!folder) return hc::fail(folder.error());
  // Written beneath the canonical folder the guard checked, through its descriptor: a link
  // at the name is refused, and a failed write keeps the old file.
  auto into = open_guarded(*folder, platform::OpenKind::Folder);
  if (into.moved()) return hc::fail(kFolderOutsideText);
  if (into.wrong_type) return hc::fail("un dossier est attendu");
  if (!into.ok()) return hc::fail("écriture : " + platform::open_failure_text(into));
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto w = write_file_atomic_at(into.fd.get(), parts->second, data); !w) return hc::fail(w.error());
  return json{{"bytes", bytes->size()}, {"n_used", n_used}, {"ok", true}, {"path", path}, {"wcs_embedded", wcs.has_value()}};
}

}  // namespace

void register_video_commands() {
  register_command("video_begin", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::uint64_t width = a.u64("width");
    const std::uint64_t height = a.u64("height");
    const std::optional<float> fov = a.opt_f32("fovDeg");
    const bool force_cpu = a.opt_boolean("forceCpu").value_or(false);
    const bool stack = a.opt_boolean("stack").value_or(false);
    auto r = begin_video_session(state, width, height, fov, force_cpu, stack);
    if (!r) return hc::fail(r.error());
    return Reply::of(std::move(*r));
  });

  register_command("video_push_frame", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    const float t_ms = frame_time_ms(inv.headers);
    if (!inv.payload.is_bytes) return hc::fail("Corps binaire attendu (Uint8Array)");  // no lock taken
    auto slot = lock_state_slot(state.video);
    if (!slot) return hc::fail(slot.error());
    if (!**slot) return hc::fail("Aucune session vidéo");
    auto r = (**slot)->push_frame(inv.payload.bytes, t_ms);
    if (!r) return hc::fail(r.error());
    json overlay = json::array();
    for (const auto& b : r->overlay) {
      json row = json::array();
      for (float v : b) row.push_back(std::isfinite(v) ? json(v) : json(nullptr));
      overlay.push_back(std::move(row));
    }
    return Reply::of(json{{"blobs", r->blobs}, {"overlay", std::move(overlay)}, {"tracks", r->tracks}});
  });

  register_command("video_finalize", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    // "peek": the report of the events so far, the open tracks left open (the night watch
    // stores its segment as it goes without cutting the tracks it is following).
    const bool peek = a.opt_boolean("peek").value_or(false);
    auto slot = lock_state_slot(state.video);
    if (!slot) return hc::fail(slot.error());
    if (!**slot) return hc::fail(kNoSession);
    video::VideoSession& s = ***slot;
    // The session stays in the slot; a peek leaves its track lists as they are.
    return Reply::of(video_report_json(peek ? s.peek() : s.finalize()));
  });

  register_command("video_stack_result", [](AppState& state, const Invocation&) -> hc::Expected<Reply> {
    auto slot = lock_state_slot(state.video);
    if (!slot) return hc::fail(slot.error());
    if (!**slot) return hc::fail(kNoSession);
    const video::VideoSession& s = ***slot;
    auto images = video::stack_images(s);
    if (!images)
      return Reply::of(json{{"available", false}, {"reason", "empilement non activé ou trop peu de frames alignées"}});
    const auto w = static_cast<std::uint32_t>(s.width), h = static_cast<std::uint32_t>(s.height);
    auto mean_png = encode_png_reply(images->mean_u8, w, h);
    if (!mean_png) return hc::fail(mean_png.error());
    auto max_png = encode_png_reply(images->max_u8, w, h);
    if (!max_png) return hc::fail(max_png.error());
    return Reply::of(json{{"available", true},
                          {"height", s.height},
                          {"max_png", std::move(*max_png)},
                          {"mean_png", std::move(*mean_png)},
                          {"n_skipped", images->n_skipped},
                          {"n_used", images->n_used},
                          {"note", "Image profonde = moyenne des frames alignées sur les étoiles (le bruit chute en "
                                   "racine du nombre de frames). Traînées = maximum par pixel (les objets mobiles y "
                                   "dessinent leur chemin complet)."},
                          {"width", s.width}});
  });

  register_command("analyze_stacked", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const pipeline::AnalysisParams params = stack_analysis_params(a.opt_f32("kSigma").value_or(kStackKSigma),  // neither is clamped
                                                                  a.opt_f32("psfFwhm").value_or(kStackPsfFwhm), true);
    std::optional<video::UnitImage> mean;
    std::uint32_t n_used = 0;
    {
      auto slot = lock_state_slot(state.video);
      if (!slot) return hc::fail(slot.error());
      if (!**slot) return hc::fail(kNoSession);
      mean = video::stack_mean_unit(***slot);
      if (!mean) return hc::fail("Pas d'empilement disponible — active-le avant l'analyse vidéo");
      n_used = (**slot)->stack->n_used;
    }  // the video slot is released before the engine slot is taken
    auto engine = lock_engine(state, false);
    if (!engine) return hc::fail(engine.error());
    auto report = pipeline::analyze_frame(mean->pixels, mean->width, mean->height,
                                          "Empilement vidéo (" + std::to_string(n_used) + " frames alignées)",
                                          (*engine)->get(), params);
    if (!report) return hc::fail(report.error());
    json reply = report_to_json(*report);
    reply["stacked_from"] = json{{"n_frames", n_used}};
    return Reply::of(std::move(reply));
  });

  register_command("export_stack_fits", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string path = a.text("path");
    const auto wcs = a.opt_record<solve::WcsLite>("wcs", read_wcs_lite);
    const std::optional<double> start = a.opt_f64("t0UnixMs");
    // lang: "en" writes the file's COMMENT card in English.
    const bool english = a.opt_text("lang").value_or("") == "en";
    auto r = export_stack(state, path, wcs, start, english);
    if (!r) return hc::fail(r.error());
    return Reply::of(std::move(*r));
  });
}

}  // namespace lib
