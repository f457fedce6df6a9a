// The command dispatcher: the 47 names with their modes (and the chooser's folder listing), and the handlers registered so far.
// A name whose handler is not registered answers "not handled", like an unknown name.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"
#include "lib/invocation.hpp"

namespace lib {

enum class Mode { Sync, Async };

// Where a synchronous command runs, so that a long one never holds up the small ones.
// Main: on the shell's main thread, to completion inside the dispatcher, in the order of
// arrival. Engine and Video: each a lane whose commands run one at a time, in their order of
// arrival, off the main thread: the analyses that hold the engine slot throughout, and the
// video session's commands (a session's frames are pushed in order). Free: commands that take
// no slot of the state, run at once on the async workers. Off the main thread the reply is
// settled when the command ends, so replies of different lanes may pass each other.
enum class Lane { Main, Engine, Video, Free };

// What an asynchronous command mostly waits on: the computing workers, or a network service
// (its own bounded pool, so that a silent service never holds the computing workers).
enum class Waits { Compute, Network };

// A command handler reads its arguments, does its work and returns its reply or error text.
// Synchronous handlers run on the shell's main thread; asynchronous ones on a runtime worker.
using Handler = std::function<hc::Expected<Reply>(AppState&, const Invocation&)>;

// The body a command accepts over the bridge when nothing else is said: its arguments as JSON.
inline constexpr std::uint64_t kJsonBodyLimit = 8u << 20;

struct CommandInfo {
  std::string_view name;
  Mode mode;
  // The largest request body the bridge reads for this command (413 beyond it).
  std::uint64_t body_limit = kJsonBodyLimit;
  Lane lane = Lane::Main;  // synchronous commands only
  // asynchronous commands only
  Waits waits = Waits::Compute;
};

// The fixed table of the 47 commands, in the bridge's order, then list_user_dir.
const CommandInfo* command_list(std::size_t* count);
const CommandInfo* find_command_info(std::string_view name);

// Registers the handler of one of the table's names (aborts on any other name: a programming error).
void register_command(std::string_view name, Handler handler);

// Registers every command body the program has; called once by lib::run (and by tests).
void register_all_commands();

// Puts `handler` in the place of a command's handler until the end of the scope, then puts back
// the program's own body. For tests: their handlers close over the test's own stack, and the next
// test in the same process must find the real one again. A task already running keeps the
// handler it started with; the scope must outlive every call it makes.
class ScopedHandler {
 public:
  ScopedHandler(std::string_view name, Handler handler);
  ~ScopedHandler();
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  std::string name_;
  std::shared_ptr<const Handler> replaced_;
};

// The start of an asynchronous command's error when no thread could run it (the system's
// text follows).
inline constexpr const char* kTaskRefusedText = "tâche non lancée : ";

// The not-found text the shell rejects with when the dispatcher does not handle a name.
std::string not_found_text(const std::string& name);

// Dispatches one invocation: false when the name is not handled. Otherwise the responder is
// settled exactly once: before returning for a synchronous command of the main lane, later for
// any other.
bool command_dispatch(AppState& state, Invocation inv);

// Runs a handler and converts every failure (an error result, an argument error, an escaping
// exception) into the outcome's error text.
Outcome run_handler(const Handler& h, AppState& state, const Invocation& inv);

}  // namespace lib
