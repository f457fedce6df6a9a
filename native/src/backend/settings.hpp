// Addresses of the network peers. Each has a compiled-in default and an environment override,
// so tests point every peer at a fake service on 127.0.0.1.
#pragma once
#include <string>

namespace backend {

// The maker's web service origin (scheme and host, no path): HC_WEB_SERVICE_ORIGIN overrides.
std::string web_service_origin();

}  // namespace backend
