// A request body read through the shell's own stream (the window's bridge reads WebKit's body
// stream with it): bounded by the route's limit, held about once whatever its length, and a
// command's arguments taken from it in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/invocation.hpp"

namespace shell {

// Reads at most `into.size()` bytes of the body into `into`: the count read, 0 at the body's
// end, negative on a failure.
using BodyStream = std::function<std::ptrdiff_t(std::span<char> into)>;

enum class BodyRead { Whole, TooLarge, Unreadable };

// Reads the whole body from `stream`, at most `limit` bytes, into `out` (left empty unless
// Whole). `declared` (a Content-Length, when the request gives one) sizes the room at once; a
// body of unknown length is gathered in pieces and joined once at its end, each piece given
// back as it is joined, so that the body is never held beside a copy of itself (as the
// doublings of one growing buffer would hold it).
BodyRead read_body(const BodyStream& stream, std::uint64_t limit, std::optional<std::uint64_t> declared, std::string& out);
BodyRead read_body(const BodyStream& stream, std::uint64_t limit, std::optional<std::uint64_t> declared, lib::Bytes& out);

// The answer to a body that did not read or whose arguments are refused.
struct BodyRefusal {
  int status = 400;
  std::string text;
};
BodyRefusal body_refusal(BodyRead read, std::uint64_t limit);

// The JSON arguments of `command` taken from its body text (lib::take_json_payload: a large
// text member becomes its value in the body's own buffer); the refusal when they do not read.
// `body` is left empty.
std::optional<BodyRefusal> take_json_arguments(std::string_view command, std::string&& body, lib::Payload& payload);
// The same read in place from a body that stays its caller's.
std::optional<BodyRefusal> read_json_arguments(std::string_view command, std::string_view body, lib::Payload& payload);

}  // namespace shell
