/*
 * Runs a command through the shell under `timeout`, gathers its merged output to the end and then
 * collects the exit status.
 */
#include "support/program_run.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace test_support {

Ran run_program(const std::string& program, const std::string& args, int seconds) {
  // The program path is quoted; `args` is left for the shell to split.
  const std::string cmd = "timeout -s KILL " + std::to_string(seconds) + " '" + program + "' " + args + " 2>&1 </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  Ran r;
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace test_support
