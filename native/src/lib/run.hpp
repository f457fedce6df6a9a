// Start-up: assembles the application on a shell and runs its event loop.
#pragma once
#include <functional>

#include "lib/shell.hpp"

namespace lib {

struct RunOptions {
  // Builds the application context; replaced by tests to inject a failure.
  std::function<hc::Expected<ApplicationContext>()> build_context = build_application_context;
};

// Runs the application; returns the process exit code (0 after quit, 101 after a fatal
// start-up failure).
int run(Shell& shell, const RunOptions& options = {});
// The temporary files that writes killed in an earlier run left in the folders the program
// writes (the user folders and the element-set cache's), removed; run() does it at the start.
void remove_stale_temporaries_at_start();

// Runs `job` on a new thread with an 8 MiB stack and waits for it; false when the thread
// cannot be created.
bool run_on_big_stack(const std::function<void()>& job);

}  // namespace lib
