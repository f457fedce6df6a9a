#include "shell/http/http_shell.hpp"

#include <sys/random.h>

#include <cstdio>
#include <future>

#include "lib/dispatch.hpp"
#include "lib/reply.hpp"
#include "platform/embedded.hpp"
#include "shell/asset_scope.hpp"
#include "shell/http/asset_server.hpp"
#include "shell/request_body.hpp"

// The refusal page and its resume script, embedded from src/stale_address/.
namespace stale_address {
const platform::EmbeddedFile* files();
std::size_t file_count();
}  // namespace stale_address

namespace shell::http {

std::string random_token() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string t;
  for (unsigned char b : raw) t += alphabet[b & 63];  // 64 symbols: no modulo bias
  return t;
}

bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

bool is_post(std::string_view m) { return m == "POST"; }

http::Response text_response(int status, std::string text) {
  http::Response r;
  r.set(status, std::move(text));
  return r;
}

http::Response forbidden() { return text_response(403, "forbidden"); }

}  // namespace

std::uint64_t body_limit_for(std::string_view method, std::string_view path) {
  if (!is_post(method)) return 0;
  if (path.starts_with("/ipc/")) {
    const lib::CommandInfo* info = lib::find_command_info(path.substr(5));
    return info ? info->body_limit : lib::kJsonBodyLimit;
  }
  if (path == "/shell/write_text_file") return 256 * kMiB;
  if (path.starts_with("/shell/") || path.starts_with("/test/")) return kMiB;
  return 0;
}

std::string stale_address_page() {
  return std::string(platform::embedded_text({stale_address::files(), stale_address::file_count()}, "/page.html"));
}

// Loaded by the refusal page: a reload of this tab, whose address no longer shows the token,
// takes it back from the tab's session storage (once: a stale one is forgotten).
static std::string_view resume_script() {
  return platform::embedded_text({stale_address::files(), stale_address::file_count()}, "/resume.js");
}

HttpShell::HttpShell(HttpShellOptions options) : options_(options), server_(std::make_unique<http::Server>()) {}

HttpShell::~HttpShell() {
  if (server_) server_->stop();
  stop_lane(small_lane_);
  stop_lane(bulk_lane_);
}

void HttpShell::on_lane(ReadingLane& lane, std::function<void()> job) {
  {
    std::lock_guard g(lane.mutex);
    if (lane.stop) return;  // dropped: its reply answers 503
    lane.jobs.push_back(std::move(job));
  }
  lane.cv.notify_one();
}

void HttpShell::stop_lane(ReadingLane& lane) {
  {
    std::lock_guard g(lane.mutex);
    lane.stop = true;
    lane.jobs.clear();
  }
  lane.cv.notify_all();
  if (lane.thread.joinable()) lane.thread.join();
}

HttpShell::ReadingLane& HttpShell::lane_for(const http::Request& req) {
  return req.body.size() > kBulkBody ? bulk_lane_ : small_lane_;
}

namespace {

// The ordered lane of a command (an index of order_), or -1: the asynchronous commands and
// those of the free lane run side by side once handed on, so their order is not kept anyway.
int order_index(const std::string& command) {
  const lib::CommandInfo* info = lib::find_command_info(command);
  if (!info) return 0;  // answered "not found" on the main thread, in its turn
  if (info->mode == lib::Mode::Async) return -1;
  switch (info->lane) {
    case lib::Lane::Main: return 0;
    case lib::Lane::Engine: return 1;
    case lib::Lane::Video: return 2;
    case lib::Lane::Free: return -1;
  }
  return 0;
}

}  // namespace

// Called on the network thread, in the order the requests arrive.
std::shared_ptr<HttpShell::Ticket> HttpShell::take_ticket(const std::string& command) {
  const int k = order_index(command);
  if (k < 0) return nullptr;
  auto t = std::make_shared<Ticket>();
  std::lock_guard g(order_mutex_);
  order_[k].push_back(t);
  return t;
}

// Hands on, under the order's lock and in arrival order, every command of the lane whose turn
// has come. An empty `deliver` (a body that could not be read) only gives up its turn.
void HttpShell::complete(const std::shared_ptr<Ticket>& ticket, std::function<void()> deliver) {
  if (!ticket) {
    if (deliver) deliver();
    return;
  }
  std::lock_guard g(order_mutex_);
  ticket->deliver = std::move(deliver);
  ticket->ready = true;
  for (auto& q : order_) {
    while (!q.empty() && q.front()->ready) {
      auto front = std::move(q.front());
      q.pop_front();
      if (front->deliver) front->deliver();  // a post or a reply: neither blocks
    }
  }
}

