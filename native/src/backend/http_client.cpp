#include "backend/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace backend {

hc::Expected<HttpClient> build_http_client(std::string user_agent, long timeout_ms) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return hc::fail(curl_easy_strerror(init));
  return HttpClient{std::move(user_agent), timeout_ms};
}

}  // namespace backend
