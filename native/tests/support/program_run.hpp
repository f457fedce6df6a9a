// Runs the program (the released build or the test build) as a child process of the test.
#pragma once
#include <string>

namespace test_support {

// Its exit code (-1 when it did not exit by itself) and what it wrote on both outputs.
struct Ran {
  int code = -1;
  std::string out;
};

// `program args` with an empty standard input, killed after `seconds`; `args` is shell text.
Ran run_program(const std::string& program, const std::string& args, int seconds);

}  // namespace test_support
