// Whole-file writes of the file commands: the platform's atomic write with the commands'
// prefix, "écriture : " followed by the system's description of the failure.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/atomic_write.hpp"

namespace lib {

inline hc::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto r = platform::write_file_atomic(target, bytes);
  if (!r) return hc::fail("écriture : " + r.error());
  return {};
}

inline hc::Expected<void> write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes) {
  auto r = platform::write_file_atomic_at(dir_fd, name, bytes);
  if (!r) return hc::fail("écriture : " + r.error());
  return {};
}

using platform::remove_stale_temporaries;

}  // namespace lib
