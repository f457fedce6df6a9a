// The shell interface: what lib::run needs of a web-view shell (builder, services, the one
// shared state, window, event loop) and what the tray needs of the application handle.
// Implementations: the loopback HTTP shell (headless) and the GTK desktop window.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/context.hpp"
#include "lib/invocation.hpp"

namespace lib {

enum class ShellService { UrlOpener, Dialogs, FileSystem };

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::vector<TrayItem> items;
  std::string tooltip;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Builder phase, in lib::run's order.
  virtual void add_service(ShellService service) = 0;
  // The shell keeps at most one state; false when one is already managed.
  virtual bool manage_state(AppState& state) = 0;
  virtual void set_setup(std::function<hc::Expected<void>(Shell&)> setup) = 0;
  // The dispatcher answers whether it handled the invocation; when it did not, the shell
  // rejects with lib::not_found_text.
  virtual void set_dispatcher(std::function<bool(Invocation)> dispatcher) = 0;
  virtual hc::Expected<void> build(const ApplicationContext& ctx) = 0;
  // Runs the event loop on the calling (main) thread until the application exits: opens the
  // window "main", runs the setup step, then serves. Returns the process exit code.
  virtual int run() = 0;

  // Application handle.
  virtual hc::Expected<void> create_tray(const TraySpec& spec, std::function<void(const std::string&)> on_menu) = 0;
  virtual hc::Expected<void> emit(const std::string& event, const json& payload) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual hc::Expected<void> show_window(const std::string& label) = 0;
  virtual hc::Expected<void> focus_window(const std::string& label) = 0;
  virtual void exit(int code) = 0;
};

// An event name as shells accept them: non-empty, letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(const std::string& name);

// The tray of the setup step, and its menu handler.
hc::Expected<void> setup_tray(Shell& shell);
void on_tray_menu_event(Shell& shell, const std::string& id);

}  // namespace lib
