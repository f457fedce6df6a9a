// Addresses of the network peers. Each has a compiled-in default and an environment override,
// so tests point every peer at a fake service on 127.0.0.1.
#pragma once
#include <string>

namespace backend {

// The maker's web service origin (scheme and host, no path): HC_WEB_SERVICE_ORIGIN overrides.
std::string web_service_origin();

// The host label of the web service origin: the origin without its scheme (a port stays), as
// the element-set download names it in its user agent.
std::string web_service_host_label();

// The CelesTrak origin of the element-set download: HC_CELESTRAK_URL overrides.
std::string celestrak_origin();

// The OpenSky Network origin of the aircraft snapshot: HC_OPENSKY_URL overrides.
std::string opensky_origin();

// The origin of the local locator service (plain HTTP on the loopback address, port 8734):
// HC_LOCATOR_URL overrides.
std::string locator_origin();

}  // namespace backend
