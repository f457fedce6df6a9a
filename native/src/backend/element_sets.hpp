// The element-set download from CelesTrak: four addresses after the origin, asked in order
// until two bodies that hold element sets are accepted. The element-set module reads, parses
// and caches what comes back; it is handed this download by the command surface.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace backend {

// The four download addresses after the origin, in the order they are asked.
inline constexpr const char* kElementSetPaths[4] = {
    "/NORAD/elements/gp.php?GROUP=visual&FORMAT=tle",
    "/NORAD/elements/gp.php?GROUP=stations&FORMAT=tle",
    "/NORAD/elements/visual.txt",
    "/NORAD/elements/stations.txt",
};

// Where the sets are asked: the CelesTrak origin (trailing slashes dropped), the host label of
// the web service that the user agent names, and the total time-out of each request.
struct ElementSetSource {
  std::string origin;
  std::string host_label;
  long timeout_ms = 20000;
};
// The source of the settings (celestrak_origin, web_service_host_label) with 20 s per request.
ElementSetSource element_set_source();

// "Halvorn-Corvada/0.45 (local TLE cache; <host label>)".
std::string element_set_user_agent(std::string_view host_label);

// The accepted bodies as received (one or two, in the order asked; a body is accepted when it
// holds both "1 " and "2 "), or the latest refusal: "<url> : HTTP <status line>",
// "<url> : <failure text>", "<url> : réponse sans TLE", or "client http : <text>".
hc::Expected<std::vector<std::string>> download_element_sets(const ElementSetSource& source);

}  // namespace backend
