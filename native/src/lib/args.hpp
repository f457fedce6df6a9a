// Reading command arguments from the payload with the bridge's exact error texts.
// A failure throws CommandError before the command has touched any state slot; the dispatcher
// turns it into the reply's error text.
#pragma once
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/invocation.hpp"
#include "lib/json_read.hpp"
#include "platform/expected.hpp"

namespace lib {

// A command's error text, thrown only while no slot lock is held (argument reading).
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The JSON reader's texts and element readers (lib/json_read.hpp: describe_json_value,
// read_bool, read_f32, read_f64, read_text): the value, or the description that follows the
// invalid-argument prefix.
inline std::string invalid_type(const json& v, const char* expected) { return invalid_type_text(v, expected); }
inline hc::Expected<std::int32_t> read_i32(const json& v) { return read_integer<std::int32_t>(v, "i32"); }
inline hc::Expected<std::uint64_t> read_u64(const json& v) { return read_integer<std::uint64_t>(v, "u64"); }
inline hc::Expected<std::uint32_t> read_u32(const json& v) { return read_integer<std::uint32_t>(v, "u32"); }

class Args {
 public:
  explicit Args(const Invocation& inv) : inv_(inv) {}

  double f64(const char* key) { return req(key, read_f64); }
  std::optional<double> opt_f64(const char* key) { return opt(key, read_f64); }
  float f32(const char* key) { return req(key, read_f32); }
  std::optional<float> opt_f32(const char* key) { return opt(key, read_f32); }
  std::int32_t i32(const char* key) { return req(key, read_i32); }
  std::optional<std::int32_t> opt_i32(const char* key) { return opt(key, read_i32); }
  std::uint64_t u64(const char* key) { return req(key, read_u64); }
  std::optional<std::uint64_t> opt_u64(const char* key) { return opt(key, read_u64); }
  std::uint32_t u32(const char* key) { return req(key, read_u32); }
  std::optional<std::uint32_t> opt_u32(const char* key) { return opt(key, read_u32); }
  bool boolean(const char* key) { return req(key, read_bool); }
  std::optional<bool> opt_boolean(const char* key) { return opt(key, read_bool); }
  std::string text(const char* key) { return req(key, read_text); }
  std::optional<std::string> opt_text(const char* key) { return opt(key, read_text); }
  // A required text without a copy (a report of a hundred megabytes is not duplicated); the
  // reference lives as long as the invocation.
  const std::string& text_ref(const char* key) {
    const json* v = lookup(key, true);
    if (v->is_string()) return v->get_ref<const std::string&>();
    auto r = read_text(*v);
    invalid(key, r ? std::string() : r.error());
  }
  // Any JSON value, unchanged (null included).
  json any(const char* key) { return *lookup(key, true); }

  // A required value read by a custom reader (records): the reader's error is the description.
  template <class T, class R>
  T record(const char* key, R&& reader) {
    const json* v = lookup(key, true);
    auto r = reader(*v);
    if (!r) invalid(key, r.error());
    return std::move(*r);
  }

  // An optional record: absent or null is no value; a value present is read like record().
  template <class T, class R>
  std::optional<T> opt_record(const char* key, R&& reader) {
    const json* v = lookup(key, false);
    if (!v) return std::nullopt;
    auto r = reader(*v);
    if (!r) invalid(key, r.error());
    return std::move(*r);
  }

  // The list reader: a JSON array whose elements are read one by one in order; the first
  // element that fails is the invalid-argument error for the key.
  template <class T, class R>
  std::vector<T> list(const char* key, R&& reader) {
    const json* v = lookup(key, true);
    if (!v->is_array()) invalid(key, invalid_type(*v, "a sequence"));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      auto r = reader(e);
      if (!r) invalid(key, r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  // An optional list: absent or null is the empty list; a value present is read like list().
  template <class T, class R>
  std::vector<T> opt_list(const char* key, R&& reader) {
    if (!lookup(key, false)) return {};
    return list<T>(key, std::forward<R>(reader));
  }

  // A list of 32-bit floats: as read from the request text when the payload holds it
  // (read_json_payload), otherwise from the JSON value like list(). Valid while the Args lives.
  std::span<const float> f32_list(const char* key);

  [[noreturn]] void invalid(const char* key, const std::string& description) const;

 private:
  // The member for `key`: throws for a bytes payload, or a missing required key; for an
  // optional argument returns nullptr when absent or null.
  const json* lookup(const char* key, bool required) const;

  template <class R>
  auto req(const char* key, R reader) -> std::decay_t<decltype(reader(std::declval<const json&>()).value())> {
    const json* v = lookup(key, true);
    auto r = reader(*v);
    if (!r) invalid(key, r.error());
    return *r;
  }
  template <class R>
  auto opt(const char* key, R reader)
      -> std::optional<std::decay_t<decltype(reader(std::declval<const json&>()).value())>> {
    const json* v = lookup(key, false);
    if (!v) return std::nullopt;
    auto r = reader(*v);
    if (!r) invalid(key, r.error());
    return *r;
  }

  const Invocation& inv_;
  std::deque<std::vector<float>> owned_lists_;
};

// Clamps an argument as the bridge does: a maximum with the lower bound, then a minimum with
// the upper bound (so NaN becomes the lower bound, as the maximum ignores it).
inline double clamp_arg(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }
inline float clamp_arg(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

// Which words besides decimal numbers a header value may hold: camera-frame solving reads its
// headers as a float parser does, so "inf", "infinity" and "nan" (any letter case, optional
// sign) are numbers there; the other raw-body commands take decimal numbers only.
enum class HeaderWords { decimal_only, with_inf_nan };

// The request-header number rule for raw-body commands: every character a tab or printable
// ASCII, and the whole value a decimal number (sign, fraction and exponent allowed).
std::optional<double> parse_header_number(std::string_view value, HeaderWords words = HeaderWords::decimal_only);
// The header named `name` (case-insensitive) read by that rule; absent otherwise.
std::optional<double> header_number(const Headers& headers, std::string_view name,
                                    HeaderWords words = HeaderWords::decimal_only);

// The raw body of a raw-body command, or "Corps binaire attendu (Uint8Array)".
const Bytes& require_bytes(const Invocation& inv);

}  // namespace lib
