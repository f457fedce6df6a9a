// The program itself over its loopback bridge (--serve), pointed at the fake service: a
// registration, a rejected capture, the configuration and an observation. The camera token
// reaches the service, and never the program's output, its error stream or a reply.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/camera_network.hpp"
#include "support/fake_http.hpp"

namespace {

// Runs the real program as a child process and looks for this marker wherever it could leak. The
// fake service hands the token out at registration and repeats it in later replies, so the program
// has to mask or drop it. The child finds the service through its environment, prints its port and
// bridge token to a file, and is then driven by HTTP posts. Registration must come first, because
// the later commands use the token it stores. Output files are searched only after the child has
// ended.
constexpr const char* kToken = "SECRET-TOKEN-5f3a9c";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CameraNetworkBridge, TheTokenNeverReachesOutputErrorStreamOrReplies) {
  test_support::FakeHttpService svc;
  svc.route(backend::kRegisterPath,
            test_support::json_reply(200, std::string(R"({"camera_id":"cam-bridge","camera_token":")") + kToken + "\"}"));
  svc.route(backend::kCapturePath, test_support::reply(500, std::string("jeton ") + kToken + " inconnu"));
  svc.route(backend::kConfigPath, test_support::json_reply(200, std::string(R"({"echo":")") + kToken + "\"}"));
  svc.route(backend::kObservationPath, test_support::reply(201, kToken));

  // The process id keeps runs side by side apart; the folder is also the child's HOME, so it does
  // not use the real one.
  const auto dir = std::filesystem::temp_directory_path() / ("hc-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out_path = dir / "out.txt", err_path = dir / "err.txt";
  // Everything the child needs is made before the fork: it only redirects and executes.
  std::vector<std::string> env_text;
  // Old values are left out before the new ones are added, since a name present twice would leave
  // open which one the child reads. 22 and 5 are the prefix lengths, equals sign included.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HC_WEB_SERVICE_ORIGIN=", 22) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  env_text.push_back("HC_WEB_SERVICE_ORIGIN=" + svc.origin());
  env_text.push_back("HOME=" + dir.string());
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // O_CLOEXEC closes this descriptor in the child at exec, while the copy dup2 makes on 1 does not
  // inherit the flag and stays open.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execle(HC_PROGRAM, HC_PROGRAM, "--serve", static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // Its address line, a minute at most (a busy machine starts the program slowly); a program
  // that has ended prints nothing more.
  std::string line;
  int early = 0;
  bool ended = false;
  for (int i = 0; i < 1200 && !ended && line.find('\n') == std::string::npos; ++i) {
    ::usleep(50000);
    line = read_file(out_path);
    // waitpid returns the pid once the child has ended, and reaps it, so it must not be killed or
    // waited for again.
    ended = ::waitpid(pid, &early, WNOHANG) == pid;
  }
  const auto at = line.find("127.0.0.1:");
  const auto tk = line.find("?token=");
  // A failed ASSERT leaves the test at once, so a child that is still running is stopped before
  // the checks below.
  if (!ended && (at == std::string::npos || tk == std::string::npos)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &early, 0);
  }
  ASSERT_FALSE(ended) << "the program ended before serving: " << read_file(err_path);
  ASSERT_NE(at, std::string::npos) << line << read_file(err_path);
  ASSERT_NE(tk, std::string::npos) << line;
  const int port = std::stoi(line.substr(at + 10));
  const std::string bridge_token = line.substr(tk + 7, 32);

  std::vector<std::string> replies;
  // Returns an empty string when there is no answer, since ASSERT cannot be used in a lambda that
  // returns a value. Bodies received are kept for the search at the end.
  auto call = [&](const std::string& name, const std::string& args) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    auto r = c.Post(("/ipc/" + name).c_str(), {{"X-HC-Token", bridge_token}}, args, "application/json");
    EXPECT_TRUE(r) << name;
    if (!r) return std::string();
    replies.push_back(r->body);
    return r->body;
  };
  EXPECT_EQ(call("register_with_halvorn", R"({"hardware":"h","lat":48.5,"lon":2})"), R"("cam-bridge")");
  const std::string rejected = call("submit_detection_to_backend",
                                    R"({"timestamp":"t","score":1,"hotPixels":0,"detections":[1],"width":1,"height":1,"lat":1,"lon":2})");
  // The service's error text is passed on with the token replaced by three asterisks and the words
  // around it intact.
  EXPECT_NE(rejected.find("backend rejected: 500 Internal Server Error - jeton *** inconnu"), std::string::npos) << rejected;
  EXPECT_NE(call("get_halvorn_config", "{}").find("***"), std::string::npos);
  EXPECT_EQ(call("submit_observation_to_backend", R"({"description":"d","lat":1,"lon":2})"), R"("submitted")");
  // Hostile replies: a text each, and the program answers on.
  svc.route(backend::kConfigPath, test_support::json_reply(200, std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_NE(call("get_halvorn_config", "{}").find("error decoding response body"), std::string::npos);
  svc.route(backend::kConfigPath, test_support::endless_body(200));
  EXPECT_NE(call("get_halvorn_config", "{}").find("request or response body error for url ("), std::string::npos);
  // In this raw string \r\n are JSON escapes, so the decoded token holds a real line break, which
  // would start a second header line if it were sent as a bearer token.
  svc.route(backend::kRegisterPath,
            test_support::json_reply(200, R"({"camera_id":"cam-evil","camera_token":"x\r\nX-Evil: 1"})"));
  EXPECT_NE(call("register_with_halvorn", R"({"hardware":"h","lat":48.5,"lon":2})").find("error decoding response body"),
            std::string::npos);
  EXPECT_EQ(call("submit_observation_to_backend", R"({"description":"d","lat":1,"lon":2})"), R"("submitted")");

  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Read after the wait, so that anything printed during shutdown is included, and before the
  // folder is removed.
  const std::string out = read_file(out_path), err = read_file(err_path);
  std::filesystem::remove_all(dir);

  // The token did go where it belongs...
  const auto reqs = svc.requests();
  // Four calls, two more for the configuration, then a registration and an observation: 8
  // requests, so nothing was retried.
  ASSERT_EQ(reqs.size(), 8u);
  // The capture carries the token inside its body, the configuration request in a header.
  EXPECT_NE(reqs[1].body.find(kToken), std::string::npos);
  EXPECT_EQ(reqs[2].header("Authorization"), std::string("Bearer ") + kToken);
  // ...and nowhere else.
  for (const auto& r : replies) EXPECT_EQ(r.find(kToken), std::string::npos) << r;
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

}  // namespace
