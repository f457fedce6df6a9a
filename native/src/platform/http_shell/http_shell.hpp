// The loopback shell: serves the embedded page and the command bridge over HTTP on 127.0.0.1,
// for browsers on machines without a display and for the headless tests. Every command call
// carries the launch token; foreign Host and Origin headers are refused. Besides the commands it
// serves the shell services (POST /shell/<service>) and the asset route (GET /asset?path=...).
// With --test-hooks only: queued answers for the open and save dialogs and tray clicks.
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
#include "platform/shell_services.hpp"

namespace httplib { class Server; struct Request; struct Response; }

namespace platform {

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

  bool host_ok(const httplib::Request& req) const;
  bool origin_ok(const httplib::Request& req) const;
  bool token_ok(const httplib::Request& req) const;
  void handle_ipc(const httplib::Request& req, httplib::Response& res);
  void handle_page(const httplib::Request& req, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  void handle_shell(const std::string& service, const httplib::Request& req, httplib::Response& res);
  void handle_asset(const httplib::Request& req, httplib::Response& res);
  void install_test_hooks();
  void install_routes();

  HttpShellOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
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
  std::vector<Event> events_;  // every event sent so far; each stream follows from its start index

  WriteGrants grants_;
  std::string data_dir_;
  // Test hooks: queued dialog answers (a path, a list of paths or null) and what was asked.
  std::deque<lib::json> open_answers_, save_answers_;
  lib::json shell_log_ = lib::json{{"dialogs", lib::json::array()}, {"opened_urls", lib::json::array()}};
};

}  // namespace platform
