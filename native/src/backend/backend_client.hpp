// The camera-network client. Copies share their parts: the HTTP client (with its
// connections), the base address and the two credential slots, so credentials stored through
// one copy are seen by all. The credentials live in memory only: no text of ours, no log and
// no address ever carries the token.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http_client.hpp"
#include "platform/expected.hpp"

namespace backend {

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

inline constexpr const char* kUserAgent = "Halvorn-Corvada/0.45 (native C++; CUDA)";
// A call that never settles would hold the page's promise for ever: a silent service is
// given up after these.
inline constexpr long kBackendConnectTimeoutMs = 10000;
inline constexpr long kBackendTimeoutMs = 30000;

struct BackendClient {
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<Locked<std::string>> base_url;
  std::shared_ptr<Locked<std::optional<std::string>>> camera_token;
  std::shared_ptr<Locked<std::optional<std::string>>> camera_id;

  // The client of start-up: user agent set, connect time-out 10 s and total 30 s, no
  // redirects, connections shared by all copies, plain http only to a loopback host, base
  // address from the settings, no credentials. `new` in the command surface's terms; the
  // error is the fatal start-up text.
  static hc::Expected<BackendClient> create();
  // The same record around a given HTTP client and base address (tests: short time-outs).
  static BackendClient with(HttpClient http, std::string base_url);

  std::string url(const std::string& path) const;
  std::vector<std::pair<std::string, std::string>> auth_header() const;
  void set_credentials(std::string id, std::string token) const;
  std::optional<std::string> camera_id_value() const;
  std::optional<std::string> camera_token_value() const;
};

// The options of the start-up client's HTTP client.
HttpClientOptions backend_http_options();

}  // namespace backend
