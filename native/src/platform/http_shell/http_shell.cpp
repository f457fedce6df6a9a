/*
 * Drives an application shell over HTTP on 127.0.0.1. build() binds the port and installs the
 * routes, run() starts the listener and then becomes the event loop, and exit() ends that loop.
 * Requests arrive on the server's worker threads; commands and tray clicks cross to the loop
 * through post(), and handle_ipc blocks its worker until the outcome comes back. Events go the
 * other way: emit() appends to events_ and the open streams pick them up. mutex_ guards the job
 * queue, the event list, the exit and serving flags and the dialog test data, while the single cv_
 * wakes the loop, the streams and wait_until_serving().
 */
#include "platform/http_shell/http_shell.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <cstdio>
#include <future>

#include "lib/dispatch.hpp"
#include "platform/http_shell/listen_thread.hpp"
#include "lib/reply.hpp"
#include "platform/asset_scope.hpp"
#include "platform/http_shell/asset_server.hpp"

namespace platform {

std::string random_token() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or fail when interrupted, so the loop goes on
  // until all 32 bytes are filled.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string t;
  // The low six bits pick the symbol, so each one is reached by exactly four byte values: 200 & 63
  // is 8, which gives 'I'.
  for (unsigned char b : raw) t += alphabet[b & 63];  // 64 symbols: no modulo bias
  return t;
}

bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR instead of returning at the first one, so the loop takes the
  // same number of steps wherever the mismatch lies. Only a wrong length ends early.
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

HttpShell::HttpShell(HttpShellOptions options) : options_(options), server_(std::make_unique<httplib::Server>()) {}

HttpShell::~HttpShell() {
  // stop() has to come before join(), since the listener thread stays in its accept loop until
  // then. After a normal run() the thread is already joined and the second test skips it.
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

void HttpShell::add_service(lib::ShellService) {}

bool HttpShell::manage_state(lib::AppState& state) {
  // The first state wins: a second call changes nothing and returns false.
  if (state_) return false;
  state_ = &state;
  return true;
}

void HttpShell::set_setup(std::function<hc::Expected<void>(lib::Shell&)> setup) { setup_ = std::move(setup); }
void HttpShell::set_dispatcher(std::function<bool(lib::Invocation)> d) { dispatcher_ = std::move(d); }

std::string HttpShell::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

// Must run before run(), which listens on the socket bound here. The order inside matters too: the
// port has to be known before the policy text can name the shell's own origin. Only a pointer to
// ctx is kept, so the context must outlive the shell.
hc::Expected<void> HttpShell::build(const lib::ApplicationContext& ctx) {
  ctx_ = &ctx;
  token_ = random_token();
  // Enough threads for several slow asynchronous commands and the event streams at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_->set_keep_alive_max_count(1000);
  // Request bodies may reach 2^31 bytes, that is 2 GiB.
  server_->set_payload_max_length(std::size_t(1) << 31);
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return hc::fail("impossible d'ouvrir un port sur 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port))
      return hc::fail("impossible d'ouvrir le port " + std::to_string(options_.port) + " sur 127.0.0.1");
    port_ = options_.port;
  }
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  csp_ = lib::content_security_policy(ctx, self, self);
  data_dir_ = options_.data_dir.empty() ? app_data_dir(ctx.identifier) : options_.data_dir;
  install_routes();
  return {};
}

bool HttpShell::host_ok(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  const std::string p = std::to_string(port_);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool HttpShell::origin_ok(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;  // same-origin requests that carry none
  const std::string o = req.get_header_value("Origin");
  const std::string p = std::to_string(port_);
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

// The header takes precedence: when it is present the query parameter is not looked at, even if
// the header is wrong. With neither, the empty string fails on its length.
bool HttpShell::token_ok(const httplib::Request& req) const {
  std::string t = req.has_header("X-HC-Token") ? req.get_header_value("X-HC-Token")
                                                : (req.has_param("token") ? req.get_param_value("token") : "");
  return same_token(t, token_);
}


static void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain; charset=utf-8");
}

// The server tries the GET patterns in the order they were registered, so the catch-all page route
// must stay last or it would swallow /events, /asset and the test log. The two POST routes insist
// on the token header and do not accept the query parameter alone.
void HttpShell::install_routes() {
  server_->Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !req.has_header("X-HC-Token") || !token_ok(req)) return forbid(res);
    handle_ipc(req, res);
  });
  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) return forbid(res);
    handle_events(req, res);
  });
  server_->Post(R"(/shell/([a-z_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !req.has_header("X-HC-Token") || !token_ok(req)) return forbid(res);
    handle_shell(req.matches[1], req, res);
  });
  // <img> and <video> cannot send headers: the token comes as a query parameter.
  server_->Get("/asset", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) return forbid(res);
    handle_asset(req, res);
  });
  if (options_.test_hooks) install_test_hooks();
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the host is checked at this point; handle_page asks for the token itself before it
    // hands out index.html, the page that contains it.
    if (!host_ok(req)) return forbid(res);
    handle_page(req, res);
  });
}

