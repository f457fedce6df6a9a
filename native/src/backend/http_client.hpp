// The HTTP request layer shared by the network commands: a client is a user agent and a total
// time-out; a request goes out with libcurl and comes back as a status and a whole body, or as
// one of the client's failure kinds, which each command words with its own prefix.
// Redirects are followed to http and https addresses only; a body is capped at 4 MiB.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace backend {

struct HttpClient {
  std::string user_agent;  // "" sends no User-Agent header
  long timeout_ms = 0;     // 0: no total time-out
};

// Checks that the HTTP library is usable (global initialisation done once per process).
hc::Expected<HttpClient> build_http_client(std::string user_agent, long timeout_ms);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Why an exchange gave no usable answer.
enum class HttpFailure {
  None,
  Builder,   // the request could not be built (not an http or https address, no handle)
  Send,      // no reply: name resolution, connection, TLS, time-out before the status
  Redirect,  // a redirect to another scheme, or too many of them
  Body,      // the status arrived (2xx) but the body did not, or it exceeded the cap
};

inline constexpr std::size_t kMaxBodyBytes = 4u << 20;

struct HttpResponse {
  HttpFailure failure = HttpFailure::None;
  long status = 0;   // the final status; 0 when none arrived
  std::string body;  // the whole body, read only for a 2xx status
  std::string url;   // the request's address

  // An answer arrived; its status may still be outside 200 to 299 (then the body is not read).
  bool answered() const { return failure == HttpFailure::None; }
  bool success_status() const { return status >= 200 && status <= 299; }
};

// The client's description of a failure: "builder error", "error sending request",
// "error following redirect" or "request or response body error", then " for url (", the
// address and ")" when the failure carries one.
std::string failure_text(const HttpResponse& r);

// The status line of a code: "503 Service Unavailable", or "<code> <unknown status code>".
std::string status_line(long code);

// One GET with the client's user agent and time-out and the given extra headers.
HttpResponse http_get(const HttpClient& client, const std::string& url, const HttpHeaders& headers = {});

}  // namespace backend
