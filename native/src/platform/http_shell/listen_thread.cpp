/*
 * Polls until the listener thread is accepting or has ended; the ended flag is shared because that
 * thread can outlive the call.
 */
#include "platform/http_shell/listen_thread.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace platform {

std::thread start_listening(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

}  // namespace platform
