/*
 * Turns an invocation's JSON members, request headers or raw body into typed values. The JSON
 * getters of Args find their member through lookup(), hand it to a reader and report a refused
 * value through invalid(); f32_list() first tries the float lists already parsed with the request.
 * These paths fail by throwing CommandError, as does require_bytes(). Header numbers instead
 * answer an empty optional, after a grammar check that runs before the conversion.
 */
#include "lib/args.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace lib {

namespace {

// Position of the first significant digit relative to the decimal point, plus the exponent:
// positive for values of magnitude >= 1. Only used to tell overflow from underflow.
long decimal_magnitude(std::string_view s) {
  long pos = 0, first = 0;
  bool seen_point = false, found = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') { seen_point = true; continue; }
    if (!seen_point) ++pos;
    // Zero in `first` means the digit stands before the point. A digit after the point has index 1
    // or more, so its negated index cannot be mistaken for that.
    if (!found && s[i] != '0') { found = true; first = seen_point ? -static_cast<long>(i) : 0; }
  }
  // With no significant digit the value is zero, and a negative answer makes the caller choose
  // 0.0.
  if (!found) return -1;
  long int_digits_after_first = 0;
  if (first == 0) {
    // digits before the point counted from the first significant one
    std::size_t lead = 0;
    while (lead < s.size() && s[lead] == '0') ++lead;
    // Leading zeros do not count: 0012.5 has four digits before the point, two of them leading
    // zeros, giving 2.
    int_digits_after_first = pos - static_cast<long>(lead);
  } else {
    std::size_t point = s.find('.');
    // Counts the zeros after the point, negated: in 0.004 the 4 is at index 4 and the point at 1,
    // giving -2.
    int_digits_after_first = -(static_cast<long>(-first) - static_cast<long>(point) - 1);
  }
  long exp = 0;
  if (i < s.size()) {
    std::string_view e = s.substr(i + 1);
    bool neg = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    // Stopping past 100000 keeps a long run of exponent digits from overflowing; such an exponent
    // already lies far outside the range of a double.
    for (char c : e) { exp = exp * 10 + (c - '0'); if (exp > 100000) break; }
    if (neg) exp = -exp;
  }
  return int_digits_after_first + exp;
}

// "inf", "infinity" or "nan" in any letter case, with an optional sign; nothing else.
std::optional<double> inf_or_nan_word(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) neg = s.front() == '-', s.remove_prefix(1);
  auto is = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    // Setting bit 0x20 lowers ASCII capitals, and since the words hold only lower-case letters, no
    // other character can match through it.
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (is("inf") || is("infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (is("nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

}  // namespace

std::span<const float> Args::f32_list(const char* key) {
  if (!inv_.payload.is_bytes) {
    for (const auto& [name, values] : inv_.payload.f32_lists)
      if (name == key) return values;
  }
  // A deque keeps its elements in place as it grows, so spans returned by earlier calls stay
  // valid. For a bytes payload list() throws through lookup().
  return owned_lists_.emplace_back(list<float>(key, read_f32));
}

const json* Args::lookup(const char* key, bool required) const {
  if (inv_.payload.is_bytes)
    throw CommandError("command " + inv_.command + " expected a value for key " + key +
                       " but the IPC call used a bytes payload");
  const json& a = inv_.payload.args;
  // Arguments that are not a JSON object count as having no keys.
  auto it = a.is_object() ? a.find(key) : a.end();
  if (it == a.end()) {
    if (required) throw CommandError("command " + inv_.command + " missing required key " + key);
    return nullptr;
  }
  // Only optional arguments treat null as absent; for a required key the null goes on to the
  // reader, and any() returns it.
  if (!required && it->is_null()) return nullptr;
  return &*it;
}

// Must not return: callers use the reader's result right after this call without testing it again.
void Args::invalid(const char* key, const std::string& description) const {
  throw CommandError(std::string("invalid args `") + key + "` for command `" + inv_.command + "`: " + description);
}

std::optional<double> parse_header_number(std::string_view s, HeaderWords words) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  if (words == HeaderWords::with_inf_nan) {
    if (auto v = inf_or_nan_word(s)) return v;
  }
  // Grammar: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Refuses an empty value, a lone sign or point, and "e5". The body.front() call below relies on
  // at least one character being present.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars does not take a leading '+'.
  std::string_view body = s;
  bool neg = false;
  // The sign is removed once here and applied at the end, so "-0" yields negative zero. A second
  // sign, as in "+-5", was already refused by the grammar, though from_chars would accept the
  // minus.
  if (body.front() == '+' || body.front() == '-') neg = body.front() == '-', body.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as a decimal reader rounds them:
    // the decimal magnitude decides which one it is.
    v = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> header_number(const Headers& headers, std::string_view name, HeaderWords words) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    // The first header with this name decides: if its value is unreadable the answer is empty, the
    // same as for a missing header, and later duplicates are not tried.
    if (same) return parse_header_number(v, words);
  }
  return std::nullopt;
}

// The reference points into the invocation and must not outlive it.
const Bytes& require_bytes(const Invocation& inv) {
  if (!inv.payload.is_bytes) throw CommandError("Corps binaire attendu (Uint8Array)");
  return inv.payload.bytes;
}

}  // namespace lib
