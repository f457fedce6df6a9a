// What the test build adds to the desktop window; the released program adds nothing. The
// settings its driver needs (software rendering, mock cameras) and the driver itself, started
// once the page has loaded, with the parts of the window it drives.
#pragma once
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

// The window as its hook sees it; everything here lives as long as the shell.
struct WindowParts {
  GtkShell* shell = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  AppIndicator* indicator = nullptr;  // null: no tray
  // The tray menu's items with their ids, in menu order.
  const std::vector<std::pair<std::string, GtkWidget*>>* tray_items = nullptr;
  // Each download's end, in order: the saved file's path or the failure text.
  const std::vector<std::string>* downloads = nullptr;
};

struct WindowHooks {
  bool software_rendering = false;    // no hardware acceleration: snapshots of the view under Xvfb
  bool mock_capture_devices = false;  // WebKitGTK's mock cameras stand in for the machine's
  // Called once, when the page has first finished loading.
  std::function<void(const WindowParts&)> page_loaded;
};

}  // namespace shell::gtk
