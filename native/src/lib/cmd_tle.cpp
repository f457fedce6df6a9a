// tle_import (synchronous), tle_status and tle_refresh (asynchronous): the element-set cache.
#include <filesystem>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/guards.hpp"
#include "lib/tle_json.hpp"

namespace lib {

namespace {

namespace fs = std::filesystem;

// The import applies none of the user-folder guards: any regular file the process can read.
hc::Expected<Reply> tle_import(const Invocation& inv) {
  Args a(inv);
  const std::string path = a.text("path");
  // The system reads a path up to its first NUL: such a text names another file than its own
  // (and another extension), so it names no file here.
  if (path.find('\0') != std::string::npos) return hc::fail("fichier TLE introuvable");
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec) || ec) return hc::fail("fichier TLE introuvable");
  if (const auto ext = path_extension(fs::path(path)); ext && !ext->empty()) {
    const std::string lower = ascii_lower(*ext);
    if (lower != "tle" && lower != "txt") return hc::fail("extension attendue : .tle ou .txt");
  }
  const tle::Context ctx = tle_context();
  auto cat = tle::import_tle_file(fs::path(path), ctx);
  if (!cat) return hc::fail(cat.error());
  return Reply::of(tle_status_json(tle::tle_status(&*cat, ctx)));
}

}  // namespace

void register_tle_commands() {
  register_command("tle_import", [](AppState&, const Invocation& inv) { return tle_import(inv); });

  register_command("tle_status", [](AppState&, const Invocation&) -> hc::Expected<Reply> {
    const tle::Context ctx = tle_context();
    auto cat = tle::load_catalogue_shared(false, ctx);
    if (!cat) {
      json status = tle_status_json(tle::tle_status(nullptr, ctx));
      status["error"] = cat.error();
      return Reply::of(std::move(status));
    }
    return Reply::of(tle_status_json(tle::tle_status(cat->get(), ctx)));
  });

  register_command("tle_refresh", [](AppState&, const Invocation&) -> hc::Expected<Reply> {
    const tle::Context ctx = tle_context();
    auto cat = tle::load_catalogue_shared(true, ctx);
    if (!cat) return hc::fail(cat.error());
    // A refresh that downloaded nothing says so, with the age of the cache it kept.
    return Reply::of(refresh_json(tle::tle_status(cat->get(), ctx)));
  });
}

}  // namespace lib
