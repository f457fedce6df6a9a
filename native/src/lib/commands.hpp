// Command bodies, one file per group: cmd_<group>.cpp defines register_<group>_commands(),
// which registers that group's handlers with lib::register_command. The build collects the
// groups from the file names (command_groups.cpp, generated).
#pragma once
#include "lib/invocation.hpp"

namespace lib {

// Calls every register_<group>_commands().
void register_command_groups();

// Bodies exposed for tests.
json radiant_status(double unix_ms, double lat, double lon);

}  // namespace lib
