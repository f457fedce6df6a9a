// Runs a bound cpp-httplib server on a thread of its own.
#pragma once
#include <thread>

namespace httplib { class Server; }

namespace platform {

// Starts `server` (already bound) listening on a new thread and returns once it is accepting
// connections, or has given up: a stop() issued before the server runs would be ignored and
// leave the thread blocked in accept() for ever.
std::thread start_listening(httplib::Server& server);

}  // namespace platform