void HttpShell::install_test_hooks() {
  server_->Post(R"(/test/tray/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) return forbid(res);
    std::string id = req.matches[1];
    // The click is queued so that the tray callback runs on the loop thread like any other job.
    // The id is copied because the request is gone by then, and "ok" is sent without waiting for
    // the callback.
    post([this, id] {
      if (on_tray_) on_tray_(id);
    });
    res.set_content("ok", "text/plain");
  });
  // The body is the next answer of that dialog: a path, a list of paths, or null (cancel).
  server_->Post(R"(/test/dialog/(open|save))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) return forbid(res);
    auto v = lib::json::parse(req.body.empty() ? std::string("null") : req.body, nullptr, false);
    // An empty list is refused because handle_shell takes the front element when the page asked
    // for a single path. Invalid JSON comes back as a discarded value here, not as an exception.
    bool ok = !v.is_discarded() && (v.is_null() || v.is_string() || (v.is_array() && !v.empty()));
    if (ok && v.is_array())
      for (const auto& e : v) ok = ok && e.is_string();
    if (!ok || (req.matches[1] == "save" && v.is_array())) {
      res.status = 400;
      res.set_content("réponse de dialogue attendue : un chemin, une liste de chemins ou null", "text/plain; charset=utf-8");
      return;
    }
    {
      std::lock_guard g(mutex_);
      (req.matches[1] == "open" ? open_answers_ : save_answers_).push_back(std::move(v));
    }
    res.set_content("ok", "text/plain");
  });
  // What the page asked of the dialogs and the URL opener, in order.
  server_->Get("/test/shell-log", [this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) return forbid(res);
    std::lock_guard g(mutex_);
    res.set_content(lib::to_json_text(shell_log_), "application/json");
  });
}

void HttpShell::handle_shell(const std::string& service, const httplib::Request& req, httplib::Response& res) {
  auto reject = [&](const std::string& text) {
    res.status = 422;
    res.set_content(text, "text/plain; charset=utf-8");
  };
  // An empty body counts as an empty argument object, so services without arguments can be called
  // with no body.
  auto args = lib::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    res.status = 400;
    res.set_content("corps JSON invalide : un objet d'arguments est attendu", "text/plain; charset=utf-8");
    return;
  }
  auto text_arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto answer = [&](const lib::json& v) { res.set_content(lib::to_json_text(v), "application/json"); };
  if (service == "version") return answer(ctx_->version);
  if (service == "info")
    return answer(lib::json{{"window", false}, {"dialogs", options_.test_hooks}, {"version", ctx_->version}});
  if (service == "open_dialog" || service == "save_dialog") {
    // Without a window there is no dialog to show: only the test queue answers.
    if (!options_.test_hooks) return reject("Dialogue indisponible");
    const bool open = service == "open_dialog";
    // With no queued answer the reply stays null, which the page sees as a cancelled dialog.
    lib::json reply = nullptr;
    {
      std::lock_guard g(mutex_);
      auto& q = open ? open_answers_ : save_answers_;
      if (!q.empty()) {
        reply = std::move(q.front());
        q.pop_front();
      }
      shell_log_["dialogs"].push_back(lib::json{{"kind", open ? "open" : "save"}, {"options", args}});
    }
    if (open) {
      auto m = args.find("multiple");
      const bool multiple = m != args.end() && m->is_boolean() && m->get<bool>();
      // Fits the queued answer to what the page asked for: with multiple, "/a" becomes ["/a"];
      // without it, ["/a", "/b"] becomes "/a". Null passes through unchanged.
      if (reply.is_string() && multiple) reply = lib::json::array({reply});
      if (reply.is_array() && !multiple) reply = reply.front();
    } else if (reply.is_string()) {
      // The chosen save path is recorded in grants_, which write_text_file receives later together
      // with the data folder. A cancelled save dialog clears the earlier grants.
      grants_.grant(reply.get<std::string>());
    } else {
      grants_.clear();
    }
    return answer(reply);
  }
  if (service == "write_text_file") {
    auto p = args.find("path");
    auto c = args.find("contents");
    if (p == args.end() || !p->is_string() || c == args.end() || !c->is_string())
      return reject("écriture : arguments path et contents (textes) attendus");
    (void)ensure_private_dir(data_dir_);  // made when first needed: a headless run leaves no folder behind
    auto w = write_text_file(p->get<std::string>(), c->get_ref<const std::string&>(), grants_, data_dir_);
    if (!w) return reject(w.error());
    return answer(nullptr);
  }
  if (service == "open_url") {
    const std::string url = text_arg("url");
    if (!url_opener_allows(url)) return reject("adresse refusée : seules les adresses http: et https: s'ouvrent");
    // Under test the address is only logged and the page is told not to open it, so no real
    // browser tab appears.
    if (options_.test_hooks) {
      std::lock_guard g(mutex_);
      shell_log_["opened_urls"].push_back(url);
      return answer(lib::json{{"open_in_page", false}});
    }
    // The page's browser is the user's browser: it opens the address itself.
    return answer(lib::json{{"open_in_page", true}});
  }
  res.status = 404;
  res.set_content("service inconnu : " + service, "text/plain; charset=utf-8");
}

