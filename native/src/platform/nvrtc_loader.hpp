// NVRTC, the CUDA run-time compiler, loaded at run time (libnvrtc.so or its versioned names):
// our own declarations of the few entry points used to compile CUDA C source text to PTX.
#pragma once
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace platform::nvrtc {

// Compiles `source` (program name `name`) to PTX text with the given options. The error names
// the compiler's result, the options given and the compile log; a library that cannot be loaded
// is an error too.
hc::Expected<std::string> compile_to_ptx(const std::string& source, const std::string& name,
                                         const std::vector<std::string>& options);

}  // namespace platform::nvrtc
