/*
 * Dumps JSON on one line, leaving non-ASCII characters unescaped.
 */
#include "lib/reply.hpp"

namespace lib {

std::string to_json_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace lib