void HttpShell::handle_asset(const httplib::Request& req, httplib::Response& res) {
  serve_asset(req, res, options_.asset_roots.empty() ? asset_user_roots() : options_.asset_roots);
}

void HttpShell::handle_page(const httplib::Request& req, httplib::Response& res) {
  // The root path stands for index.html, so both spellings go through the token check and the meta
  // insertion below.
  std::string path = req.path == "/" ? "/index.html" : req.path;
  const platform::EmbeddedFile* f = ctx_->asset(path);
  if (!f) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Content-Security-Policy", csp_);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  if (path == "/index.html") {
    if (!token_ok(req)) return forbid(res);
    // The page's scripts read the token from this meta element (the policy forbids inline script).
    std::string html(reinterpret_cast<const char*>(f->data), f->size);
    const std::string meta = "<meta name=\"hc-bridge-token\" content=\"" + token_ + "\">";
    // The element goes just before the closing head tag, or at the very start when the page has
    // none.
    auto pos = html.find("</head>");
    html.insert(pos == std::string::npos ? 0 : pos, meta);
    res.set_content(html, f->mime);
    return;
  }
  res.set_content(reinterpret_cast<const char*>(f->data), f->size, f->mime);
}

// Turns one request into an Invocation, posts it to the loop and waits for the outcome. A byte
// body travels as the raw payload with the request headers beside it; any other content type is
// parsed as a JSON object of arguments.
void HttpShell::handle_ipc(const httplib::Request& req, httplib::Response& res) {
  lib::Invocation inv;
  inv.command = req.matches[1];
  const std::string ctype = req.get_header_value("Content-Type");
  // A prefix test, so a content type followed by parameters still counts as bytes.
  if (ctype.rfind("application/octet-stream", 0) == 0) {
    inv.payload.is_bytes = true;
    inv.payload.bytes.assign(req.body.begin(), req.body.end());
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      // HTTP header names are case-insensitive, so they are lowered to give commands one spelling
      // to look up. The unsigned char cast matters because tolower is undefined for negative
      // values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      inv.headers.emplace_back(std::move(name), v);
    }
  } else {
    auto parsed = lib::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      res.status = 400;
      res.set_content("corps JSON invalide : un objet d'arguments est attendu", "text/plain; charset=utf-8");
      return;
    }
    inv.payload.args = std::move(parsed);
  }
  // The promise is shared because the responder's callback has to be copyable, which a bare
  // promise is not, and because the answer may come after the posted job has returned.
  auto promise = std::make_shared<std::promise<lib::Outcome>>();
  auto future = promise->get_future();
  inv.responder = lib::Responder([promise](lib::Outcome o) { promise->set_value(std::move(o)); });
  post([this, inv = std::move(inv)]() mutable {
    // The responder and the name are copied first, since the dispatcher consumes inv; they are
    // still needed to reject a command that nobody handles.
    lib::Responder responder = inv.responder;
    std::string name = inv.command;
    if (!dispatcher_ || !dispatcher_(std::move(inv))) responder.reject(lib::not_found_text(name));
  });
  // Holds this worker thread until the command answers, however long it takes; the loop thread
  // stays free once the job itself returns.
  lib::Outcome out = future.get();
  if (!out.ok) {
    res.status = 422;
    res.set_content(out.error, "text/plain; charset=utf-8");
  } else if (out.reply.is_bytes) {
    res.set_content(std::string(out.reply.bytes.begin(), out.reply.bytes.end()), "application/octet-stream");
  } else {
    res.set_content(lib::to_json_text(out.reply.value), "application/json");
  }
}

