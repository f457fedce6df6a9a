/*
 * Builds the question for a locator service, posts it, and turns the outcome into one JSON answer.
 * The same request object serves twice: it is the body sent over HTTP and, when the exchange fails
 * or the reply has the wrong shape, the input from which a box is computed here without any
 * network. The fallback therefore accepts a request of any shape. The `integration` member,
 * "service" or "fallback", tells the two kinds of answer apart.
 */
#include "backend/locator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/http_client.hpp"

namespace backend {

namespace {

using nlohmann::json;

constexpr const char* kFallbackModel = "geometric-fallback";
constexpr const char* kFallbackNextStep =
    "Lancer scripts/ai_locator_service pour tester LocateAnything-3B en mode expérimental.";
constexpr const char* kFallbackSummary =
    "AI Locator NVIDIA non actif. Corvada utilise une localisation géométrique autour des points détectés.";

// A non-negative integer member read as a 32-bit signed integer (its low 32 bits), else `fallback`.
std::int32_t frame_side(const json& request, const char* key, std::int32_t fallback) {
  if (!request.is_object()) return fallback;
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  std::uint64_t v = 0;
  // Unsigned values also count as integers in nlohmann, so they are read first; fetching 2^63 as a
  // signed number would turn it negative and give the fallback.
  if (it->is_number_unsigned()) v = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) v = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else return fallback;
  // Keeps the value modulo 2^32: 4294967376 gives 80, and 2147483648 comes out negative, so
  // callers must cope with a side of zero or less.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// An integer within the signed 64-bit range, cut to its low 32 bits as a signed value.
std::optional<std::int32_t> detection_value(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v.is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
  return std::nullopt;
}

// A side of zero or less counts as 1, so the upper bound does not fall below 0, as std::clamp
// requires.
std::int64_t clamp_to_side(std::int64_t v, std::int32_t side) {
  const std::int64_t hi = static_cast<std::int64_t>(std::max(side, 1)) - 1;
  return std::clamp<std::int64_t>(v, 0, hi);
}

}  // namespace

json locate_request(std::uint64_t width, std::uint64_t height, const std::vector<std::int32_t>& detections, float score,
                    const std::string& source, const std::optional<std::string>& image_path,
                    const std::optional<std::string>& prompt) {
  // 2.2f and 1.2f widen to slightly more than 2.2 and 1.2, so these float scores pass the strict
  // comparisons in the fallback. A NaN or infinite score becomes null, which the fallback reads as
  // 0.
  const double wide = static_cast<double>(score);
  return json{{"detections", detections},
              {"height", height},
              {"image_path", image_path ? json(*image_path) : json(nullptr)},
              {"prompt", prompt ? *prompt : std::string(kLocatorDefaultPrompt)},
              {"score", std::isfinite(wide) ? json(wide) : json(nullptr)},
              {"source", source},
              {"width", width}};
}

json geometric_locate_fallback(const json& request) {
  const std::int32_t w = frame_side(request, "width", 80);
  const std::int32_t h = frame_side(request, "height", 60);
  double s = 0;
  if (request.is_object()) {
    const auto it = request.find("score");
    if (it != request.end() && it->is_number()) s = it->get<double>();
  }

  bool any = false;
  std::int64_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  // The width divides each index below, so a width of zero or less skips the detections and leads
  // to the centred box.
  if (request.is_object() && w > 0) {
    const auto it = request.find("detections");
    if (it != request.end() && it->is_array()) {
      for (const auto& e : *it) {
        const auto v = detection_value(e);
        if (!v) continue;
        // An index counts pixels row by row: with a width of 80, 1685 is x 5, y 21. Division
        // truncates towards zero, so -1 gives remainder -1, moved to x 79, and quotient 0.
        std::int32_t x = *v % w;
        if (x < 0) x += w;
        const std::int64_t y = clamp_to_side(*v / w, h);
        if (!any) {
          min_x = max_x = x;
          min_y = max_y = y;
          any = true;
        } else {
          min_x = std::min<std::int64_t>(min_x, x);
          max_x = std::max<std::int64_t>(max_x, x);
          min_y = std::min(min_y, y);
          max_y = std::max(max_y, y);
        }
      }
    }
  }
  std::int64_t x1, y1, x2, y2;
  if (any) {
    x1 = min_x - 5, y1 = min_y - 5, x2 = max_x + 5, y2 = max_y + 5;
  } else {
    const std::int64_t cx = w / 2, cy = h / 2;  // halves truncated towards zero
    x1 = cx - 6, y1 = cy - 6, x2 = cx + 6, y2 = cy + 6;
  }
  // Clamping both ends to the same range keeps x1 <= x2 and y1 <= y2. The single point (5, 21) in
  // an 80 by 60 frame gives 0 to 10 across and 16 to 26 down.
  x1 = clamp_to_side(x1, w), x2 = clamp_to_side(x2, w);
  y1 = clamp_to_side(y1, h), y2 = clamp_to_side(y2, h);

  const char* label = "signal faible ou bruit probable";
  double confidence = 0.28;
  if (s > 2.2) label = "candidat visuel fort", confidence = 0.72;
  else if (s > 1.2) label = "signal lumineux à revoir", confidence = 0.54;

  return json{{"box", json{{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}}},
              {"confidence", confidence},
              {"integration", "fallback"},
              {"label", label},
              {"model", kFallbackModel},
              {"next_step", kFallbackNextStep},
              {"summary", kFallbackSummary}};
}

hc::Expected<json> locate_candidate_with_ai(const std::string& origin, const json& request, long timeout_ms) {
  auto client = build_http_client("", timeout_ms);
  if (!client) return hc::fail("AI Locator client error: " + client.error());
  const HttpResponse r = http_post_json(*client, origin + kLocatorPath, json_body_text(request));
  if (!r.answered() || !r.success_status()) return geometric_locate_fallback(request);
  auto body = decode_json(r.body);
  if (!body) return hc::fail(std::string("AI Locator response error: ") + kDecodeErrorText);
  // Null must become an object before the next test, which would otherwise send it to the
  // fallback.
  if (body->is_null()) *body = json::object();
  if (!body->is_object()) return geometric_locate_fallback(request);
  (*body)["integration"] = "service";
  return std::move(*body);
}

}  // namespace backend
