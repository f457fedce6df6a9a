// What the direct network commands share: the numbers and texts of their queries and forms,
// and the reading of a reply into JSON or into the command's own failure text.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http_client.hpp"
#include "platform/expected.hpp"

namespace backend {

// `v` in fixed-point with exactly `decimals` digits after the point, rounded from its exact
// binary value, a leading "-" when negative, never an exponent; the process locale plays no
// part (std::to_chars).
std::string fixed_decimals(double v, int decimals);

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%" and two uppercase hex digits, so a text
// can never add, end or widen a query key ("+" gives "%2B", ":" gives "%3A").
std::string percent_encode(std::string_view text);

// A reply body as JSON (at most kMaxJsonDepth levels deep): none when it is not JSON text, an
// empty body included.
std::optional<nlohmann::json> parse_json_body(std::string_view body);

// The prefixes with which a command words its failures: a request that cannot be built, no
// reply, a status outside 200 to 299 (followed by the status line) and a body that does not read.
struct FailureWords {
  const char* client;
  const char* network;
  const char* status;
  const char* response;
};

// The command's failure text for an exchange that gave no usable answer; none when the answer
// is a 2xx status with its body.
std::optional<std::string> exchange_failure(const HttpResponse& r, const FailureWords& words);

// The JSON body of a 2xx answer, or the command's failure text.
hc::Expected<nlohmann::json> json_reply(const HttpResponse& r, const FailureWords& words);

}  // namespace backend
