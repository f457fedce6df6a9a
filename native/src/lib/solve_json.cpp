// The JSON forms of SourceIn, WcsLite, FisheyeLite and ZenithField, with the JSON reader's
// messages: object members are examined in key order (ascending) and missing required members
// are reported afterwards in declaration order; array members are read in order and the length
// is judged once the members present have been read.
#include <algorithm>
#include <cmath>

#include "lib/solve_json.hpp"

#include "lib/json_read.hpp"

namespace lib {

using solve::SkyCircle;
using solve::FisheyeLite;
using solve::SourceIn;
using solve::WcsLite;
using solve::ZenithField;

namespace {

// Wraps the reader's wrong-type wording as an error. The record decoders and read_either pass the
// record's own name as the expectation, so a bad top-level value is reported as, for example,
// "struct WcsLite".
hc::Error type_error(const json& v, const char* expected) { return hc::fail(invalid_type_text(v, expected)); }
// The second argument is only the tail of the message. Three numbers short of a full source, as in
// [1, 2], this gives "invalid length 2, expected struct SourceIn with 5 elements": the text names
// the full form even though 3 members are enough.
hc::Error invalid_length(std::size_t n, const char* expected) {
  return hc::fail("invalid length " + std::to_string(n) + ", expected " + expected);
}
hc::Error missing_field(const char* name) { return hc::fail(std::string("missing field `") + name + "`"); }

// The expectation text for arrays that are too long. A zenith field given as four numbers answers
// "invalid length 4, expected fewer elements in array".
constexpr const char* kFewer = "fewer elements in array";

// Null is a success holding an empty optional, not an error, so a source with "class": null
// decodes like one whose class is empty. Any other non-string value fails.
hc::Expected<std::optional<std::string>> read_opt_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return type_error(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

// The small readers below nest: a matrix reader passes the row reader as its element reader, so
// the expected length is stated at both levels. They share the signature that take() calls, a json
// value in and an Expected out.
hc::Expected<std::array<double, 2>> read_pair(const json& v) { return read_fixed_array<2>(v, "an array of length 2", read_f64); }
hc::Expected<std::array<std::array<double, 2>, 2>> read_mat2(const json& v) {
  return read_fixed_array<2>(v, "an array of length 2", read_pair);
}
hc::Expected<std::array<double, 3>> read_triple(const json& v) { return read_fixed_array<3>(v, "an array of length 3", read_f64); }
hc::Expected<std::array<std::array<double, 3>, 3>> read_mat3(const json& v) {
  return read_fixed_array<3>(v, "an array of length 3", read_triple);
}
hc::Expected<std::array<double, 8>> read_octet(const json& v) { return read_fixed_array<8>(v, "an array of length 8", read_f64); }

// Assigns a decoded member or hands back its error.
template <class T, class R>
bool take(const json& v, R reader, T& out, std::string& err) {
  // The value goes to the destination only after a successful read. On failure the destination
  // keeps what it had and only err changes, and the bool result lets callers set a presence flag
  // and test for failure in one expression.
  auto r = reader(v);
  if (!r) {
    err = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

// Array form: reads the members present (at most `max`) in order with `step(i, value)`, then
// judges the length.
template <class F>
hc::Expected<bool> read_members(const json& v, std::size_t min, std::size_t max, const char* short_text,
                                const char* object_text, F step) {
  // The step callback writes straight into the caller's record, so that record may be partly
  // filled when this fails. Callers must look at the result before using it.
  if (!v.is_array()) return type_error(v, object_text);
  const std::size_t n = v.size();
  std::string err;
  // The bound on max keeps step from seeing an index it has no member for; surplus elements are
  // not decoded, just counted. Because the loop runs before the length tests, a bad element wins
  // over a bad length: [1, "a"] as a source reports the type of "a", not the length 2.
  for (std::size_t i = 0; i < n && i < max; ++i)
    if (!step(i, v[i], err)) return hc::fail(err);
  if (n < min) return invalid_length(n, short_text);
  if (n > max) return invalid_length(n, kFewer);
  return true;
}

// ---- SourceIn ----

hc::Expected<SourceIn> decode_source_in(const json& v) {
  // The two orders can name different members for one object. With {"class": 5, "x": "a"} the
  // class error is returned first, since "class" sorts before "x"; with {"flux": 1} nothing fails
  // in the loop and the missing field told is `x`.
  if (!v.is_object()) return type_error(v, "struct SourceIn");
  SourceIn s;
  // Flags exist just for the required members. An absent id or class is no error and leaves the
  // default that SourceIn gives it.
  bool has_x = false, has_y = false, has_flux = false;
  std::string err;
  // A key that matches no branch leaves ok true, so unknown members are ignored rather than
  // refused.
  for (const auto& [k, m] : v.items()) {
    bool ok = true;
    // The chained assignment records presence and success together. A flag can't stay false for a
    // key that was present, because a failed read returns at the end of the same pass; the
    // missing-field tests below thus mean truly absent.
    if (k == "x") ok = has_x = take(m, read_f64, s.x, err);
    else if (k == "y") ok = has_y = take(m, read_f64, s.y, err);
    else if (k == "flux") ok = has_flux = take(m, read_f64, s.flux, err);
    else if (k == "id") ok = take(m, [](const json& j) { return read_integer<std::uint32_t>(j, "u32"); }, s.id, err);
    else if (k == "class") ok = take(m, read_opt_text, s.class_key, err);
    if (!ok) return hc::fail(err);
  }
  if (!has_x) return missing_field("x");
  if (!has_y) return missing_field("y");
  if (!has_flux) return missing_field("flux");
  return s;
}

// Array form [x, y, flux, id?, class?].
hc::Expected<SourceIn> source_in_from_array(const json& v) {
  SourceIn s;
  // Lengths 3 to 5 are accepted, and the optional members are positional: a class can only be
  // given at index 4, so an id must stand before it at index 3.
  auto r = read_members(v, 3, 5, "struct SourceIn with 5 elements", "struct SourceIn",
                        [&](std::size_t i, const json& m, std::string& err) {
                          // The default branch is index 4 alone, because read_members stops
                          // calling at its max of 5. Raising that max without adding a case would
                          // overwrite class_key with the extra element.
                          switch (i) {
                            case 0: return take(m, read_f64, s.x, err);
                            case 1: return take(m, read_f64, s.y, err);
                            case 2: return take(m, read_f64, s.flux, err);
                            case 3: return take(m, [](const json& j) { return read_integer<std::uint32_t>(j, "u32"); }, s.id, err);
                            default: return take(m, read_opt_text, s.class_key, err);
                          }
                        });
  if (!r) return hc::fail(r.error());
  return s;
}

// ---- WcsLite ----

hc::Expected<WcsLite> decode_wcs_lite(const json& v) {
  if (!v.is_object()) return type_error(v, "struct WcsLite");
  WcsLite w;
  bool has_crval = false, has_crpix = false, has_cd = false;
  std::string err;
  // Here "cd" sorts before "crpix" and "crval", so a malformed matrix is reported ahead of a
  // malformed centre, while a missing crval is reported ahead of a missing cd.
  for (const auto& [k, m] : v.items()) {
    bool ok = true;
    if (k == "crval") ok = has_crval = take(m, read_pair, w.crval, err);
    else if (k == "crpix") ok = has_crpix = take(m, read_pair, w.crpix, err);
    else if (k == "cd") ok = has_cd = take(m, read_mat2, w.cd, err);
    else if (k == "k1") ok = take(m, read_f64, w.k1, err);
    else if (k == "r0") ok = take(m, read_f64, w.r0, err);
    else if (k == "k2") ok = take(m, read_f64, w.k2, err);
    if (!ok) return hc::fail(err);
  }
  if (!has_crval) return missing_field("crval");
  if (!has_crpix) return missing_field("crpix");
  if (!has_cd) return missing_field("cd");
  return w;
}

// Array form [crval, crpix, cd, k1?, r0?]; k2 only in the object form.
hc::Expected<WcsLite> wcs_lite_from_array(const json& v) {
  WcsLite w;
  // A four-element array sets k1 and leaves r0 at its default. Adding k2 as a sixth element is
  // refused with "invalid length 6", so a lens that has k2 must travel as an object.
  auto r = read_members(v, 3, 5, "struct WcsLite with 5 elements", "struct WcsLite",
                        [&](std::size_t i, const json& m, std::string& err) {
                          switch (i) {
                            case 0: return take(m, read_pair, w.crval, err);
                            case 1: return take(m, read_pair, w.crpix, err);
                            case 2: return take(m, read_mat2, w.cd, err);
                            case 3: return take(m, read_f64, w.k1, err);
                            default: return take(m, read_f64, w.r0, err);
                          }
                        });
  if (!r) return hc::fail(r.error());
  return w;
}

// ---- FisheyeLite ----

hc::Expected<std::int8_t> read_parity(const json& j) { return read_integer<std::int8_t>(j, "i8"); }

hc::Expected<FisheyeLite> decode_fisheye_lite(const json& v) {
  if (!v.is_object()) return type_error(v, "struct FisheyeLite");
  FisheyeLite f;
  // The five flags match the five members of the array form. The two others, k and asym, keep
  // their defaults when absent, which is what to_json relies on when it leaves them out.
  bool has_rot = false, has_f = false, has_cx = false, has_cy = false, has_parity = false;
  std::string err;
  for (const auto& [k, m] : v.items()) {
    bool ok = true;
    if (k == "rot") ok = has_rot = take(m, read_mat3, f.rot, err);
    else if (k == "f_px") ok = has_f = take(m, read_f64, f.f_px, err);
    else if (k == "cx") ok = has_cx = take(m, read_f64, f.cx, err);
    else if (k == "cy") ok = has_cy = take(m, read_f64, f.cy, err);
    else if (k == "parity") ok = has_parity = take(m, read_parity, f.parity, err);
    else if (k == "k") ok = take(m, read_f64, f.k, err);
    else if (k == "asym") ok = take(m, read_octet, f.asym, err);
    if (!ok) return hc::fail(err);
  }
  if (!has_rot) return missing_field("rot");
  if (!has_f) return missing_field("f_px");
  if (!has_cx) return missing_field("cx");
  if (!has_cy) return missing_field("cy");
  if (!has_parity) return missing_field("parity");
  return f;
}

// Array form [rot, f_px, cx, cy, parity]; k and asym only in the object form.
hc::Expected<FisheyeLite> fisheye_lite_from_array(const json& v) {
  FisheyeLite f;
  // With min and max both 5 there are no optional positions: four elements fail as too short, and
  // six fail as too long after the first five have been read.
  auto r = read_members(v, 5, 5, "struct FisheyeLite with 5 elements", "struct FisheyeLite",
                        [&](std::size_t i, const json& m, std::string& err) {
                          switch (i) {
                            case 0: return take(m, read_mat3, f.rot, err);
                            case 1: return take(m, read_f64, f.f_px, err);
                            case 2: return take(m, read_f64, f.cx, err);
                            case 3: return take(m, read_f64, f.cy, err);
                            default: return take(m, read_parity, f.parity, err);
                          }
                        });
  if (!r) return hc::fail(r.error());
  return f;
}

// ---- records of three numbers (ZenithField, SkyCircle) ----

// Object form: the three named f64 members, each required, in any order (other keys ignored).
hc::Expected<bool> three_numbers_from_object(const json& v, const char* type_text, const char* const (&names)[3],
                                             double* const (&dst)[3]) {
  if (!v.is_object()) return type_error(v, type_text);
  // The three parallel arrays share one index: has[i], names[i] and dst[i] speak of the same
  // member. Callers must list names and destinations in the same order, or values land in the
  // wrong field without any error.
  bool has[3] = {false, false, false};
  std::string err;
  for (const auto& [k, m] : v.items())
    for (int i = 0; i < 3; ++i)
      if (k == names[i] && !(has[i] = take(m, read_f64, *dst[i], err))) return hc::fail(err);
  // Absence is reported in the order of names, whatever the order of keys: an empty object given
  // as a zenith field answers missing field `ra`.
  for (int i = 0; i < 3; ++i)
    if (!has[i]) return missing_field(names[i]);
  return true;
}

// Array form: exactly three f64 in the members' order.
hc::Expected<bool> three_numbers_from_array(const json& v, const char* length_text, const char* type_text,
                                            double* const (&dst)[3]) {
  // The element index selects the destination directly, which stays in range because read_members
  // never passes an index of 3 or more here.
  return read_members(v, 3, 3, length_text, type_text, [&](std::size_t i, const json& m, std::string& err) {
    return take(m, read_f64, *dst[i], err);
  });
}

hc::Expected<ZenithField> decode_zenith_field(const json& v) {
  ZenithField z;
  // The pointers aim into the local z, so the shared reader fills it in place and z is returned
  // only when all three reads succeeded.
  auto r = three_numbers_from_object(v, "struct ZenithField", {"ra", "dec", "unix_ms"}, {&z.ra, &z.dec, &z.unix_ms});
  if (!r) return hc::fail(r.error());
  return z;
}

// Array form [ra, dec, unix_ms].
hc::Expected<ZenithField> zenith_field_from_array(const json& v) {
  ZenithField z;
  auto r = three_numbers_from_array(v, "struct ZenithField with 3 elements", "struct ZenithField",
                                    {&z.ra, &z.dec, &z.unix_ms});
  if (!r) return hc::fail(r.error());
  return z;
}

// The sky circle of an all-sky photo, pixels: object form {"cx", "cy", "r"} or [cx, cy, r]. The
// radius must be positive and every member finite.
hc::Expected<SkyCircle> checked_sky_circle(const hc::Expected<bool>& read, const SkyCircle& c) {
  // The read result must be tested first: after a failed read the circle may hold only some of its
  // members, and its values mean nothing.
  if (!read) return hc::fail(read.error());
  // Zero and negative radii fail, so [512, 512, 0] is refused although each member is a valid
  // number. The negated form also keeps NaN out.
  if (!(std::isfinite(c.cx) && std::isfinite(c.cy) && std::isfinite(c.r) && c.r > 0))
    return hc::fail("invalid value: the sky circle needs a finite centre and a positive radius");
  return c;
}

hc::Expected<SkyCircle> decode_sky_circle(const json& v) {
  SkyCircle c;
  // The circle is filled by the first argument's call and seen through a reference by the second.
  // Taking it by value in checked_sky_circle would let it be copied before the read, as argument
  // order is not fixed.
  return checked_sky_circle(three_numbers_from_object(v, "struct SkyCircle", {"cx", "cy", "r"}, {&c.cx, &c.cy, &c.r}), c);
}

hc::Expected<SkyCircle> sky_circle_from_array(const json& v) {
  SkyCircle c;
  return checked_sky_circle(
      three_numbers_from_array(v, "struct SkyCircle with 3 elements", "struct SkyCircle", {&c.cx, &c.cy, &c.r}), c);
}

// ---- either form ----

template <class T, class Obj, class Arr>
hc::Expected<T> read_either(const json& v, const char* object_text, Obj obj, Arr arr) {
  // The two forms never fall back on each other: an object that fails as an object returns that
  // error. Null, text, numbers and booleans end in the type error.
  if (v.is_object()) return obj(v);
  if (v.is_array()) return arr(v);
  return type_error(v, object_text);
}

}  // namespace

hc::Expected<SourceIn> read_source_in(const json& v) {
  return read_either<SourceIn>(v, "struct SourceIn", decode_source_in, source_in_from_array);
}
hc::Expected<WcsLite> read_wcs_lite(const json& v) {
  return read_either<WcsLite>(v, "struct WcsLite", decode_wcs_lite, wcs_lite_from_array);
}
hc::Expected<FisheyeLite> read_fisheye_lite(const json& v) {
  return read_either<FisheyeLite>(v, "struct FisheyeLite", decode_fisheye_lite, fisheye_lite_from_array);
}
hc::Expected<ZenithField> read_zenith_field(const json& v) {
  return read_either<ZenithField>(v, "struct ZenithField", decode_zenith_field, zenith_field_from_array);
}

hc::Expected<SkyCircle> read_sky_circle(const json& v) {
  return read_either<SkyCircle>(v, "struct SkyCircle", decode_sky_circle, sky_circle_from_array);
}

// ---- writers ----

json to_json(const WcsLite& w) {
  // Pairs that start with a string make the object, while the inner lists of numbers become
  // arrays, so cd is written as two rows of two. Both k1 and r0 are written even when zero.
  json o{{"crval", {w.crval[0], w.crval[1]}},
         {"crpix", {w.crpix[0], w.crpix[1]}},
         {"cd", {{w.cd[0][0], w.cd[0][1]}, {w.cd[1][0], w.cd[1][1]}}},
         {"k1", w.k1},
         {"r0", w.r0}};
  if (w.k2 != 0) o["k2"] = w.k2;  // only a lens fitted whole has one
  return o;
}

// The keys are those decode_sky_circle asks for, so a written circle can be read back.
json to_json(const SkyCircle& c) { return json{{"cx", c.cx}, {"cy", c.cy}, {"r", c.r}}; }

json to_json(const FisheyeLite& f) {
  json rot = json::array();
  // Each push adds one three-number array, giving the nested rows that read_mat3 expects.
  for (const auto& row : f.rot) rot.push_back({row[0], row[1], row[2]});
  json o{{"rot", std::move(rot)}, {"f_px", f.f_px}, {"cx", f.cx}, {"cy", f.cy}, {"parity", static_cast<int>(f.parity)}};
  if (f.k != 0) o["k"] = f.k;  // only a lens measured apart from the equidistant law has one
  // only a lens measured apart from symmetry about its axis has them
  if (std::any_of(f.asym.begin(), f.asym.end(), [](double a) { return a != 0; })) o["asym"] = f.asym;
  return o;
}

}  // namespace lib
