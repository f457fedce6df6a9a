// Writing a whole file so that readers see either the old content or the new one, never a
// partial file: the bytes go to a temporary file in the target's folder, which is then renamed
// over the target. A symbolic link at the target name is refused, never followed.
#pragma once
#include <filesystem>
#include <string_view>

#include "platform/expected.hpp"

namespace platform {

// Creates or replaces `target` with exactly `bytes`. An existing regular file keeps its
// permission bits. On failure the error is the system's description of the failing step (each
// caller puts its own prefix before it); the previous file (if any) is left as it was and no
// temporary file remains.
hc::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace platform
