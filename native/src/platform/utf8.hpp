// UTF-8 checks of outside texts (paths, file contents, environment values).
#pragma once
#include <string>
#include <string_view>

namespace platform {

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);
// The bytes with every invalid UTF-8 sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace platform
