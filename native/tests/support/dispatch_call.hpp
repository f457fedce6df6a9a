// Runs commands through the dispatcher as the bridge does, and waits for the reply.
#pragma once
#include <memory>
#include <string>

#include "lib/dispatch.hpp"

namespace test_support {

// A state shared by the tests of one program, and a new one for tests that need their own.
lib::AppState& shared_state();
std::unique_ptr<lib::AppState> fresh_state();

// Dispatches `inv` (its responder is set here) and waits for its outcome; the command must be
// handled.
lib::Outcome dispatch(lib::AppState& state, lib::Invocation inv);
lib::Outcome call(lib::AppState& state, const std::string& name, lib::json args);
inline lib::Outcome call(const std::string& name, lib::json args) { return call(shared_state(), name, std::move(args)); }

}  // namespace test_support
