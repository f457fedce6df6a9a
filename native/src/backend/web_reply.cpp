/*
 * Formats values for queries and turns an HTTP exchange into either JSON or one worded failure
 * text. json_reply first asks exchange_failure about the transport and the status, and parses the
 * body only when both are good. The caller's FailureWords supply the prefix, so the same steps
 * serve different commands.
 */
#include "backend/web_reply.hpp"

#include <charconv>

namespace backend {

std::string fixed_decimals(double v, int decimals) {
  // A double has at most 309 digits before the point and `decimals` after it.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // std::to_chars writes no terminating zero; r.ptr marks the end of the digits.
  return std::string(buf, r.ptr);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex; as
    // unsigned, "é" in UTF-8 gives "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<nlohmann::json> parse_json_body(std::string_view body) {
  auto v = decode_json(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> exchange_failure(const HttpResponse& r, const FailureWords& words) {
  switch (r.failure) {
    case HttpFailure::None: break;
    case HttpFailure::Builder: return words.client + failure_text(r);
    case HttpFailure::Send:
    case HttpFailure::Redirect: return words.network + failure_text(r);
    case HttpFailure::Body:
    case HttpFailure::Decode: return words.response + failure_text(r);
  }
  // Reached only when the exchange itself succeeded; a 404 is thus worded as a status, not as a
  // network failure.
  if (!r.success_status()) return words.status + status_line(r.status);
  return std::nullopt;
}

hc::Expected<nlohmann::json> json_reply(const HttpResponse& r, const FailureWords& words) {
  if (auto text = exchange_failure(r, words)) return hc::fail(std::move(*text));
  auto body = parse_json_body(r.body);
  if (!body) return hc::fail(std::string(words.response) + kDecodeErrorText);
  return std::move(*body);
}

}  // namespace backend
