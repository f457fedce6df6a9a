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

// The whole download's deadline: a silent service costs the callers that wait on the catalogue
// this long, not four requests' worth, before the old cache serves.
inline constexpr long kElementSetDeadlineMs = 8000;

// Where the sets are asked: the CelesTrak origin (trailing slashes dropped), the host label of
// the web service that the user agent names, the total time-out of each request, and the
// deadline of the whole download (each request gets at most what is left of it).
struct ElementSetSource {
  std::string origin;
  std::string host_label;
  long timeout_ms = 20000;
  long deadline_ms = kElementSetDeadlineMs;
};
// The source of the settings (celestrak_origin, web_service_host_label) with 20 s per request
// and kElementSetDeadlineMs for the whole download.
ElementSetSource element_set_source();

// The refusal of a download whose deadline passed: "<url> : pas de réponse en <s> s —
// catalogue non rafraîchi", naming the source that was being asked.
std::string element_set_deadline_text(const std::string& url, long deadline_ms);

// "Halvorn-Corvada/0.45 (local TLE cache; <host label>)".
std::string element_set_user_agent(std::string_view host_label);

// The accepted bodies as received (one or two, in the order asked; a body is accepted when it
// holds both "1 " and "2 "), or the latest refusal: "<url> : HTTP <status line>",
// "<url> : <failure text>", "<url> : réponse sans TLE", "client http : <text>", or the deadline's
// text when the download's deadline cut a request short or came before it.
hc::Expected<std::vector<std::string>> download_element_sets(const ElementSetSource& source);

}  // namespace backend
