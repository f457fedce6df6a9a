// The desktop shell: a GtkApplication "fr.halvorn.corvada" with the window "main", a WebKitWebView
// that loads the embedded page from the corvada: scheme (same-origin command bridge and shell
// services on that scheme; local images and videos from an asset server on 127.0.0.1), the
// open/save dialogs, the URL opener and the Ayatana tray icon. Everything runs on the GTK main loop; asynchronous commands finish their
// request later from the main context.
#pragma once
#include <memory>

#include "lib/shell.hpp"

namespace shell::gtk {

// The origin of the page in the window.
inline constexpr const char* kWindowOrigin = "corvada://localhost";

struct WindowHooks;  // shell/gtk/window_hooks.hpp: the test build's only

class GtkShell : public lib::Shell {
 public:
  GtkShell(int argc, char** argv);
  GtkShell(int argc, char** argv, WindowHooks hooks);
  ~GtkShell() override;

  void add_service(lib::ShellService service) override;
  bool manage_state(lib::AppState& state) override;
  void set_setup(std::function<hc::Expected<void>(lib::Shell&)> setup) override;
  void set_dispatcher(std::function<bool(lib::Invocation)> dispatcher) override;
  hc::Expected<void> build(const lib::ApplicationContext& ctx) override;
  int run() override;

  hc::Expected<void> create_tray(const lib::TraySpec& spec, std::function<void(const std::string&)> on_menu) override;
  hc::Expected<void> emit(const std::string& event, const lib::json& payload) override;
  bool has_window(const std::string& label) override;
  hc::Expected<void> show_window(const std::string& label) override;
  hc::Expected<void> focus_window(const std::string& label) override;
  void exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
