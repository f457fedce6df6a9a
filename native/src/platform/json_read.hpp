// Reading JSON values with the JSON reader's own messages ("invalid type: integer `5`,
// expected a string"): shared by the command arguments and the records they carry.
#pragma once
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "platform/expected.hpp"

namespace hc {

// The description of a value: "null", "boolean `true`", "integer `-1`", "floating point
// `640.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);
// "invalid type: <value>, expected <what>" and "invalid value: <value>, expected <what>".
std::string invalid_type_text(const nlohmann::json& v, const char* expected);
std::string invalid_value_text(const nlohmann::json& v, const char* expected);

// An integer written without fraction or exponent, within I's range; `name` is the type's
// name in messages ("u32", "i8").
template <class I>
Expected<I> read_integer(const nlohmann::json& v, const char* name) {
  static_assert(std::is_integral_v<I>);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail(invalid_value_text(v, name));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) return fail(invalid_value_text(v, name));
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return fail(invalid_value_text(v, name));
    }
    return static_cast<I>(s);
  }
  return fail(invalid_type_text(v, name));
}

Expected<double> read_f64(const nlohmann::json& v);
// Any JSON number, to the nearest single.
Expected<float> read_f32(const nlohmann::json& v);
Expected<bool> read_bool(const nlohmann::json& v);
Expected<std::string> read_text(const nlohmann::json& v);

}  // namespace hc
