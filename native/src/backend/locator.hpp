// locate_candidate_with_ai: the local locator service asked to find a candidate object in an
// analysed frame, or, when it does not answer, a box around the detected pixels with a label
// chosen from the detection score (the geometric fallback).
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace backend {

inline constexpr long kLocatorTimeoutMs = 8000;
inline constexpr const char* kLocatorPath = "/locate";
inline constexpr const char* kLocatorDefaultPrompt =
    "small bright moving object, meteor trail, aircraft light, satellite, lens flare";

// The request body, keys sorted: detections, height, image_path (null when none), prompt (the
// default when none), score (widened to double, so 2.2f travels as 2.200000047683716; null
// when not finite), source, width.
nlohmann::json locate_request(std::uint64_t width, std::uint64_t height, const std::vector<std::int32_t>& detections,
                              float score, const std::string& source, const std::optional<std::string>& image_path,
                              const std::optional<std::string>& prompt);

// The fallback answer of any request value: W and H as 32-bit signed integers (80 and 60 when
// not non-negative integers), the points of the integer detections (low 32 bits), a box 5 pixels
// around them (12 pixels at the centre without points) clamped to the frame, computed in 64 bits;
// the label and confidence from the score (0 when not a number).
nlohmann::json geometric_locate_fallback(const nlohmann::json& request);

// One POST of the request to origin + "/locate": the service's object with `integration`
// "service" (null: an object holding only that key). Every failure of the exchange (nothing
// listens, a time-out, a broken body), a status outside 200..299 and a JSON reply that is
// neither an object nor null give the fallback; a 2xx body that is not JSON is
// "AI Locator response error: error decoding response body", a client that cannot be built
// "AI Locator client error: " + the client's text.
hc::Expected<nlohmann::json> locate_candidate_with_ai(const std::string& origin, const nlohmann::json& request,
                                                      long timeout_ms = kLocatorTimeoutMs);

}  // namespace backend
