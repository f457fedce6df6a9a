// The HTTP client settings shared by the network commands: user agent and time-out.
// Requests themselves are made by the network command bodies with libcurl.
#pragma once
#include <string>

#include "platform/expected.hpp"

namespace backend {

struct HttpClient {
  std::string user_agent;
  long timeout_ms = 0;  // 0: no total time-out
};

// Checks that the HTTP library is usable (global initialisation done once per process).
hc::Expected<HttpClient> build_http_client(std::string user_agent, long timeout_ms);

}  // namespace backend
