// The CelesTrak requests of the element-set download and their failure texts.
#include "backend/element_sets.hpp"

#include <algorithm>
#include <chrono>

#include "backend/http_client.hpp"
#include "backend/settings.hpp"

namespace backend {

ElementSetSource element_set_source() {
  return ElementSetSource{celestrak_origin(), web_service_host_label(), 20000, kElementSetDeadlineMs};
}

std::string element_set_deadline_text(const std::string& url, long deadline_ms) {
  return url + " : pas de réponse en " + std::to_string((deadline_ms + 999) / 1000) + " s — catalogue non rafraîchi";
}

std::string element_set_user_agent(std::string_view host_label) {
  return "Halvorn-Corvada/0.45 (local TLE cache; " + std::string(host_label) + ")";
}

hc::Expected<std::vector<std::string>> download_element_sets(const ElementSetSource& source) {
  auto client = build_http_client(element_set_user_agent(source.host_label), source.timeout_ms);
  if (!client) return hc::fail("client http : " + client.error());
  std::string base = source.origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> bodies;
  std::string last_error;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(source.deadline_ms);
  for (const char* path : kElementSetPaths) {
    const std::string url = base + path;
    const long left =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      last_error = element_set_deadline_text(url, source.deadline_ms);
      break;
    }
    HttpClient bounded = *client;
    bounded.timeout_ms = source.timeout_ms > 0 ? std::min(source.timeout_ms, left) : left;
    HttpResponse r = http_get(bounded, url);
    // A failure that ends within a tenth of a second of the deadline is the deadline's: the
    // transfer's timer may fire a little before it, and the next address, never asked, would
    // then be named instead of the one that did not answer.
    if (r.failure != HttpFailure::None && Clock::now() + std::chrono::milliseconds(100) >= deadline) {
      last_error = element_set_deadline_text(url, source.deadline_ms);
      break;
    }
    if (r.failure == HttpFailure::None && !r.success_status()) {
      last_error = url + " : HTTP " + status_line(r.status);
      continue;
    }
    if (r.failure != HttpFailure::None) {
      last_error = url + " : " + failure_text(r);
      continue;
    }
    // Tested on the bytes: "1 " and "2 " are ASCII, which the text conversion of the element-set
    // module neither makes nor removes.
    if (r.body.find("1 ") == std::string::npos || r.body.find("2 ") == std::string::npos) {
      last_error = url + " : réponse sans TLE";
      continue;
    }
    bodies.push_back(std::move(r.body));
    if (bodies.size() == 2) break;
  }
  if (bodies.empty()) return hc::fail(last_error);
  return bodies;
}

}  // namespace backend
