// The trajectory replies: orbit fit, triangulation and strewn field records as JSON objects,
// with the French sentences built from their numbers.
#pragma once
#include "lib/invocation.hpp"
#include "orbit/orbit.hpp"

namespace lib {

// {fitted: false, reason} for an unusable track; the rejected altitude with its numbers and
// their sentence; or the halvorn-corvada/orbit-fit@1 object.
json orbit_fit_json(const orbit::OrbitFit& fit);
// {triangulated: false, reason} (with baseline_km and parallax_deg for sight lines too close to
// parallel), or the halvorn-corvada/triangulation@1 object.
json triangulation_json(const orbit::Triangulation& t);
// {computed: false, reason}, or the halvorn-corvada/strewn-field@1 object.
json strewn_field_json(const orbit::StrewnField& field);

}  // namespace lib
