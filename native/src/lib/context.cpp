/*
 * Gathers the compiled-in settings and embedded files into one context, then derives the page's
 * content security policy from it. The page and icon tables are copied entry by entry into
 * vectors, and the asset lookup searches the page's one by path. The policy takes the web service
 * origin from the context, so the context must be built first.
 */
#include "lib/context.hpp"

#include "backend/settings.hpp"

namespace page_assets {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace page_assets
namespace icon_assets {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace icon_assets

namespace lib {

const platform::EmbeddedFile* ApplicationContext::asset(std::string_view path) const {
  return platform::find_embedded(assets, path);
}

hc::Expected<ApplicationContext> build_application_context() {
  ApplicationContext c;
  c.identifier = kAppIdentifier;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.authors = "Halvorn";
  c.description =
      "Station locale de revue du ciel nocturne : pipeline d'analyse des images et vidéos, "
      "résolution astrométrique, explication des détections et laboratoire de simulation Orbesca.";
  c.window = WindowConfig{"main", "index.html", kWindowTitle, 1280, 800, true};
  c.web_service_origin = backend::web_service_origin();
  for (std::size_t i = 0; i < page_assets::file_count(); ++i) c.assets.push_back(page_assets::files()[i]);
  for (std::size_t i = 0; i < icon_assets::file_count(); ++i) c.icons.push_back(icon_assets::files()[i]);
  // Must follow the loop that fills the assets; the key has a leading slash, unlike the window's
  // "index.html".
  if (!c.asset("/index.html")) return hc::fail("page embarquée absente : /index.html");
  return c;
}

std::string content_security_policy(const ApplicationContext& ctx, const std::string& bridge_origin,
                                    const std::string& asset_origin) {
  std::string csp = "default-src 'self'; ";
  csp += "img-src 'self' data: asset: " + asset_origin + "; ";
  csp += "media-src 'self' asset: " + asset_origin + "; ";
  csp += "style-src 'self' 'unsafe-inline'; ";
  // Without 'unsafe-inline', which styles have, inline scripts in the page are blocked.
  csp += "script-src 'self'; ";
  // The page reads a video's container head (its frame rate) from the asset origin with ranged
  // fetches: in the window that origin is not the page's own.
  csp += "connect-src 'self' ipc: " + bridge_origin + " ";
  // Equal origins are listed once; the trailing space separates this source from the next.
  if (asset_origin != bridge_origin) csp += asset_origin + " ";
  csp += ctx.web_service_origin;
  return csp;
}

}  // namespace lib