void HttpShell::start_lane(ReadingLane& lane) {
  lane.thread = std::thread([&lane] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(lane.mutex);
        lane.cv.wait(lk, [&] { return lane.stop || !lane.jobs.empty(); });
        if (lane.stop) return;
        job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception&) {
        // Out of memory in a parse: the reply it held is dropped, and answers 503.
      }
    }
  });
}

void HttpShell::add_service(lib::ShellService) {}

bool HttpShell::manage_state(lib::AppState& state) {
  if (state_) return false;
  state_ = &state;
  return true;
}

void HttpShell::set_setup(std::function<hc::Expected<void>(lib::Shell&)> setup) { setup_ = std::move(setup); }
void HttpShell::set_dispatcher(std::function<bool(lib::Invocation)> d) { dispatcher_ = std::move(d); }

std::string HttpShell::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

hc::Expected<void> HttpShell::build(const lib::ApplicationContext& ctx) {
  ctx_ = &ctx;
  token_ = random_token();
  auto bound = server_->bind(options_.port);
  if (!bound) {
    if (options_.port == 0) return hc::fail("impossible d'ouvrir un port sur 127.0.0.1 : " + bound.error());
    return hc::fail("impossible d'ouvrir le port " + std::to_string(options_.port) + " sur 127.0.0.1 : " + bound.error() +
                    " (une autre instance l'occupe-t-elle ?)");
  }
  port_ = *bound;
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  csp_ = lib::content_security_policy(ctx, self, self);
  data_dir_ = options_.data_dir.empty() ? app_data_dir(ctx.identifier) : options_.data_dir;
  return {};
}

