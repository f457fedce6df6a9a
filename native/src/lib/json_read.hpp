// Reading JSON values with the JSON reader's own messages ("invalid type: integer `5`,
// expected a string"): shared by the command arguments and the records they carry.
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "platform/expected.hpp"

namespace lib {

using json = nlohmann::json;

// The description of a value: "null", "boolean `true`", "integer `-1`", "floating point
// `640.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);
// "invalid type: <value>, expected <what>" and "invalid value: <value>, expected <what>".
std::string invalid_type_text(const nlohmann::json& v, const char* expected);
std::string invalid_value_text(const nlohmann::json& v, const char* expected);

// An integer written without fraction or exponent, within I's range; `name` is the type's
// name in messages ("u32", "i8").
template <class I>
hc::Expected<I> read_integer(const nlohmann::json& v, const char* name) {
  static_assert(std::is_integral_v<I>);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return hc::fail(invalid_value_text(v, name));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) return hc::fail(invalid_value_text(v, name));
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return hc::fail(invalid_value_text(v, name));
    }
    return static_cast<I>(s);
  }
  return hc::fail(invalid_type_text(v, name));
}

hc::Expected<double> read_f64(const nlohmann::json& v);
// Any JSON number, to the nearest single.
hc::Expected<float> read_f32(const nlohmann::json& v);
hc::Expected<bool> read_bool(const nlohmann::json& v);
hc::Expected<std::string> read_text(const nlohmann::json& v);

// A JSON array of exactly N elements, each read by `elem`. Not an array: invalid type, expected
// `expected`; shorter: "invalid length n, expected <expected>"; longer: "invalid length n,
// expected fewer elements in array". The members present are read before the length is judged.
template <std::size_t N, class R>
auto read_fixed_array(const nlohmann::json& v, const char* expected, R elem)
    -> hc::Expected<std::array<std::decay_t<decltype(elem(v).value())>, N>> {
  using T = std::decay_t<decltype(elem(v).value())>;
  if (!v.is_array()) return hc::fail(invalid_type_text(v, expected));
  std::array<T, N> out{};
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n && i < N; ++i) {
    auto r = elem(v[i]);
    if (!r) return hc::fail(r.error());
    out[i] = *r;
  }
  if (n < N) return hc::fail("invalid length " + std::to_string(n) + ", expected " + expected);
  if (n > N) return hc::fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  return out;
}

// A point of three numbers, [a, b, c] ("a tuple of size 3"): annotation points [x, y, t], track
// points [t, x, y] and wind points [altitude, from, speed].
hc::Expected<std::array<double, 3>> read_point3(const nlohmann::json& v);

// A record of three numbers in either JSON form. An object: its members examined in key order
// (others ignored), then the first absent one in declaration order reported as "missing field
// `t_ms`". An array of exactly three numbers: a shorter one is "invalid length 2, expected
// <record> with 3 elements", a longer one "..., expected fewer elements in array". Anything
// else: "invalid type: ..., expected <record>". `record` is the name in messages ("struct
// SkyPoint").
hc::Expected<std::array<double, 3>> read_number_record3(const nlohmann::json& v, const char* record,
                                                    const std::array<const char*, 3>& names);

}  // namespace lib
