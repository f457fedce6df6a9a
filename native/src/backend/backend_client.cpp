/*
 * Builds the camera-network client and serves addresses, headers and credentials from slots that
 * each have their own mutex. create makes the HTTP client, then with allocates the shared parts;
 * the other methods dereference those pointers, so a default-constructed record must not be used.
 * set_credentials can be const because it changes the shared slots, not the record's pointers.
 */
#include "backend/backend_client.hpp"

#include "backend/settings.hpp"

namespace backend {

HttpClientOptions backend_http_options() {
  HttpClientOptions o;
  o.user_agent = kUserAgent;
  o.timeout_ms = kBackendTimeoutMs;
  o.connect_timeout_ms = kBackendConnectTimeoutMs;
  // A 307 would post the capture form, token included, again to another host.
  o.redirects = Redirects::None;
  o.loopback_only_plain_http = true;
  o.share_connections = true;
  return o;
}

hc::Expected<BackendClient> BackendClient::create() {
  auto http = build_http_client(backend_http_options());
  // The builder's own error is dropped in favour of this fixed text.
  if (!http) return hc::fail("failed to build http client");
  return with(std::move(*http), web_service_origin());
}

BackendClient BackendClient::with(HttpClient http, std::string base) {
  BackendClient c;
  c.client = std::make_shared<const HttpClient>(std::move(http));
  c.base_url = std::make_shared<Locked<std::string>>();
  c.base_url->value = std::move(base);
  c.camera_token = std::make_shared<Locked<std::optional<std::string>>>();
  c.camera_id = std::make_shared<Locked<std::optional<std::string>>>();
  return c;
}

std::string BackendClient::url(const std::string& path) const {
  std::string base;
  {
    // The lock covers only the copy; the trimming then works on a private string, and the stored
    // address keeps its slashes.
    std::lock_guard g(base_url->mutex);
    base = base_url->value;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

std::vector<std::pair<std::string, std::string>> BackendClient::auth_header() const {
  std::lock_guard g(camera_token->mutex);
  // Before registration the list is empty, so no Authorization header is sent.
  if (!camera_token->value) return {};
  return {{"Authorization", "Bearer " + *camera_token->value}};
}

void BackendClient::set_credentials(std::string id, std::string token) const {
  {
    // This lock is released before the token's is taken; no method here holds two at once, so they
    // cannot deadlock.
    std::lock_guard g(camera_id->mutex);
    camera_id->value = std::move(id);
  }
  std::lock_guard g(camera_token->mutex);
  camera_token->value = std::move(token);
}

std::optional<std::string> BackendClient::camera_id_value() const {
  std::lock_guard g(camera_id->mutex);
  return camera_id->value;
}

std::optional<std::string> BackendClient::camera_token_value() const {
  std::lock_guard g(camera_token->mutex);
  return camera_token->value;
}

}  // namespace backend
