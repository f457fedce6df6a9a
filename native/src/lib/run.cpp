#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <optional>

#include "lib/dispatch.hpp"
#include "lib/guards.hpp"
#include "platform/atomic_write.hpp"
#include "platform/task_pools.hpp"
#include "tle/tle.hpp"

namespace lib {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 101;
}

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kContextStack) == 0;
  pthread_t th;
  ok = ok && pthread_create(&th, &attr, trampoline, const_cast<std::function<void()>*>(&job)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(th, nullptr);
  return true;
}

void remove_stale_temporaries_at_start() {
  for (const auto& root : allowed_user_roots()) platform::remove_stale_temporaries(root);
  platform::remove_stale_temporaries(tle::tle_cache_path().parent_path());
}

int run(Shell& shell, const RunOptions& options) {
  // 1-2. The shell is its own builder; services in this order.
  shell.add_service(ShellService::UrlOpener);
  shell.add_service(ShellService::Dialogs);
  shell.add_service(ShellService::FileSystem);

  // 3. The network client.
  auto client = backend::BackendClient::create();
  if (!client) return fatal(client.error());

  // 4-5. The one shared state, alive until the process ends.
  auto* state = new AppState(std::move(*client));
  if (!shell.manage_state(*state))
    return fatal("state for type 'halvorn_corvada_lib::AppState' is already being managed");

  // 6. Setup step, then the dispatcher. The parallel loops' workers start now, while there is
  // room for their stacks.
  if (!platform::start_loop_workers()) std::fprintf(stderr, "parallel workers: not all started\n");
  register_all_commands();
  remove_stale_temporaries_at_start();
  shell.set_setup([](Shell& s) { return setup_tray(s); });
  shell.set_dispatcher([state](Invocation inv) { return command_dispatch(*state, std::move(inv)); });

  // 7. The application context, on its own thread with an 8 MiB stack.
  std::optional<hc::Expected<ApplicationContext>> ctx;
  bool started = run_on_big_stack([&] {
    try {
      ctx.emplace(options.build_context());
    } catch (const std::exception& e) {
      ctx.emplace(hc::fail(e.what()));
    } catch (...) {
      ctx.emplace(hc::fail("exception inconnue"));
    }
  });
  if (!started) return fatal("unable to create thread with 8MiB stack");
  if (!ctx || !ctx->ok())
    return fatal("The generated application context failed during its creation: " + (ctx ? ctx->error() : std::string()));

  // 8. The shell application.
  auto built = shell.build(ctx->value());
  if (!built) return fatal("error while running application: " + built.error());

  // 9. The event loop.
  return shell.run();
}

}  // namespace lib
