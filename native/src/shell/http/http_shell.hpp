// The loopback shell: serves the embedded page and the command bridge over HTTP on 127.0.0.1,
// for browsers on machines without a display and for the headless tests. Every command call
// carries the launch token; foreign Host and Origin headers are refused. Besides the commands it
// serves the shell services (POST /shell/<service>) and the asset route (GET /asset?path=...).
// With --test-hooks only: queued answers for the open and save dialogs and tray clicks.
// Host, Origin and token are judged on a request's headers, before its body is read; commands
// run on the shell's main thread (run()), never on the server's network thread.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/shell.hpp"
#include "shell/services.hpp"

#include "shell/http/http_server.hpp"

namespace shell::http {

// Event streams kept open at once; a new one closes the oldest.
inline constexpr std::size_t kMaxEventStreams = 8;

// The body a route accepts at most: the command's own limit for /ipc/<command>, the shell
// service's for /shell/<service>, 0 for every other route.
std::uint64_t body_limit_for(std::string_view method, std::string_view path);

// The page shown instead of the application when its address lacks the launch token or carries
// a stale one (French and English): where to find the right address. It never holds a token.
std::string stale_address_page();

struct HttpShellOptions {
  int port = 0;             // 0: an ephemeral port
  bool test_hooks = false;  // test routes (dialog answers, tray clicks): only with --test-hooks
  bool print_address = true;
  // The asset scope's folders; empty: the user folders of the path guards.
  std::vector<std::string> asset_roots;
  // The folder the page may write text files below; empty: the application's data folder.
  std::string data_dir;
};

// 32 URL-safe characters from the OS random generator.
std::string random_token();
// Whether `given` is `token`, compared in time independent of where they differ.
bool same_token(std::string_view given, std::string_view token);

class HttpShell : public lib::Shell {
 public:
  explicit HttpShell(HttpShellOptions options);
  ~HttpShell() override;

  void add_service(lib::ShellService service) override;
  bool manage_state(lib::AppState& state) override;
  void set_setup(std::function<hc::Expected<void>(lib::Shell&)> setup) override;
  void set_dispatcher(std::function<bool(lib::Invocation)> dispatcher) override;
  hc::Expected<void> build(const lib::ApplicationContext& ctx) override;
  int run() override;

  hc::Expected<void> create_tray(const lib::TraySpec& spec, std::function<void(const std::string&)> on_menu) override;
  hc::Expected<void> emit(const std::string& event, const lib::json& payload) override;
  bool has_window(const std::string& label) override;
  hc::Expected<void> show_window(const std::string& label) override;
  hc::Expected<void> focus_window(const std::string& label) override;
  void exit(int code) override;

  // Known once build() has bound the socket.
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string address() const;
  // Blocks until run() has started serving (tests start run() on a thread of their own).
  void wait_until_serving();

  // Runs `job` on the event-loop thread (the shell's main thread).
  void post(std::function<void()> job);

 private:
  struct Event {
    std::string name;
    std::string data;
  };

  bool host_ok(const http::Request& req) const;
  bool origin_ok(const http::Request& req) const;
  bool token_ok(const http::Request& req) const;
  http::Head judge(const http::Request& req) const;
  void route(http::Request&& req, http::Reply reply);
  // Runs `job` on the reading lane: request bodies are parsed there, in their order of arrival,
  // so that a large or hostile one never holds the network thread (and with it the page).
  void on_lane(std::function<void()> job);
  void stop_lane();
  void handle_ipc(http::Request&& req, http::Reply reply);
  http::Response handle_page(const http::Request& req);
  http::Response handle_events();
  http::Response handle_shell(const std::string& service, const http::Request& req);
  http::Response handle_test_hook(const http::Request& req);

  HttpShellOptions options_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::string token_;
  std::string csp_;
  const lib::ApplicationContext* ctx_ = nullptr;
  lib::AppState* state_ = nullptr;
  std::function<hc::Expected<void>(lib::Shell&)> setup_;
  std::function<bool(lib::Invocation)> dispatcher_;
  std::function<void(const std::string&)> on_tray_;
  lib::TraySpec tray_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  bool serving_ = false;
  int exit_code_ = 0;
  std::vector<Event> events_;  // every event sent so far
  std::deque<std::shared_ptr<http::Stream>> streams_;  // open event streams, oldest first

  std::mutex lane_mutex_;
  std::condition_variable lane_cv_;
  std::deque<std::function<void()>> lane_;
  bool lane_stop_ = false;
  std::thread lane_thread_;

  WriteGrants grants_;  // the reading lane only
  std::string data_dir_;
  // Test hooks: queued dialog answers (a path, a list of paths or null) and what was asked.
  std::deque<lib::json> open_answers_, save_answers_;
  lib::json shell_log_ = lib::json{{"dialogs", lib::json::array()}, {"opened_urls", lib::json::array()}};
};

}  // namespace shell::http
