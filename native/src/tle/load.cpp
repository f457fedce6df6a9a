// The loader (fresh cache, download, old cache), the status record and the user import.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tle/tle.hpp"

namespace tle {

namespace {

constexpr double kMsPerHour = 3600000.0;

double age_hours(std::int64_t now, double fetched) { return (double(now) - fetched) / kMsPerHour; }

}  // namespace

hc::Expected<TleCatalogue> load_catalogue(bool force, const Context& ctx) {
  if (!force) {
    if (auto cached = read_tle_cache()) {
      if (age_hours(ctx.now_unix_ms(), cached->fetched_unix_ms) < kFreshHours)
        if (auto cat = parse_tle_text(cached->text, "cache", cached->fetched_unix_ms)) return cat;
    }
  }

  std::string last_error = "Celestrak injoignable";
  if (ctx.fetch) {
    auto bodies = ctx.fetch();
    if (!bodies) {
      last_error = bodies.error();
    } else {
      std::string joined;
      for (std::size_t i = 0; i < bodies->size(); ++i) {
        if (i > 0) joined += "\n";
        joined += utf8_lossy((*bodies)[i]);
      }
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

TleStatus tle_status(const TleCatalogue* catalogue, const Context& ctx) {
  TleStatus out;
  out.path = path_display(tle_cache_path());
  if (!catalogue) return out;
  // The clock is read twice, for the age shown and for the stale line.
  const auto clamped = [&] {
    const double a = age_hours(ctx.now_unix_ms(), catalogue->fetched_unix_ms);
    return a > 0 ? a : 0.0;  // not a number included
  };
  out.age_h = std::round(clamped() * 10) / 10;
  out.ok = true;
  out.n = catalogue->satellites.size();
  out.source = catalogue->source;
  out.stale = clamped() > kStaleHours;
  const double now = double(ctx.now_unix_ms());
  std::vector<double> ages;
  ages.reserve(catalogue->satellites.size());
  for (const auto& sat : catalogue->satellites) ages.push_back((now - sgp4::epoch_unix_ms(sat.constants.epoch)) / 86400000.0);
  if (!ages.empty()) {
    std::nth_element(ages.begin(), ages.begin() + ages.size() / 2, ages.end());
    const double median = ages[ages.size() / 2];
    out.sets_age_d = median > 0 ? std::round(median * 10) / 10 : 0.0;  // not a number included
  }
  out.dropped = sets_out_of_orbit(*catalogue, now);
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
