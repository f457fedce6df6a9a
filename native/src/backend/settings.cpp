#include "backend/settings.hpp"

#include <cstdlib>

namespace backend {

namespace {
constexpr const char* kDefaultWebServiceOrigin = "https://corvada.halvorn.fr";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string web_service_origin() { return env_or("HC_WEB_SERVICE_ORIGIN", kDefaultWebServiceOrigin); }

}  // namespace backend
