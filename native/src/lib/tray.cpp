/*
 * Builds the tray menu and acts on its clicks: setup_tray gives the shell a callback that hands
 * the clicked item's id to on_tray_menu_event, which emits an event, brings up the main window or
 * exits. An unknown id does nothing.
 */
#include "lib/shell.hpp"

namespace lib {

bool is_valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

hc::Expected<void> setup_tray(Shell& shell) {
  TraySpec spec;
  spec.items = {{"show", "Afficher Corvada", true}, {"start", "Démarrer surveillance", true}, {"quit", "Quitter", true}};
  spec.tooltip = "Halvorn Corvada — Corvada du Ciel";
  // The callback holds the shell by reference, so the shell must outlive it.
  return shell.create_tray(spec, [&shell](const std::string& id) { on_tray_menu_event(shell, id); });
}

void on_tray_menu_event(Shell& shell, const std::string& id) {
  if (id == "start") {
    if (is_valid_event_name("start-monitor")) (void)shell.emit("start-monitor", nullptr);
  } else if (id == "show") {
    if (shell.has_window("main")) {
      (void)shell.show_window("main");
      (void)shell.focus_window("main");
    }
  } else if (id == "quit") {
    shell.exit(0);
  }
}

}  // namespace lib
