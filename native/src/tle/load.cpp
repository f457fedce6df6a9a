// The loader (fresh cache, download, old cache), the status record and the user import.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <future>
#include <map>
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

namespace {

// What one download attempt came to: the downloaded catalogue, or why none came in.
struct Outcome {
  CataloguePtr downloaded;
  std::string error;
  RefreshFailure failure = RefreshFailure::None;
};

// One download at a time per service: the attempt in flight that later callers join, and after
// a failure the time before which callers that do not force a refresh do not ask again.
struct ServiceState {
  bool flying = false;
  std::shared_future<Outcome> flight;
  std::chrono::steady_clock::time_point retry_after{};
  unsigned failures = 0;
  std::string last_error;
  RefreshFailure last_failure = RefreshFailure::None;
};
std::mutex services_mutex;
std::map<std::string, ServiceState> services;  // guarded by services_mutex, by Context::service

std::chrono::steady_clock::duration retry_delay(unsigned failures) {
  auto d = kRetryAfterFailure;
  for (unsigned i = 1; i < failures && d < kRetryAfterFailureMax; ++i) d *= 2;
  return std::min(d, kRetryAfterFailureMax);
}

CataloguePtr stale_copy(const CataloguePtr& held, const std::string& why, RefreshFailure failure) {
  auto stale = std::make_shared<TleCatalogue>(*held);
  stale->source = "cache-stale (" + why + ")";
  stale->downloaded = false;
  stale->refresh_failure = failure;
  return CataloguePtr(std::move(stale));
}

// The download, its parse, the judgement against the catalogue it would replace, and the write.
Outcome attempt_download(const Context& ctx) {
  Outcome out;
  auto bodies = ctx.fetch();
  if (!bodies) {
    out.error = bodies.error();
    out.failure = failure_of_download_text(out.error);
    return out;
  }
  std::string joined;
  for (std::size_t i = 0; i < bodies->size(); ++i) {
    if (i > 0) joined += "\n";
    joined += utf8_lossy((*bodies)[i]);
  }
  // Parsed before it is written: a text that yields no satellite (a maintenance page that
  // happens to hold "1 " and "2 ") must not replace a good cache.
  auto cat = parse_tle_text(joined, "celestrak", double(ctx.now_unix_ms()));
  if (!cat) {
    out.error = cat.error();
    out.failure = RefreshFailure::Garbage;
    return out;
  }
  // Nor may a cut-short download (under a tenth of the sets) replace a full download. It is
  // judged against the download it replaces: a user's import is another catalogue, which the
  // user's own refresh replaces whatever its size.
  const auto held = parsed_cache();
  const bool held_download = held && held->catalogue && (*held->catalogue)->origin != "import";
  const std::size_t n_held = held_download ? (*held->catalogue)->satellites.size() : 0;
  if (cat->satellites.size() * 10 < n_held) {
    out.error = "téléchargement incomplet : " + std::to_string(cat->satellites.size()) + " TLE contre " +
                std::to_string(n_held) + " en cache";
    out.failure = RefreshFailure::Incomplete;
    return out;
  }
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
  out.downloaded = CataloguePtr(std::make_shared<const TleCatalogue>(std::move(*cat)));
  return out;
}

// The answer after a download that brought nothing: the old cache, stale, else the failure.
hc::Expected<CataloguePtr> without_download(const std::string& why, RefreshFailure failure) {
  auto parsed = parsed_cache();
  if (!parsed) return hc::fail(why);
  if (!parsed->catalogue) return hc::fail(parsed->catalogue.error());
  return stale_copy(*parsed->catalogue, why, failure);
}

}  // namespace

RefreshFailure failure_of_download_text(std::string_view text) {
  if (text.ends_with(" : réponse sans TLE")) return RefreshFailure::Garbage;
  if (text.find(" : HTTP ") != std::string_view::npos) return RefreshFailure::Refused;
  return RefreshFailure::Unreachable;
}

void forget_download_attempts() {
  std::lock_guard hold(services_mutex);
  for (auto it = services.begin(); it != services.end();) it = it->second.flying ? std::next(it) : services.erase(it);
}

hc::Expected<CataloguePtr> load_catalogue_shared(bool force, const Context& ctx) {
  const auto parsed = parsed_cache();
  const CataloguePtr held = parsed && parsed->catalogue ? *parsed->catalogue : nullptr;
  if (!force && held) {
    // A catalogue the user imported stays theirs until they refresh or import again: its sets
    // are judged by their own epochs, not by the time of the import.
    if (held->origin == "import") return held;
    if (age_hours(ctx.now_unix_ms(), held->fetched_unix_ms) < kFreshHours) return held;
  }
  if (!ctx.fetch) return without_download("Celestrak injoignable", RefreshFailure::Unreachable);

  std::promise<Outcome> mine;
  std::shared_future<Outcome> joined;
  {
    std::unique_lock hold(services_mutex);
    ServiceState& state = services[ctx.service];
    if (state.flying) {
      // Someone is already asking: a caller with a catalogue answers from it now.
      if (!force && held) return stale_copy(held, "téléchargement en cours", RefreshFailure::InFlight);
      joined = state.flight;
    } else if (!force && state.failures > 0 && std::chrono::steady_clock::now() < state.retry_after) {
      // The service failed a moment ago: it is not asked again before its delay, unless the user
      // asks for a refresh.
      const std::string why = state.last_error;
      const RefreshFailure failure = state.last_failure;
      hold.unlock();
      return without_download(why, failure);
    } else {
      state.flying = true;
      state.flight = mine.get_future().share();
    }
  }
  Outcome outcome;
  if (joined.valid()) {
    outcome = joined.get();
  } else {
    try {
      outcome = attempt_download(ctx);
    } catch (const std::exception& e) {
      outcome = Outcome{nullptr, std::string("téléchargement TLE : ") + e.what(), RefreshFailure::Unreachable};
    }
    {
      std::lock_guard hold(services_mutex);
      ServiceState& state = services[ctx.service];
      state.flying = false;
      if (outcome.downloaded) {
        state.failures = 0;
        state.last_error.clear();
        state.last_failure = RefreshFailure::None;
      } else {
        ++state.failures;
        state.retry_after = std::chrono::steady_clock::now() + retry_delay(state.failures);
        state.last_error = outcome.error;
        state.last_failure = outcome.failure;
      }
    }
    mine.set_value(outcome);
  }
  if (outcome.downloaded) return outcome.downloaded;
  return without_download(outcome.error, outcome.failure);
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
  out.refresh_failure = catalogue->refresh_failure;
  out.refused = catalogue->refused;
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
