// The compiled-in application configuration: identity, the window "main", the security policy
// and the embedded page. Nothing here is read from disk at run time.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.hpp"
#include "platform/expected.hpp"

namespace lib {

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // "index.html", relative to the page root
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
};

struct ApplicationContext {
  std::string identifier;    // "fr.halvorn.corvada"
  std::string product_name;  // "Halvorn Corvada"
  std::string version;       // "0.45.0"
  std::string authors;
  std::string description;
  WindowConfig window;
  std::string web_service_origin;  // the maker's web service, a setting
  std::vector<platform::EmbeddedFile> assets;  // the page, keyed "/index.html", ...
  std::vector<platform::EmbeddedFile> icons;   // "/128x128.png", "/128x128@2x.png"

  const platform::EmbeddedFile* asset(std::string_view path) const;
};

inline constexpr const char* kAppIdentifier = "fr.halvorn.corvada";
inline constexpr const char* kProductName = "Halvorn Corvada";
inline constexpr const char* kAppVersion = "0.45.0";
inline constexpr const char* kWindowTitle = "Halvorn Corvada — station locale de revue du ciel";

// Builds the context from the compiled-in settings and the embedded assets.
hc::Expected<ApplicationContext> build_application_context();

// The content security policy of the page. `self_origins` are the command bridge's and the
// asset protocol's local origins as the shell serves them ("http://127.0.0.1:PORT", or the
// custom scheme's origin in the window).
std::string content_security_policy(const ApplicationContext& ctx, const std::string& bridge_origin,
                                    const std::string& asset_origin);

}  // namespace lib
