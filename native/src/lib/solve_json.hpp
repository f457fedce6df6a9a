// The JSON of the plate-solving commands: the records they read from their arguments (object
// and array forms, with the JSON reader's messages) and the replies made from the records the
// solver and the sky checks return.
#pragma once
#include <optional>
#include <vector>

#include "lib/json_read.hpp"
#include "platform/expected.hpp"
#include "solve/sky.hpp"
#include "solve/solver.hpp"

namespace lib {

// Either form: an object goes to the object reader ("missing field `cd`", ...), an array to the
// array form, anything else is an invalid-type error naming the record ("struct WcsLite").
hc::Expected<solve::SourceIn> read_source_in(const json& v);        // [x, y, flux, id?, class?]
hc::Expected<solve::WcsLite> read_wcs_lite(const json& v);          // [crval, crpix, cd, k1?, r0?]
hc::Expected<solve::FisheyeLite> read_fisheye_lite(const json& v);  // [rot, f_px, cx, cy, parity]
hc::Expected<solve::ZenithField> read_zenith_field(const json& v);  // [ra, dec, unix_ms]
hc::Expected<solve::SkyCircle> read_sky_circle(const json& v);      // [cx, cy, r]

// Object forms with every member present, as the solver's replies write them.
json to_json(const solve::WcsLite& w);
json to_json(const solve::FisheyeLite& f);
json to_json(const solve::SkyCircle& c);

// The "matched" list of a sky anchor: a name member only where the star has one.
json matched_stars_json(const std::vector<solve::MatchedStar>& stars);
// The solve_field / solve_luma reply: the sky anchor ("halvorn-corvada/sky-anchor@1") with
// its quality and note, or {"solved": false, ...} with the reason.
json solve_result_json(const solve::SolveResult& r);
// The sky_verify reply ("halvorn-corvada/sky-authenticity@1").
json sky_verification_json(const solve::SkyVerification& v);
// The celestial_fix reply; {"ok": false, "reason": ...} when there is no fix.
json celestial_fix_json(const std::optional<solve::CelestialFix>& fix);
// The anchor_video_track reply.
json track_anchor_json(const solve::TrackAnchor& t);

}  // namespace lib
