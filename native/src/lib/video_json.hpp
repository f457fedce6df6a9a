// The JSON of the video report and of the two analyses it carries (the flux signature of each
// event, the shadow watch's verdict): every object keys-sorted, 32-bit and 64-bit measures
// written as their exact 64-bit values, null when not finite.
#pragma once
#include <array>
#include <cmath>

#include "lib/invocation.hpp"
#include "lightcurve/lightcurve.hpp"
#include "shadowmath/shadowmath.hpp"
#include "video/video.hpp"

namespace lib {

// v, or null when it is not finite.
template <class F>
json finite_or_null(F v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// One of the four shapes, with its hint and note; only the members of its shape.
json flux_signature_json(const lightcurve::FluxSignature& sig);

// One of seven shapes: not run (`checked` false with a `reason`), five negative outcomes with a
// `detail`, or the moving-shadow candidate with schema "halvorn-corvada/shadow@1".
json shadow_report_json(const shadowmath::ShadowReport& report);

// {indicators, measurable, atypical, summary, note}: bruit_capteur, tremblement, cadence in that
// order, each listed when present.
json authenticity_json(const video::AuthenticityReport& report);
// [t_ms, x, y, flux].
json event_point_row(const std::array<float, 4>& point);
json video_event_json(const video::VideoEvent& event);
// The reply of video_finalize.
// The clip's time scale: {accelerated, factor, field_deg_per_s}.
json time_scale_json(const video::TimeScale& scale);
json video_report_json(const video::VideoReport& report);

}  // namespace lib
