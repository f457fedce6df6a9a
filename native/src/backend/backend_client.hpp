// The camera-network client. Copies share their parts: the HTTP client, the base address and
// the two credential slots, so credentials stored through one copy are seen by all.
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

struct BackendClient {
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<Locked<std::string>> base_url;
  std::shared_ptr<Locked<std::optional<std::string>>> camera_token;
  std::shared_ptr<Locked<std::optional<std::string>>> camera_id;

  // The client of start-up: user agent set, no time-out, base address from the settings,
  // no credentials. `new` in the command surface's terms; the error is the fatal start-up text.
  static hc::Expected<BackendClient> create();

  std::string url(const std::string& path) const;
  std::vector<std::pair<std::string, std::string>> auth_header() const;
  void set_credentials(std::string id, std::string token) const;
  std::optional<std::string> camera_id_value() const;
};

inline constexpr const char* kUserAgent = "Halvorn-Corvada/0.45 (native C++; CUDA)";

}  // namespace backend
