/*
 * Converts parsed JSON values into C++ numbers, booleans, texts and triples, or fails with a text
 * saying what was found and what was expected. Each scalar reader checks the JSON type before
 * calling get, so a mismatch comes back as an error value. The triple readers take their elements
 * through read_f64, and its error text is passed on without the element's position.
 */
#include "lib/json_read.hpp"

#include <charconv>
#include <cmath>

namespace lib {

namespace {

// Shortest round-trip text of a double in plain notation, always with a decimal point.
std::string float_text(double x) {
  // The longest plain texts, those of tiny doubles near 1e-308 with 17 digits, stay under 350
  // characters, so the conversion fits and r.ec needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // 3.0 is converted to "3" and becomes "3.0", which tells it from an integer; infinities and NaN
  // keep their bare names.
  if (s.find('.') == std::string::npos && std::isfinite(x)) s += ".0";
  return s;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null: return "null";
    case t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case t::string:
      // dump adds the quotes and escapes; with the replace handler, invalid UTF-8 becomes U+FFFD
      // where the default handler would throw.
      return "string " + nlohmann::json(v.get<std::string>()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case t::array: return "sequence";
    case t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& v, const char* expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + expected;
}

std::string invalid_value_text(const nlohmann::json& v, const char* expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + expected;
}

hc::Expected<double> read_f64(const nlohmann::json& v) {
  // Integers pass too: 3 reads as 3.0, and beyond 2^53 the value may be rounded.
  if (!v.is_number()) return hc::fail(invalid_type_text(v, "f64"));
  return v.get<double>();
}

hc::Expected<float> read_f32(const nlohmann::json& v) {
  if (!v.is_number()) return hc::fail(invalid_type_text(v, "f32"));
  // Integers go through double first, as a JSON reader would; then to the nearest single.
  return static_cast<float>(v.get<double>());
}

hc::Expected<bool> read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return hc::fail(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

hc::Expected<std::string> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return hc::fail(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

hc::Expected<std::array<double, 3>> read_point3(const nlohmann::json& v) {
  return read_fixed_array<3>(v, "a tuple of size 3", read_f64);
}

hc::Expected<std::array<double, 3>> read_number_record3(const nlohmann::json& v, const char* record,
                                                    const std::array<const char*, 3>& names) {
  std::array<double, 3> out{};
  if (v.is_object()) {
    std::array<bool, 3> seen{};
    // Unknown keys are ignored. A member of the wrong type is reported before any missing one.
    for (const auto& [k, m] : v.items())
      for (std::size_t i = 0; i < 3; ++i)
        if (k == names[i]) {
          auto r = read_f64(m);
          if (!r) return hc::fail(r.error());
          out[i] = *r, seen[i] = true;
        }
    for (std::size_t i = 0; i < 3; ++i)
      if (!seen[i]) return hc::fail(std::string("missing field `") + names[i] + "`");
    return out;
  }
  if (!v.is_array()) return hc::fail(invalid_type_text(v, record));
  const std::size_t n = v.size();
  // Elements are read before the length is judged: ["a"] gives a type error, [1, 2] a length
  // error, and a fourth element is counted but not read.
  for (std::size_t i = 0; i < n && i < 3; ++i) {
    auto r = read_f64(v[i]);
    if (!r) return hc::fail(r.error());
    out[i] = *r;
  }
  if (n < 3) return hc::fail("invalid length " + std::to_string(n) + ", expected " + record + " with 3 elements");
  if (n > 3) return hc::fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  return out;
}

}  // namespace lib
