// Whole-file writes of the file commands: the platform's atomic write with the commands'
// prefix, "écriture : " followed by the system's description of the failure.
#pragma once
#include <filesystem>
#include <string_view>

#include "platform/atomic_write.hpp"

namespace lib {

inline hc::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto r = platform::write_file_atomic(target, bytes);
  if (!r) return hc::fail("écriture : " + r.error());
  return {};
}

}  // namespace lib
