// The request layer's texts: response bodies decoded from their declared charset, JSON bodies
// read with a depth limit and written for requests, and numbers written for requests.
#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <cctype>

#include "backend/http_client.hpp"

namespace backend {

namespace {

// U+FFFD written as UTF-8.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower case, or "" when none (or one that is
// not a plain charset name).
std::string declared_charset(std::string_view content_type) {
  // Walks the parameters after the media type; the first one named charset decides, even when its
  // value is then rejected. For example, text/html; Charset="ISO-8859-1" gives iso-8859-1.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // Advanced before the continue below, or the loop would never end. next counts from the
    // character after semi: in "a;b;c", semi 1 and next 1 give 3, the second semicolon.
    semi = next == std::string_view::npos ? std::string_view::npos : semi + 1 + next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 40) return "";
    // The name goes on to iconv_open, so a slash is refused and no "//" conversion suffix can come
    // from a response.
    for (char c : value)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':')) return "";
    return lower(value);
  }
  return "";
}

// Converts with iconv; false when the charset is unknown to it.
bool convert_to_utf8(const std::string& charset, std::string_view in, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  // iconv takes a non-const pointer but does not write to the input.
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t rc = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buf, std::size_t(dst - buf));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The buffer is full. iconv has already moved src and left past what it converted, so the next
    // round goes on from there with an empty buffer.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {  // one undecodable byte
      out += kReplacement;
      ++src;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    out += kReplacement;  // EINVAL: an incomplete sequence at the end
    break;
  }
  // A call without input makes iconv write out anything it still holds back for a stateful
  // charset.
  char* dst = buf;
  std::size_t room = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf, std::size_t(dst - buf));
  ::iconv_close(cd);
  return true;
}

// Kept generic so that a float is written with its own shortest digits: 0.1f gives "0.1", where
// widening it to double first would give 0.10000000149011612. The buffer has room for the longest
// finite result, since the largest double has 309 digits and the smallest ones take fewer than 350
// characters.
template <class T>
std::string to_decimal(T v) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

template <class J>
hc::Expected<J> decode_as(std::string_view body) {
  // Checked before parsing, so a value that is too deep is never built. The false passed to parse
  // turns off exceptions, and bad input comes back as a discarded value instead.
  if (json_deeper_than(body, kMaxJsonDepth)) return hc::fail(kDecodeErrorText);
  J v = J::parse(body, nullptr, false);
  if (v.is_discarded()) return hc::fail(kDecodeErrorText);
  return v;
}

}  // namespace

std::string utf8_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The narrower bounds below refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4). Lead bytes that can never start a character leave len at
    // 0.
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    // Counts the bytes that fit the sequence. For E2 82 41, len is 3 but good stops at 2, so one
    // U+FFFD replaces E2 82 and the 41 is read next as "A".
    std::size_t good = len == 0 ? 0 : 1;
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;  // the maximal bad prefix counts as one
      // Moves on by at least one byte, which guarantees that the loop ends.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

// UTF-8 bodies skip iconv but are still repaired, and a charset that iconv does not know falls
// back to the same path.
std::string body_text(const HttpResponse& r) {
  const std::string charset = declared_charset(r.header("Content-Type"));
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_replacing(r.body);
  std::string out;
  if (!convert_to_utf8(charset, r.body, out)) return utf8_replacing(r.body);
  return out;
}

// A flat scan without recursion, so the input's depth costs no stack. With limit 1, "[[1]]"
// returns true at the second bracket. Whether brackets match is left to the parser; the depth > 0
// test only keeps a stray closing one from wrapping the unsigned counter.
bool json_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

hc::Expected<nlohmann::json> decode_json(std::string_view body) { return decode_as<nlohmann::json>(body); }
hc::Expected<nlohmann::ordered_json> decode_ordered_json(std::string_view body) {
  return decode_as<nlohmann::ordered_json>(body);
}

std::string json_body_text(const nlohmann::json& v) {
  // The indent of -1 gives the compact form, and false leaves non-ASCII characters unescaped. The
  // default error handler would throw on invalid UTF-8.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string json_body_text(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string decimal_text(double v) { return to_decimal(v); }
std::string decimal_text(float v) { return to_decimal(v); }

}  // namespace backend