bool HttpShell::host_ok(const http::Request& req) const {
  const std::string host = req.header("Host");
  const std::string p = std::to_string(port_);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool HttpShell::origin_ok(const http::Request& req) const {
  if (!req.has_header("Origin")) return true;  // same-origin requests that carry none
  const std::string o = req.header("Origin");
  const std::string p = std::to_string(port_);
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

bool HttpShell::token_ok(const http::Request& req) const {
  std::string t = req.has_header("X-HC-Token") ? req.header("X-HC-Token") : req.param("token");
  return same_token(t, token_);
}

// Everything about a request that its headers decide, before a byte of its body is read:
// Host, Origin, token, and the route's body limit.
http::Head HttpShell::judge(const http::Request& req) const {
  http::Head h;
  h.body_limit = body_limit_for(req.method, req.path);
  // The page's own requests carry the token (a header or the address's query); their connection
  // is kept over those of other local clients when the connections are all taken.
  h.own = host_ok(req) && origin_ok(req) && token_ok(req);
  const bool api = req.path.starts_with("/ipc/") || req.path.starts_with("/shell/");
  if (api) {
    if (!is_post(req.method)) h.refusal = text_response(404, "not found");
    else if (!host_ok(req) || !origin_ok(req) || !req.has_header("X-HC-Token") || !token_ok(req)) h.refusal = forbidden();
    return h;
  }
  const bool hook = options_.hooks && req.path.starts_with("/test/");
  if (req.path == "/events" || req.path == "/asset" || hook) {
    if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) h.refusal = forbidden();
    return h;
  }
  if (!host_ok(req)) h.refusal = forbidden();
  return h;
}

void HttpShell::route(http::Request&& req, http::Reply reply) {
  const std::string& path = req.path;
  if (path.starts_with("/ipc/")) {
    auto ticket = take_ticket(path.substr(5));
    ReadingLane& lane = lane_for(req);
    return on_lane(lane, [this, ticket, req = std::move(req), reply = std::move(reply)]() mutable {
      std::function<void()> deliver;
      try {
        deliver = read_ipc(std::move(req), std::move(reply));
      } catch (...) {
        complete(ticket, nullptr);  // its turn is given up; the dropped reply answers 503
        throw;
      }
      complete(ticket, std::move(deliver));
    });
  }
  if (path.starts_with("/shell/")) {
    // Quick services, answered on a reading lane even while a long command holds the main thread.
    ReadingLane& lane = lane_for(req);
    return on_lane(lane, [this, req = std::move(req), reply = std::move(reply)] { reply(handle_shell(req.path.substr(7), req)); });
  }
  if (req.method == "GET" && path == "/events") return reply(handle_events());
  if (req.method == "GET" && path == "/asset") {
    const auto roots = options_.asset_roots.empty() ? asset_user_roots() : options_.asset_roots;
    return reply(serve_asset(req, roots));
  }
  if (options_.hooks && path.starts_with("/test/"))
    return on_lane(small_lane_, [this, req = std::move(req), reply = std::move(reply)] { reply(options_.hooks->route(*this, req)); });
  if (req.method != "GET" && req.method != "HEAD") return reply(text_response(404, "not found"));
  reply(handle_page(req));
}

http::Response HttpShell::handle_shell(const std::string& service, const http::Request& req) {
  auto reject = [&](const std::string& text) { return text_response(422, text); };
  // The commands' reader, parsed in place: nesting depth and tree size are bounded before
  // anything is built.
  lib::Payload payload;
  if (auto refusal = shell::read_json_arguments("", req.body, payload)) return text_response(refusal->status, std::move(refusal->text));
  const lib::json& args = payload.args;
  auto text_arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto answer = [&](const lib::json& v) {
    http::Response r;
    r.set(200, lib::to_json_text(v), "application/json");
    return r;
  };
  if (service == "version") return answer(ctx_->version);
  if (service == "info")
    return answer(lib::json{{"window", false}, {"dialogs", options_.hooks != nullptr}, {"version", ctx_->version},
                            {"web_service_origin", ctx_->web_service_origin}, {"system", shell::system_name()},
                            {"shell", "loopback"}});
  if (service == "open_dialog" || service == "save_dialog") {
    // Without a window there is no dialog to show: only the test build's hooks answer.
    if (!options_.hooks) return reject("Dialogue indisponible");
    const bool open = service == "open_dialog";
    lib::json reply = options_.hooks->dialog_answer(open, args);
    if (open) {
      auto m = args.find("multiple");
      const bool multiple = m != args.end() && m->is_boolean() && m->get<bool>();
      if (reply.is_string() && multiple) reply = lib::json::array({reply});
      if (reply.is_array() && !multiple) reply = reply.front();
    } else if (reply.is_string()) {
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
    if (options_.hooks) {
      options_.hooks->url_opened(url);
      return answer(lib::json{{"open_in_page", false}});
    }
    // The page's browser is the user's browser: it opens the address itself.
    return answer(lib::json{{"open_in_page", true}});
  }
  return text_response(404, "service inconnu : " + service);
}

http::Response HttpShell::handle_page(const http::Request& req) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  if (path == "/hc-resume.js") {
    http::Response js;
    js.set_header("X-Content-Type-Options", "nosniff");
    js.set_header("Cache-Control", "no-store");
    js.set(200, std::string(resume_script()), "text/javascript; charset=utf-8");
    return js;
  }
  const platform::EmbeddedFile* f = ctx_->asset(path);
  if (!f) return text_response(404, "not found");
  http::Response res;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  if (path == "/index.html") {
    if (!token_ok(req)) {
      // Still a refusal, but one a person can act on; it carries no token.
      res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'");
      res.set(403, stale_address_page(), "text/html; charset=utf-8");
      return res;
    }
    res.set_header("Content-Security-Policy", csp_);
    // The page's scripts read the token from this meta element (the policy forbids inline script).
    std::string html(reinterpret_cast<const char*>(f->data), f->size);
    const std::string meta = "<meta name=\"hc-bridge-token\" content=\"" + token_ + "\">";
    auto pos = html.find("</head>");
    html.insert(pos == std::string::npos ? 0 : pos, meta);
    res.set(200, std::move(html), f->mime);
    return res;
  }
  res.set_header("Content-Security-Policy", csp_);
  res.set(200, std::string(reinterpret_cast<const char*>(f->data), f->size), f->mime);
  return res;
}

std::function<void()> HttpShell::read_ipc(http::Request&& req, http::Reply reply) {
  lib::Invocation inv;
  inv.command = req.path.substr(5);
  const std::string ctype = req.header("Content-Type");
  if (ctype.rfind("application/octet-stream", 0) == 0) {
    inv.payload.is_bytes = true;
    inv.payload.bytes.assign(req.body.begin(), req.body.end());
    std::string().swap(req.body);
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      inv.headers.emplace_back(std::move(name), v);
    }
  } else {
    // Parsed in place, once; a frame's number list goes straight into singles. The text is not
    // kept beside its value: a large text member takes its buffer over.
    if (auto refusal = shell::take_json_arguments(inv.command, std::move(req.body), inv.payload))
      return [reply, r = text_response(refusal->status, std::move(refusal->text))] { reply(r); };
  }
  // The reply is serialised on the thread that settles it (the main thread or an async task),
  // never on the network thread.
  inv.responder = lib::Responder([reply](lib::Outcome out) {
    http::Response r;
    if (!out.ok) {
      r.set(422, std::move(out.error));
    } else if (out.reply.is_bytes) {
      r.set(200, std::string(out.reply.bytes.begin(), out.reply.bytes.end()), "application/octet-stream");
    } else {
      try {
        r.set(200, lib::to_json_text(out.reply.value), "application/json");
      } catch (const std::bad_alloc&) {
        r.set(503, "mémoire insuffisante pour la réponse");
      }
    }
    reply(std::move(r));
  });
  auto held = std::make_shared<lib::Invocation>(std::move(inv));
  return [this, held] {
    post([this, held] {
      lib::Responder responder = held->responder;
      std::string name = held->command;
      if (!dispatcher_ || !dispatcher_(std::move(*held))) responder.reject(lib::not_found_text(name));
    });
  };
}

