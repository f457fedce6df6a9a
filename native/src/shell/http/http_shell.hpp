// The loopback shell: serves the embedded page and the command bridge over HTTP on 127.0.0.1,
// for browsers on machines without a display and for the headless tests. Every command call
// carries the launch token; foreign Host and Origin headers are refused. Besides the commands it
// serves the shell services (POST /shell/<service>) and the asset route (GET /asset?path=...).
// The routes under /test/, the dialogs and the URL opener's log belong to hooks that only the
// test build installs (HttpShellHooks); without them /test/ is an unknown route.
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
// Bodies larger than this are read on a lane of their own.
inline constexpr std::size_t kBulkBody = 1u << 20;

// The body a route accepts at most: the command's own limit for /ipc/<command>, the shell
// service's for /shell/<service>, 1 MiB under /test/ (the test build's hooks; without them the
// route is unknown, answered 404 after its body), 0 for every other route.
std::uint64_t body_limit_for(std::string_view method, std::string_view path);

// The page shown instead of the application when its address lacks the launch token or carries
// a stale one (French and English): where to find the right address. It never holds a token.
// Its text is src/stale_address/page.html, embedded at build time.
std::string stale_address_page();

class HttpShell;

// What the test build adds to the loopback shell; the released program installs none. The
// routes and the dialog answers are called on the server's network thread, the shell's own
// main thread may be busy with a command meanwhile.
class HttpShellHooks {
 public:
  virtual ~HttpShellHooks() = default;
  // Answers a request under /test/, once its Host, Origin and token have passed.
  virtual http::Response route(HttpShell& shell, const http::Request& req) = 0;
  // The next answer of the open or save dialog (a path, a list of paths, or null: cancelled),
  // asked with the page's dialog options.
  virtual lib::json dialog_answer(bool open, const lib::json& options) = 0;
  // An address the page asked to open; the page then does not open it itself.
  virtual void url_opened(const std::string& url) = 0;
};

struct HttpShellOptions {
  int port = 0;  // 0: an ephemeral port
  // The test build's routes, dialogs and URL log; null in the released program.
  std::shared_ptr<HttpShellHooks> hooks;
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
  // Runs the tray menu's handler for item `id` on the main thread, as a click on it would
  // (this shell shows no tray of its own).
  void activate_tray_item(const std::string& id);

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
  // A thread that reads request bodies, in their order of arrival, so that a large or hostile
  // one never holds the network thread (and with it the page). Bodies over kBulkBody go to a
  // lane of their own, so that a long parse never holds the small commands.
  struct ReadingLane {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    std::thread thread;
  };
  // The place of one command in its order: a command of an ordered lane is handed on only
  // after those of the same lane that arrived before it, whichever reader parsed it first.
  struct Ticket {
    bool ready = false;
    std::function<void()> deliver;
  };
  static void on_lane(ReadingLane& lane, std::function<void()> job);
  static void stop_lane(ReadingLane& lane);
  static void start_lane(ReadingLane& lane);
  ReadingLane& lane_for(const http::Request& req);
  std::shared_ptr<Ticket> take_ticket(const std::string& command);
  void complete(const std::shared_ptr<Ticket>& ticket, std::function<void()> deliver);
  // Reads a command's body; answers what hands it on (to the main thread) or its refusal.
  std::function<void()> read_ipc(http::Request&& req, http::Reply reply);
  http::Response handle_page(const http::Request& req);
  http::Response handle_events();
  http::Response handle_shell(const std::string& service, const http::Request& req);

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

  ReadingLane small_lane_, bulk_lane_;
  std::mutex order_mutex_;
  // The commands waiting for their turn, oldest first, by ordered lane (Main, Engine, Video).
  std::deque<std::shared_ptr<Ticket>> order_[3];

  WriteGrants grants_;  // the reading lanes
  std::string data_dir_;
};

}  // namespace shell::http
