// Helpers shared by the benchmarks that run over the data-parallel pool.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace bench {

// CPU time of every thread of the process, in ms: on a busy machine the difference over an
// iteration divided by the workers estimates an idle machine's time.
inline double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A benchmark argument for the worker count: 0 or less means every core.
inline std::size_t workers(std::int64_t arg) {
  return arg > 0 ? static_cast<std::size_t>(arg) : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace bench