http::Response HttpShell::handle_events() {
  http::Response res;
  res.content_type = "text/event-stream";
  res.set_header("Cache-Control", "no-store");
  res.on_stream = [this](std::shared_ptr<http::Stream> s) {
    std::shared_ptr<http::Stream> displaced;
    {
      std::lock_guard g(mutex_);
      if (exiting_) return s->close();
      // Streams whose peer has gone are forgotten; beyond the bound the oldest is closed.
      std::erase_if(streams_, [](const auto& x) { return !x->open(); });
      streams_.push_back(s);
      if (streams_.size() > kMaxEventStreams) {
        displaced = std::move(streams_.front());
        streams_.pop_front();
      }
    }
    if (displaced) displaced->close();
  };
  return res;
}

namespace {

// The next job of a queue; none once `stop` is set (the jobs still queued are then dropped).
std::function<void()> next_job(std::mutex& m, std::condition_variable& cv, std::deque<std::function<void()>>& q,
                               const bool& stop) {
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return stop || !q.empty(); });
  if (stop) return {};
  std::function<void()> job = std::move(q.front());
  q.pop_front();
  return job;
}

}  // namespace

void HttpShell::post(std::function<void()> job) {
  {
    std::lock_guard g(mutex_);
    if (exiting_) return;  // the job (and any responder it holds) is dropped: it rejects
    queue_.push_back(std::move(job));
  }
  cv_.notify_all();
}

int HttpShell::run() {
  start_lane(small_lane_);
  start_lane(bulk_lane_);
  server_->start(http::Handlers{[this](const http::Request& r) { return judge(r); },
                                [this](http::Request&& r, http::Reply reply) { route(std::move(r), std::move(reply)); }});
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
  while (auto job = next_job(mutex_, cv_, queue_, exiting_)) job();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard g(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();
  std::deque<std::shared_ptr<http::Stream>> streams;
  {
    std::lock_guard g(mutex_);
    streams.swap(streams_);
  }
  for (auto& st : streams) st->close();
  server_->stop();
  stop_lane(small_lane_);
  stop_lane(bulk_lane_);
  return exit_code_;
}

void HttpShell::wait_until_serving() {
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [&] { return serving_ || exiting_; });
}

void HttpShell::activate_tray_item(const std::string& id) {
  post([this, id] {
    if (on_tray_) on_tray_(id);
  });
}

hc::Expected<void> HttpShell::create_tray(const lib::TraySpec& spec, std::function<void(const std::string&)> on_menu) {
  tray_ = spec;
  on_tray_ = std::move(on_menu);
  return {};
}

hc::Expected<void> HttpShell::emit(const std::string& event, const lib::json& payload) {
  const std::string chunk = "event: " + event + "\ndata: " + lib::to_json_text(payload) + "\n\n";
  std::lock_guard g(mutex_);
  events_.push_back(Event{event, lib::to_json_text(payload)});
  for (const auto& st : streams_) st->write(chunk);
  return {};
}

bool HttpShell::has_window(const std::string& label) { return label == "main"; }
hc::Expected<void> HttpShell::show_window(const std::string&) { return {}; }
hc::Expected<void> HttpShell::focus_window(const std::string&) { return {}; }

void HttpShell::exit(int code) {
  {
    std::lock_guard g(mutex_);
    exiting_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

}  // namespace shell::http
