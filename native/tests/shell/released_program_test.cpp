// The released program carries none of the test build's hooks: --test-hooks is an unknown
// argument and its usage line does not offer it, /test/ is an unknown route, the loopback shell
// shows no dialog, and neither the hooks' texts nor the window's smoke driver are in the binary.
// Each check is also made on the test build, where the hooks must be present.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "support/program_run.hpp"

namespace {

using nlohmann::json;
using test_support::run_program;

// The program serving on 127.0.0.1 (--serve followed by `extra`), stopped at the end of scope.
class Served {
 public:
  Served(const std::string& program, const std::string& extra) {
    // The shell prints its own pid, then becomes the program: it can be stopped by that pid.
    out_ = ::popen(("echo $$; exec '" + program + "' --serve " + extra + " 2>/dev/null </dev/null").c_str(), "r");
    char line[512];
    if (out_ && std::fgets(line, sizeof line, out_)) pid_ = std::atoi(line);
    if (!out_ || !std::fgets(line, sizeof line, out_)) return;
    const std::string address = line;  // "Halvorn Corvada: http://127.0.0.1:PORT/?token=TOKEN"
    const auto at = address.find("127.0.0.1:");
    const auto tk = address.find("?token=");
    if (at == std::string::npos || tk == std::string::npos) return;
    port_ = std::atoi(address.c_str() + at + 10);
    token_ = address.substr(tk + 7, 32);
  }
  ~Served() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_) ::pclose(out_);
  }
  int port() const { return port_; }

  httplib::Result get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    return c.Get((path + "?token=" + token_).c_str());
  }
  httplib::Result post(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    return c.Post((path + "?token=" + token_).c_str(), body, "application/json");
  }
  httplib::Result service(const std::string& name, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(("/shell/" + name).c_str(), {{"X-HC-Token", token_}}, body, "application/json");
  }

 private:
  FILE* out_ = nullptr;
  int pid_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST(ReleasedProgram, TestHooksIsAnUnknownArgument) {
  for (const char* args : {"--test-hooks", "--serve --test-hooks", "--serve --port 0 --test-hooks"}) {
    const auto r = run_program(HC_PROGRAM, args, 20);
    EXPECT_EQ(r.code, 2) << args << ": " << r.out;
    EXPECT_EQ(r.out, "halvorn-corvada: unknown argument --test-hooks\n") << args;
  }
  const auto help = run_program(HC_PROGRAM, "--help", 20);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "usage: halvorn-corvada [--serve [--port N]]\n"
                      "  --port N  port on 127.0.0.1, 1 to 65535 (0 or none: any free port)\n");
  const auto test_help = run_program(HC_TEST_PROGRAM, "--help", 20);
  EXPECT_EQ(test_help.code, 0);
  EXPECT_EQ(test_help.out.rfind("usage: halvorn-corvada [--serve [--port N] [--test-hooks]]\n", 0), 0u) << test_help.out;
}

TEST(ReleasedProgram, TestRoutesAreUnknownAndNoDialogAnswers) {
  const Served released(HC_PROGRAM, "");
  ASSERT_GT(released.port(), 0) << "the released program did not print its address";
  for (const auto& r : {released.get("/test/shell-log"), released.post("/test/dialog/open", "\"/a\""),
                        released.post("/test/dialog/save", "null"), released.post("/test/tray/start", "")}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "not found");
  }
  const auto info = released.service("info", "{}");
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body)["dialogs"], false) << info->body;
  const auto dialog = released.service("open_dialog", "{}");
  EXPECT_EQ(dialog->status, 422);
  EXPECT_EQ(dialog->body, "Dialogue indisponible");

  const Served hooked(HC_TEST_PROGRAM, "--test-hooks");
  ASSERT_GT(hooked.port(), 0) << "the test build did not print its address";
  const auto log = hooked.get("/test/shell-log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(json::parse(log->body), (json{{"dialogs", json::array()}, {"opened_urls", json::array()}}));
  EXPECT_EQ(json::parse(hooked.service("info", "{}")->body)["dialogs"], true);
}

std::string file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReleasedProgram, CarriesNoneOfTheHooks) {
  const std::string released = file_bytes(HC_PROGRAM), test_build = file_bytes(HC_TEST_PROGRAM);
  ASSERT_FALSE(released.empty());
  ASSERT_FALSE(test_build.empty());
  // The loopback hooks' routes and flag, and (in a build with the window) the smoke driver's
  // switch and report line.
  std::vector<std::string> texts = {"/test/shell-log", "/test/dialog/open", "--test-hooks"};
  const auto window = run_program(HC_TEST_PROGRAM, "--has-window", 20);
  if (window.code == 0) texts.insert(texts.end(), {"HC_WINDOW_SMOKE", "HC-SMOKE "});
  for (const auto& t : texts) {
    EXPECT_EQ(released.find(t), std::string::npos) << t;
    EXPECT_NE(test_build.find(t), std::string::npos) << t;
  }
}

}  // namespace
