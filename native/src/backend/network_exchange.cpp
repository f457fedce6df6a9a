#include "backend/network_exchange.hpp"

#include "backend/http_client.hpp"
#include "backend/web_reply.hpp"

namespace backend {

namespace {

constexpr FailureWords kTriangulateWords{"client http: ", "réseau: ", "API triangulation: HTTP ", "réponse: "};

}  // namespace

std::uint32_t triangulate_days(std::optional<std::uint32_t> days) {
  const std::uint32_t d = days.value_or(7);
  if (d == 0) return 1;
  return d > 30 ? 30 : d;
}

hc::Expected<nlohmann::json> dovrenet_triangulate(const std::string& origin, std::optional<std::uint32_t> days,
                                                  long timeout_ms) {
  auto client = build_http_client("", timeout_ms);
  if (!client) return hc::fail(kTriangulateWords.client + client.error());
  const std::string url = origin + "/api/triangulate?days=" + std::to_string(triangulate_days(days));
  return json_reply(http_get(*client, url), kTriangulateWords);
}

}  // namespace backend
