// Video session commands: video_begin builds a new session (its GPU start included) before it
// takes the video slot, and holds the slot only to swap the sessions; video_push_frame reads its
// time header and its raw body before it takes the slot, and holds it for the whole frame.
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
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
}

}  // namespace lib
