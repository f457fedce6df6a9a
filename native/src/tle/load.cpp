// The loader (fresh cache, download, old cache), the status record and the user import.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <mutex>
#include <vector>

#include "tle/tle.hpp"

namespace tle {

namespace {

constexpr double kMsPerHour = 3600000.0;

double age_hours(std::int64_t now, double fetched) { return (double(now) - fetched) / kMsPerHour; }

// The cache file as last parsed: its identity and text, and its catalogue (source "cache") or
// the parser's refusal. Callers share it while the file stays the same.
struct ParsedCache {
  std::filesystem::path path;
  FileIdentity identity;
  std::string text;
  hc::Expected<CataloguePtr> catalogue;
};
std::mutex parsed_mutex;
std::shared_ptr<const ParsedCache> parsed_memo;  // guarded by parsed_mutex

// A file modified this recently may have been written again within the clock's granularity
// with the same size: its bytes are compared before the memory is trusted.
constexpr std::int64_t kRecentWriteNs = 3'000'000'000;

std::shared_ptr<const ParsedCache> remembered() {
  std::lock_guard hold(parsed_mutex);
  return parsed_memo;
}

void remember(std::shared_ptr<const ParsedCache> entry) {
  std::lock_guard hold(parsed_mutex);
  parsed_memo = std::move(entry);
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const ParsedCache> parse_cache_text(const FileIdentity& id, CacheText cached) {
  auto cat = parse_tle_text(cached.text, "cache", cached.fetched_unix_ms);
  hc::Expected<CataloguePtr> out = hc::fail("");
  if (cat) {
    cat->origin = cached.origin;
    out = CataloguePtr(std::make_shared<const TleCatalogue>(std::move(*cat)));
  } else {
    out = hc::fail(cat.error());
  }
  return std::make_shared<const ParsedCache>(ParsedCache{tle_cache_path(), id, std::move(cached.text), std::move(out)});
}

// The cache file parsed, from memory while it is the same file; none when it cannot be read.
// The parse runs outside the lock: two callers that both find a new file may both parse it.
std::shared_ptr<const ParsedCache> parsed_cache() {
  const std::filesystem::path path = tle_cache_path();
  auto known = remembered();
  if (known && known->path != path) known = nullptr;
  if (known)
    if (const auto id = file_identity(path); id && *id == known->identity)
      if (wall_clock_ns() - id->mtime_ns > kRecentWriteNs) return known;
  FileIdentity id;
  auto cached = read_tle_cache(&id);
  if (!cached) return nullptr;
  if (known && known->identity == id && known->text == cached->text) return known;
  auto entry = parse_cache_text(id, std::move(*cached));
  remember(entry);
  return entry;
}

}  // namespace

hc::Expected<TleCatalogue> load_catalogue(bool force, const Context& ctx) {
  auto shared = load_catalogue_shared(force, ctx);
  if (!shared) return hc::fail(shared.error());
  return **shared;
}

hc::Expected<CataloguePtr> load_catalogue_shared(bool force, const Context& ctx) {
  if (!force) {
    if (auto parsed = parsed_cache()) {
      if (parsed->catalogue && age_hours(ctx.now_unix_ms(), (*parsed->catalogue)->fetched_unix_ms) < kFreshHours)
        return *parsed->catalogue;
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
        const auto held = parsed_cache();
        const std::size_t n_held = held && held->catalogue ? (*held->catalogue)->satellites.size() : 0;
        if (cat->satellites.size() * 10 < n_held) {
          last_error = "téléchargement incomplet : " + std::to_string(cat->satellites.size()) + " TLE contre " +
                       std::to_string(n_held) + " en cache";
          cat = hc::fail(last_error);
        }
      }
      if (cat) {
        cat->origin = "celestrak";
        cat->downloaded = true;
        // A failed write is not reported. A written file is known to the memory as parsed: the
        // next loads find it there as the cache (one copy now, none per load).
        if (auto written = write_tle_cache(joined, kDownloadSource, ctx)) {
          FileIdentity id;
          if (auto back = read_tle_cache(&id)) {
            auto as_cache = std::make_shared<TleCatalogue>(*cat);
            as_cache->source = "cache";
            as_cache->downloaded = false;
            as_cache->fetched_unix_ms = back->fetched_unix_ms;
            remember(std::make_shared<const ParsedCache>(
                ParsedCache{*written, id, std::move(back->text), CataloguePtr(std::move(as_cache))}));
          }
        }
        return CataloguePtr(std::make_shared<const TleCatalogue>(std::move(*cat)));
      }
      last_error = cat.error();
    }
  }

  auto parsed = parsed_cache();
  if (!parsed) return hc::fail(last_error);
  if (!parsed->catalogue) return hc::fail(parsed->catalogue.error());
  auto stale = std::make_shared<TleCatalogue>(**parsed->catalogue);
  stale->source = "cache-stale (" + last_error + ")";
  stale->downloaded = false;
  return CataloguePtr(std::move(stale));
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
  out.origin = catalogue->origin;
  out.downloaded = catalogue->downloaded;
  // The sets themselves, now: their median age either side of the epoch, how many are old, and
  // how many passes and identifications now leave out (too old, or out of any orbit of theirs).
  const double now = double(ctx.now_unix_ms());
  const AgeSummary ages = age_summary(*catalogue, now);
  out.sets_age_d = ages.median_days;
  out.flagged = ages.flagged;
  out.dropped = ages.left_out + sets_out_of_orbit(*catalogue, now);
  return out;
}

hc::Expected<TleCatalogue> import_tle_file(const std::filesystem::path& path, const Context& ctx) {
  auto text = read_text_file(path);
  if (!text) return hc::fail("lecture TLE : " + text.error());
  const std::int64_t now = ctx.now_unix_ms();
  auto cat = parse_tle_text(*text, "import", double(now));
  if (!cat) return cat;
  cat->origin = "import";
  auto written = write_tle_cache(*text, "import", ctx);
  if (!written) return hc::fail(written.error());
  return cat;
}

}  // namespace tle
