/*
 * Turns the dispatcher's callback reply into a plain return value: the request gets a responder
 * that fills a promise, and the caller blocks on its future until then.
 */
#include "support/dispatch_call.hpp"

#include <gtest/gtest.h>

#include <future>

namespace test_support {

lib::AppState& shared_state() {
  // Released from its unique_ptr, so it is never destroyed, not even at exit.
  static lib::AppState* s = fresh_state().release();
  return *s;
}

std::unique_ptr<lib::AppState> fresh_state() {
  auto c = backend::BackendClient::create();
  return std::make_unique<lib::AppState>(std::move(*c));
}

lib::Outcome dispatch(lib::AppState& state, lib::Invocation inv) {
  lib::register_all_commands();
  auto p = std::make_shared<std::promise<lib::Outcome>>();
  auto f = p->get_future();
  inv.responder = lib::Responder([p](lib::Outcome o) { p->set_value(std::move(o)); });
  // Copied now because `inv` is moved from before the failure message is built.
  const std::string name = inv.command;
  EXPECT_TRUE(lib::command_dispatch(state, std::move(inv))) << name;
  return f.get();
}

lib::Outcome call(lib::AppState& state, const std::string& name, lib::json args) {
  lib::Invocation inv;
  inv.command = name;
  inv.payload.args = std::move(args);
  return dispatch(state, std::move(inv));
}

}  // namespace test_support
