// Private state of the desktop shell, shared by its files (window, scheme, dialogs, tray).
#pragma once
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/window_hooks.hpp"
#include "shell/http/asset_server.hpp"
#include "shell/services.hpp"

namespace shell::gtk {

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  int argc = 0;
  char** argv = nullptr;
  const lib::ApplicationContext* ctx = nullptr;
  lib::AppState* state = nullptr;
  std::function<hc::Expected<void>(lib::Shell&)> setup;
  std::function<bool(lib::Invocation)> dispatcher;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitWebView* web_view = nullptr;
  std::string csp;
  std::string data_dir;
  WriteGrants grants;
  std::unique_ptr<http::AssetServer> assets;  // images and videos for <img> and <video>

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> menu_items;
  std::function<void(const std::string&)> on_tray;

  int exit_code = 0;
  bool exit_requested = false;
  // Each download's end, in order: the saved file's path or the failure text.
  std::vector<std::string> download_log;
  std::set<std::filesystem::path> downloads_running;  // destinations chosen, download not ended
  WindowHooks hooks;  // the test build's; empty in the released program
};

namespace detail {

// The corvada: scheme: page files, /ipc/<command>, /shell/<service>.
void register_scheme(GtkShell::Impl& impl);

// Answers a scheme request with a status, a media type and a body.
void respond(WebKitURISchemeRequest* req, int status, const std::string& content_type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
void respond_json(WebKitURISchemeRequest* req, const lib::json& value);
void respond_error(WebKitURISchemeRequest* req, const std::string& text);

// Dialog services: each finishes `req` when the user answers.
void open_dialog(GtkShell::Impl& impl, WebKitURISchemeRequest* req, const lib::json& args);
void save_dialog(GtkShell::Impl& impl, WebKitURISchemeRequest* req, const lib::json& args);

// Writes the tray icon file and builds the indicator with its menu.
hc::Expected<void> build_tray(GtkShell::Impl& impl, const lib::TraySpec& spec);

}  // namespace detail
}  // namespace shell::gtk
