// The program under an address-space limit: analyses answer (a report, or the out-of-memory
// text of the analysis) and the program lives on; nothing aborts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The program runs as a child process so that the limit binds it and not the test. The test reads
// the port and token from the first line the child prints, then posts analyses over HTTP.
TEST(MemoryLimit, AnalysesUnderA1200MbAddressSpaceAnswerAndTheProgramLives) {
  const auto home = std::filesystem::temp_directory_path() / ("hc_memlimit_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 1200 << 20 is 1,258,291,200 bytes. The limit is set after the fork and stays in force across
    // execl.
    rlimit lim{rlim_t(1200) << 20, rlim_t(1200) << 20};
    setrlimit(RLIMIT_AS, &lim);
    dup2(out[1], 1);
    close(out[0]);
    setenv("HOME", home.c_str(), 1);
    execl(HC_PROGRAM, HC_PROGRAM, "--serve", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
  // With this end open, fgets would wait forever if the child died without printing.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  const std::string url(line);
  const auto p = url.find("127.0.0.1:");
  const auto t = url.find("token=");
  ASSERT_NE(p, std::string::npos);
  ASSERT_NE(t, std::string::npos);
  const int port = std::stoi(url.substr(p + 10));
  std::string token = url.substr(t + 6);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120, 0);
  const httplib::Headers h = {{"X-HC-Token", token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  // Later rounds also meet whatever memory the earlier ones left in use.
  for (int i = 0; i < 3; ++i) {
    auto r = cli.Post("/ipc/analyze_demo_sky", h, R"({"forceCpu":true})", "application/json");
    ASSERT_TRUE(r) << "no answer: the program died (" << i << ")";
    if (r->status == 200) {
      EXPECT_NE(r->body.find("deep-sky-report@1"), std::string::npos);
    } else {
      EXPECT_EQ(r->status, 422);
      EXPECT_EQ(r->body.rfind("Mémoire insuffisante", 0), 0u) << r->body;
    }
  }
  int status = 0;
  // With WNOHANG, 0 means the child is still running.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended, status " << status;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  fclose(f);
  std::filesystem::remove_all(home);
}

}  // namespace
