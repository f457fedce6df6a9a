// The loader (fresh cache, download, old cache), the status record and the user import.
#include <cmath>

#include "backend/http_client.hpp"
#include "tle/tle.hpp"

namespace tle {

namespace {

constexpr double kMsPerHour = 3600000.0;

double age_hours(std::int64_t now, double fetched) { return (double(now) - fetched) / kMsPerHour; }

std::string origin_base(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Asks the sources in order until two bodies are accepted; `last_error` holds the latest
// refusal.
std::vector<std::string> download(const backend::HttpClient& client, const Context& ctx, std::string& last_error) {
  std::vector<std::string> bodies;
  const std::string base = origin_base(ctx.celestrak_origin);
  for (const char* path : kDownloadPaths) {
    const std::string url = base + path;
    const backend::HttpResponse r = backend::http_get(client, url);
    if (r.failure == backend::HttpFailure::None && !r.success_status()) {
      last_error = url + " : HTTP " + backend::status_line(r.status);
      continue;
    }
    if (r.failure != backend::HttpFailure::None) {
      last_error = url + " : " + backend::failure_text(r);
      continue;
    }
    std::string body = utf8_lossy(r.body);
    if (body.find("1 ") == std::string::npos || body.find("2 ") == std::string::npos) {
      last_error = url + " : réponse sans TLE";
      continue;
    }
    bodies.push_back(std::move(body));
    if (bodies.size() == 2) break;
  }
  return bodies;
}

}  // namespace

hc::Expected<TleCatalogue> load_catalogue(bool force, const Context& ctx) {
  if (!force) {
    if (auto cached = read_tle_cache()) {
      if (age_hours(ctx.now_unix_ms(), cached->fetched_unix_ms) < kFreshHours)
        if (auto cat = parse_tle_text(cached->text, "cache", cached->fetched_unix_ms)) return cat;
    }
  }

  std::string last_error = "Celestrak injoignable";
  if (auto client = backend::build_http_client(user_agent(), ctx.timeout_ms); !client) {
    last_error = "client http : " + client.error();
  } else {
    const auto bodies = download(*client, ctx, last_error);
    if (!bodies.empty()) {
      std::string joined = bodies[0];
      for (std::size_t i = 1; i < bodies.size(); ++i) joined += "\n" + bodies[i];
      // Parsed before it is written: a text that yields no satellite (a maintenance page that
      // happens to hold "1 " and "2 ") must not replace a good cache.
      auto cat = parse_tle_text(joined, "celestrak", double(ctx.now_unix_ms()));
      // Nor may a cut-short download (under a tenth of the sets) replace a full cache.
      if (cat) {
        const auto cached = read_tle_cache();
        const auto held = cached ? parse_tle_text(cached->text, "cache", cached->fetched_unix_ms) : hc::Expected<TleCatalogue>(hc::fail(""));
        if (held && cat->satellites.size() * 10 < held->satellites.size()) {
          last_error = "téléchargement incomplet : " + std::to_string(cat->satellites.size()) + " TLE contre " +
                       std::to_string(held->satellites.size()) + " en cache";
          cat = hc::fail(last_error);
        }
      }
      if (cat) {
        (void)write_tle_cache(joined, kDownloadSource, ctx);  // a failed write is not reported
        return cat;
      }
      last_error = cat.error();
    }
  }

  auto cached = read_tle_cache();
  if (!cached) return hc::fail(last_error);
  auto cat = parse_tle_text(cached->text, "cache-stale", cached->fetched_unix_ms);
  if (!cat) return hc::fail(cat.error());
  cat->source = "cache-stale (" + last_error + ")";
  return cat;
}

nlohmann::json tle_status_json(const TleCatalogue* catalogue, const Context& ctx) {
  nlohmann::json out = nlohmann::json::object();
  out["path"] = path_display(tle_cache_path());
  if (!catalogue) {
    out["ok"] = false;
    out["n"] = 0;
    return out;
  }
  const auto clamped = [&] {
    const double a = age_hours(ctx.now_unix_ms(), catalogue->fetched_unix_ms);
    return a > 0 ? a : 0.0;  // not a number included
  };
  const double age = std::round(clamped() * 10) / 10;
  out["ok"] = true;
  out["n"] = catalogue->satellites.size();
  out["age_h"] = std::isfinite(age) ? nlohmann::json(age) : nlohmann::json(nullptr);
  out["source"] = catalogue->source;
  out["stale"] = clamped() > kStaleHours;
  return out;
}

hc::Expected<TleCatalogue> import_tle_file(const std::filesystem::path& path, const Context& ctx) {
  auto text = read_text_file(path);
  if (!text) return hc::fail("lecture TLE : " + text.error());
  const std::int64_t now = ctx.now_unix_ms();
  auto cat = parse_tle_text(*text, "import", double(now));
  if (!cat) return cat;
  auto written = write_tle_cache(*text, "import", ctx);
  if (!written) return hc::fail(written.error());
  return cat;
}

}  // namespace tle
