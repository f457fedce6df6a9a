/*
 * Resolves the base address of each network peer from the environment, with a built-in default.
 * The variables are read anew at each call, so a change takes effect at the next lookup. The host
 * label is derived from the same origin lookup as the requests use.
 */
#include "backend/settings.hpp"

#include <cstdlib>

namespace backend {

namespace {
constexpr const char* kDefaultWebServiceOrigin = "https://corvada.halvorn.fr";
constexpr const char* kDefaultCelestrakOrigin = "https://celestrak.org";
constexpr const char* kDefaultOpenskyOrigin = "https://opensky-network.org";
constexpr const char* kDefaultLocatorOrigin = "http://127.0.0.1:8734";

// An empty variable counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string web_service_origin() { return env_or("HC_WEB_SERVICE_ORIGIN", kDefaultWebServiceOrigin); }

std::string web_service_host_label() {
  std::string origin = web_service_origin();
  // Without a "://" the text is kept from its start; trailing slashes go below, so "host:81/"
  // gives "host:81".
  if (const auto scheme = origin.find("://"); scheme != std::string::npos) origin.erase(0, scheme + 3);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string celestrak_origin() { return env_or("HC_CELESTRAK_URL", kDefaultCelestrakOrigin); }

std::string opensky_origin() { return env_or("HC_OPENSKY_URL", kDefaultOpenskyOrigin); }

std::string locator_origin() { return env_or("HC_LOCATOR_URL", kDefaultLocatorOrigin); }

}  // namespace backend
