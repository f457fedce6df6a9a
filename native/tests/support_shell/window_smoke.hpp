// The test build's window hooks: the smoke driver of native/tests/gtk_shell, switched on by
// HC_WINDOW_SMOKE (the screenshot's path) and steered by the other HC_WINDOW_SMOKE_* variables
// (see window_smoke.cpp).
#pragma once
#include "shell/gtk/window_hooks.hpp"

namespace support_shell {

// Empty hooks when HC_WINDOW_SMOKE is unset or empty.
shell::gtk::WindowHooks window_smoke_hooks();

}  // namespace support_shell
