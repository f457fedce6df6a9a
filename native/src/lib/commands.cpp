/*
 * Registers the command groups once per process, however many threads call it.
 */
#include "lib/commands.hpp"

#include <mutex>

#include "lib/dispatch.hpp"

namespace lib {

void register_all_commands() {
  static std::once_flag once;
  std::call_once(once, [] { register_command_groups(); });
}

}  // namespace lib