void HttpShell::handle_events(const httplib::Request&, httplib::Response& res) {
  std::size_t start;
  {
    std::lock_guard g(mutex_);
    // A new stream starts at the current end of the list, so it receives only events emitted after
    // it connected.
    start = events_.size();
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider("text/event-stream", [this, next = start](std::size_t, httplib::DataSink& sink) mutable {
    std::unique_lock lk(mutex_);
    // After 15 seconds without an event a comment line is sent, which event stream clients ignore.
    // The 14 is the exact byte length of that text.
    if (!cv_.wait_for(lk, std::chrono::seconds(15), [&] { return exiting_ || events_.size() > next; })) {
      lk.unlock();
      return sink.write(": keep-alive\n\n", 14);
    }
    // Returning false ends the stream, so an open page does not keep its worker busy once the
    // shell is exiting.
    if (exiting_) return false;
    std::string chunk;
    for (; next < events_.size(); ++next) chunk += "event: " + events_[next].name + "\ndata: " + events_[next].data + "\n\n";
    // The lock is released before writing, because a slow client would otherwise hold up emit(),
    // post() and the loop.
    lk.unlock();
    return sink.write(chunk.data(), chunk.size());
  });
}

void HttpShell::post(std::function<void()> job) {
  {
    std::lock_guard g(mutex_);
    if (exiting_) return;  // the job (and any responder it holds) is dropped: it rejects
    queue_.push_back(std::move(job));
  }
  // notify_all is needed because the loop, the event streams and wait_until_serving() share cv_;
  // waking a single waiter could pick one that has no use for the job.
  cv_.notify_all();
}

// Returns the code given to exit(), or 101 when setup fails. In that case serving_ is never set
// and the listener thread is left for the destructor to join.
int HttpShell::run() {
  listener_ = start_listening(*server_);
  // The window of this shell is the browser: setup runs once serving has begun.
  if (setup_) {
    auto s = setup_(*this);
    if (!s) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().c_str());
      server_->stop();
      return 101;
    }
  }
  if (options_.print_address) {
    std::printf("Halvorn Corvada: %s\n", address().c_str());
    std::fflush(stdout);
  }
  {
    std::lock_guard g(mutex_);
    serving_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mutex_);
      cv_.wait(lk, [&] { return exiting_ || !queue_.empty(); });
      // Exit is tested before the queue, so jobs still waiting at that moment are not run.
      if (exiting_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a job may itself call post(), emit() or exit().
    job();
  }
  // Waiting jobs are destroyed before the server stops: each may hold the responder of a worker
  // blocked in handle_ipc, and that worker must be let go first. They are swapped out so that
  // their destructors run without mutex_ held.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard g(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();
  server_->stop();
  if (listener_.joinable()) listener_.join();
  return exit_code_;
}

void HttpShell::wait_until_serving() {
  std::unique_lock lk(mutex_);
  // Also wakes on exit, so a caller is not left waiting when the shell ends before it has served.
  cv_.wait(lk, [&] { return serving_ || exiting_; });
}

hc::Expected<void> HttpShell::create_tray(const lib::TraySpec& spec, std::function<void(const std::string&)> on_menu) {
  tray_ = spec;
  on_tray_ = std::move(on_menu);
  return {};
}

hc::Expected<void> HttpShell::emit(const std::string& event, const lib::json& payload) {
  {
    std::lock_guard g(mutex_);
    // Entries are only ever appended, which keeps each stream's index into the list valid.
    events_.push_back(Event{event, lib::to_json_text(payload)});
  }
  cv_.notify_all();
  return {};
}

bool HttpShell::has_window(const std::string& label) { return label == "main"; }
hc::Expected<void> HttpShell::show_window(const std::string&) { return {}; }
hc::Expected<void> HttpShell::focus_window(const std::string&) { return {}; }

// Only raises the flag and wakes the waiters, so a job on the loop can call it; run() does the
// actual shutdown after the current job returns.
void HttpShell::exit(int code) {
  {
    std::lock_guard g(mutex_);
    exiting_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

}  // namespace platform
