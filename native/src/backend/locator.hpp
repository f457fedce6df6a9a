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

}  // namespace backend
