// Writing a whole file so that readers see either the old content or the new one, never a
// partial file: the bytes go to a temporary file in the target's folder, which is then renamed
// over the target. A symbolic link at the target name is refused, never followed.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace platform {

// Creates or replaces `target` with exactly `bytes`. An existing regular file keeps its
// permission bits. On failure the error is the system's description of the failing step (each
// caller puts its own prefix before it); the previous file (if any) is left as it was and no
// temporary file remains.
hc::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same for the entry `name` of the open folder `dir_fd`: every step is relative to that
// descriptor (openat, renameat), so the folder that was checked is the one written. Before
// writing, temporary files of this writer older than a day (left by a killed write) are removed.
hc::Expected<void> write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes);
// Removes this writer's temporary files (".hc-" + 12 letters or digits + ".tmp", regular
// files) in the folder that are older than `age`, or that no writer holds (a writer locks its
// file while it writes; a killed one left it unlocked) and are older than kOrphanGrace.
inline constexpr std::chrono::seconds kOrphanGrace{2};
void remove_stale_temporaries(int dir_fd, std::chrono::seconds age);
// The same in a folder named by path (itself not a link), with the age of a day: for the start
// of the program, over the folders it writes in.
void remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace platform
