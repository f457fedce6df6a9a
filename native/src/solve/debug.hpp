// The solver's debug switches: HC_SOLVE_DEBUG counts how far the trials get and prints the counts
// after each solve, HC_SOLVE_TRACE="i,j,k" follows one image triangle through its trials (both on
// stderr). Private to the solver's files and the tests that check them.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace solve {

struct DebugCounters {
  std::atomic<std::uint64_t> probed{0}, scale_ok{0}, chir_ok{0}, align_ok{0}, pyr_ok{0}, verif_ok{0};
};
DebugCounters& debug_counters();
bool solve_debug_flag();  // HC_SOLVE_DEBUG present (read once)
using TraceKey = std::array<std::uint64_t, 3>;
const std::optional<TraceKey>& solve_trace_key();  // HC_SOLVE_TRACE (read once)
std::optional<TraceKey> parse_trace_key(std::string_view value);

}  // namespace solve
