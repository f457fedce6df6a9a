// The loopback HTTP server: one Asio network thread, a state machine per connection (headers,
// body, handling, writing, or event stream), one deadline timer per connection.
#include "shell/http/http_server.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace shell::http {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileChunk = 256 * 1024;
constexpr std::size_t kBodyChunk = 256 * 1024;  // read into the body at a time
// A writer whose client has taken nothing for this long may be displaced like an idle reader,
// and so may a connection whose body has not come on for as long.
constexpr std::chrono::milliseconds kStalledWriter{500};
constexpr std::chrono::milliseconds kStalledBody{500};
constexpr std::chrono::seconds kStreamComment{15};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return true;
  return false;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

namespace {

std::optional<std::string> find_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace

bool Request::has_param(std::string_view name) const { return find_param(query, name).has_value(); }
std::string Request::param(std::string_view name) const { return find_param(query, name).value_or(""); }

struct Conn;

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  Handlers handlers;
  int port = 0;
  std::set<Conn*> conns;  // network thread only (and stop(), once the thread has ended)
  std::uint64_t body_bytes = 0;  // room taken by the bodies being read (network thread)
  std::atomic<std::size_t> count{0};
  bool stopping = false;
  std::weak_ptr<Impl> owner;

  void accept();
};

namespace {

class StreamImpl;

}  // namespace

struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { Head, Body, Handling, Writing, Streaming, Draining, Closed };

  Conn(Server::Impl* s, std::weak_ptr<Server::Impl> keep, tcp::socket sock)
      : srv(s), keep_impl(std::move(keep)), socket(std::move(sock)), timer(s->io) {}

  Server::Impl* srv;
  std::weak_ptr<Server::Impl> keep_impl;
  tcp::socket socket;
  asio::steady_timer timer;
  unsigned timer_gen = 0;
  State state = State::Head;
  // Since when the connection has waited on its client: for a whole request (Head), for the
  // next bytes of its body (Body), for its reply to be taken (Writing), or for its refused body
  // to end (Draining).
  Clock::time_point idle_since = Clock::now();
  std::string buf;  // received, not yet consumed
  std::array<char, 16 * 1024> rd{};
  Request req;
  std::uint64_t body_len = 0;
  std::uint64_t body_held = 0;  // this body's share of srv->body_bytes: the room it has taken
  std::uint64_t body_got = 0;   // this body's bytes received so far
  Clock::time_point body_start{};
  // Whence the floor rate counts: the body's start, moved on when its client is found ahead of
  // this server (a read that fills all it asked for: the bytes were waiting).
  Clock::time_point floor_from{};
  bool keep_alive = true;
  bool head_only = false;  // a HEAD request: the reply's headers without its body
  bool own = false;        // has carried the own client's credentials (kept for the connection's life)
  // Writing.
  std::deque<std::string> outq;
  std::size_t out_sent = 0;  // bytes of outq.front() already written
  bool writing = false;
  std::shared_ptr<platform::UniqueFd> file;
  std::uint64_t file_pos = 0, file_left = 0;
  bool close_after = false;
  std::shared_ptr<StreamImpl> stream;

  void begin();
  void arm(std::chrono::steady_clock::duration d);
  void read_more();
  void on_data();
  void parse_head();
  void read_body();
  bool reserve_body(std::size_t more);
  void arm_body_floor();
  bool below_body_floor(Clock::time_point now) const;
  void release_body();
  void dispatch();
  void answer(Response r);
  void queue(std::string s);
  void pump();
  void response_done();
  void refuse(int status, std::string text);
  void close();
};

namespace {

class StreamImpl : public Stream {
 public:
  StreamImpl(std::weak_ptr<Conn> c, asio::any_io_executor ex) : conn_(std::move(c)), ex_(std::move(ex)) {}
  void write(std::string chunk) override {
    if (!open_ || chunk.empty()) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    std::string framed = size + chunk + "\r\n";
    asio::post(ex_, [w = conn_, framed = std::move(framed)]() mutable {
      if (auto c = w.lock(); c && c->state == Conn::State::Streaming) c->queue(std::move(framed));
    });
  }
  void close() override {
    open_ = false;
    asio::post(ex_, [w = conn_] {
      if (auto c = w.lock()) c->close();
    });
  }
  bool open() const override { return open_; }
  void mark_closed() { open_ = false; }

 private:
  std::weak_ptr<Conn> conn_;
  asio::any_io_executor ex_;
  std::atomic<bool> open_{true};
};

}  // namespace

void Conn::arm(std::chrono::steady_clock::duration d) {
  const unsigned gen = ++timer_gen;
  timer.expires_after(d);
  timer.async_wait([w = weak_from_this(), gen](const std::error_code& ec) {
    auto c = w.lock();
    if (!c || ec || c->timer_gen != gen) return;
    if (c->state == State::Streaming) {
      // An idle stream carries a comment now and then; a peer that has gone fails the write.
      c->queue(std::string("e\r\n: keep-alive\n\n\r\n"));
      c->arm(kStreamComment);
      return;
    }
    // A body behind the floor rate whose next bytes already wait in the socket has a client
    // that keeps sending: the lag is this server's own (a busy machine left the network thread
    // no time), not the client's. Those bytes are read, and the body is judged again then.
    std::error_code aec;
    if (c->state == State::Body && c->socket.available(aec) > 0 && !aec) return c->arm(kStalledBody);
    c->close();  // headers too slow, body below the floor rate, a write not taken, or idle
  });
}

void Conn::begin() {
  state = State::Head;
  idle_since = Clock::now();
  req = Request{};
  body_len = 0;
  arm(kHeaderDeadline);
  if (!buf.empty()) on_data();
  else read_more();
}

void Conn::read_more() {
  socket.async_read_some(asio::buffer(rd), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
    if (self->state == State::Closed) return;
    if (ec) return self->close();
    // A stream's client has nothing to say; a refused body is read only to be dropped.
    if (self->state == State::Streaming || self->state == State::Draining) return self->read_more();
    self->buf.append(self->rd.data(), n);
    self->on_data();
  });
}

void Conn::on_data() {
  if (state == State::Head) parse_head();
}

void Conn::refuse(int status, std::string text) {
  Response r;
  r.set(status, std::move(text));
  close_after = true;
  answer(std::move(r));
}

void Conn::parse_head() {
  const auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) return refuse(431, "en-têtes trop longs");
    return read_more();
  }
  if (end > kMaxHeaderBytes) return refuse(431, "en-têtes trop longs");
  std::string_view head(buf.data(), end);
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return refuse(400, "requête invalide");
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(400, "requête invalide");
  // Read now: `version` views `buf`, which the erase below shifts (a body that came in the same
  // packet as the headers would then stand where the version was).
  const bool http11 = version == "HTTP/1.1";
  if (req.target.empty() || req.target[0] != '/') return refuse(400, "requête invalide");
  const auto q = req.target.find('?');
  req.path = url_decode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    if (h.empty()) continue;
    if (h.front() == ' ' || h.front() == '\t') return refuse(400, "en-tête replié refusé");
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(400, "en-tête invalide");
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  buf.erase(0, end + 4);
  head_only = req.method == "HEAD";
  keep_alive = http11;
  const std::string connection = req.header("Connection");
  if (iequal(connection, "close")) keep_alive = false;
  if (iequal(connection, "keep-alive")) keep_alive = true;
  if (req.has_header("Transfer-Encoding")) return refuse(411, "longueur du corps requise (Content-Length)");
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : req.headers) {
    if (!iequal(k, "Content-Length")) continue;
    std::uint64_t n = 0;
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
      return refuse(400, "Content-Length invalide");
    for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (length && *length != n) return refuse(400, "Content-Length invalide");
    length = n;
  }
  body_len = length.value_or(0);

  Head verdict = srv->handlers.on_head ? srv->handlers.on_head(req) : Head{};
  own = own || verdict.own;
  if (verdict.refusal) {
    // The body, if any, is never read: the connection cannot be reused after the answer.
    if (body_len > 0) close_after = true;
    return answer(std::move(*verdict.refusal));
  }
  if (body_len > verdict.body_limit)
    return refuse(413, "corps de requête trop grand : " + std::to_string(body_len) + " octets, au plus " +
                           std::to_string(verdict.body_limit) + " pour cette adresse");
  // Bodies grow as their bytes arrive, and the room they have taken is bounded together: a
  // declared length alone takes nothing, so idle clients that declare large bodies hold
  // neither memory nor the room that other clients' commands need.
  if (body_len > kBodyChunk) {
    // A length this process could never hold is told now rather than once the client has sent it.
    void* probe = std::malloc(static_cast<std::size_t>(body_len));
    if (!probe) return refuse(503, "mémoire insuffisante pour lire la requête");
    std::free(probe);
  }
  body_held = 0;
  body_got = 0;
  state = State::Body;
  idle_since = Clock::now();
  body_start = idle_since;
  floor_from = body_start;
  // A client that waits for leave to send its body (curl does, beyond 1 MB) gets it now.
  if (body_len > buf.size() && iequal(req.header("Expect"), "100-continue")) queue("HTTP/1.1 100 Continue\r\n\r\n");
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body_len));
  if (!reserve_body(have)) return;
  req.body.append(buf.data(), have);
  buf.erase(0, have);
  body_got = have;
  if (have == body_len) return dispatch();
  arm_body_floor();
  read_body();
}

// The body keeps the floor rate as it comes, after the grace period: the connection closes at
// the instant its bytes so far fall behind kBodyFloorRate (a body dripping a byte at a time is
// gone after the grace, whatever length it declared). A client found ahead of the server (its
// bytes waiting unread: a busy machine left the network thread no time) is not behind: the
// floor then counts afresh from that moment, after kStalledBody.
void Conn::arm_body_floor() {
  const auto due = floor_from + kHeaderDeadline + std::chrono::milliseconds(body_got * 1000 / kBodyFloorRate);
  arm(due - Clock::now());
}

// Behind the floor rate after a short grace (kStalledBody): such a body may be displaced when
// the connections are all taken, as a stalled one may.
bool Conn::below_body_floor(Clock::time_point now) const {
  if (state != State::Body || now - body_start <= kStalledBody) return false;
  const double seconds = std::chrono::duration<double>(now - body_start - kStalledBody).count();
  return double(body_got) < seconds * double(kBodyFloorRate);
}

// Room for `more` bytes of body: the capacity doubles up to the declared length, never past it,
// and a large body that has come a sixteenth of its way takes its whole length at once (the last
// doublings would copy most of it, the process then holding it nearly twice; room reserved and
// not yet written costs no memory). The room every body being read has taken is bounded
// together, and large bodies leave kSmallBodyRoom of it to the small ones (a command's
// arguments), which always find some.
bool Conn::reserve_body(std::size_t more) {
  const std::size_t need = req.body.size() + more;
  if (need <= req.body.capacity()) return true;
  std::size_t want = std::max({need, req.body.capacity() * 2, kBodyChunk});
  if (body_len > kSmallBody && need >= body_len / 16) want = static_cast<std::size_t>(body_len);
  const std::uint64_t cap = std::min<std::uint64_t>(body_len, want);
  const std::uint64_t grow = cap > body_held ? cap - body_held : 0;
  const std::uint64_t budget = body_len > kSmallBody ? kMaxBodyBytesInFlight - kSmallBodyRoom : kMaxBodyBytesInFlight;
  if (srv->body_bytes + grow > budget) {
    std::string().swap(req.body);
    refuse(503, "trop de requêtes en cours de lecture : réessayer dans un instant");
    return false;
  }
  try {
    req.body.reserve(static_cast<std::size_t>(cap));
  } catch (const std::bad_alloc&) {
    std::string().swap(req.body);
    refuse(503, "mémoire insuffisante pour lire la requête");
    return false;
  }
  body_held += grow;
  srv->body_bytes += grow;
  return true;
}

void Conn::read_body() {
  const std::size_t old = req.body.size();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_len - old, kBodyChunk));
  if (!reserve_body(n)) return;
  req.body.resize(old + n);  // within the capacity: no copy
  socket.async_read_some(asio::buffer(req.body.data() + old, n), [self = shared_from_this(), old](const std::error_code& ec, std::size_t got) {
    if (self->state == State::Closed) return;
    if (ec) return self->close();
    self->req.body.resize(old + got);
    self->body_got = old + got;
    self->idle_since = Clock::now();
    if (got == kBodyChunk) {
      // Counted afresh from this read with the short grace of a stalled body, not the whole
      // first grace: a client sending bursts of whole chunks below the floor is cut all the same.
      const auto on_floor = self->idle_since + kStalledBody - kHeaderDeadline -
                            std::chrono::milliseconds(self->body_got * 1000 / kBodyFloorRate);
      self->floor_from = std::max(self->floor_from, std::chrono::time_point_cast<Clock::duration>(on_floor));
    }
    if (self->req.body.size() == self->body_len) return self->dispatch();
    self->arm_body_floor();
    self->read_body();
  });
}

void Conn::release_body() {
  srv->body_bytes -= body_held;
  body_held = 0;
}

namespace {

// The connection waiting for its reply. Dropped without an answer (a command whose reply was
// lost at exit), it answers 503 so that the connection is closed on the network thread.
struct Pending {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Server::Impl> impl;
  std::atomic<bool> answered{false};
  ~Pending() {
    if (answered || !impl) return;
    asio::post(impl->io, [c = conn] {
      if (c->state != Conn::State::Handling) return;
      Response r;
      r.set(503, "requête abandonnée");
      c->close_after = true;
      c->answer(std::move(r));
    });
  }
};

}  // namespace

void Conn::dispatch() {
  release_body();
  state = State::Handling;
  ++timer_gen;
  timer.cancel();
  auto pending = std::make_shared<Pending>();
  pending->conn = shared_from_this();
  pending->impl = keep_impl.lock();
  // A reply given on the network thread (a page file, a refusal) is answered at once: posted, it
  // would leave the connection in Handling, kept past the cap like a command at work, until the
  // post runs, and a burst of such requests read with a newcomer would leave only the own
  // client's idle connection to give way.
  Reply reply = [pending](Response r) {
    if (pending->answered.exchange(true) || !pending->impl) return;
    asio::dispatch(pending->impl->io, [c = pending->conn, r = std::move(r)]() mutable {
      if (c->state == State::Handling) c->answer(std::move(r));
    });
  };
  try {
    srv->handlers.on_request(std::move(req), std::move(reply));
  } catch (const std::bad_alloc&) {
    Response r;
    r.set(503, "mémoire insuffisante pour traiter la requête");
    if (state == State::Handling) answer(std::move(r));
  }
}

void Conn::answer(Response r) {
  if (state == State::Closed) return;
  release_body();
  const bool is_stream = static_cast<bool>(r.on_stream);
  if (close_after) keep_alive = false;
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
  if (is_stream) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.status != 204) {
    head += "Content-Length: " + std::to_string(r.file ? r.file_length : r.body.size()) + "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  ++timer_gen;
  timer.cancel();
  if (is_stream) {
    state = State::Streaming;
    stream = std::make_shared<StreamImpl>(weak_from_this(), srv->io.get_executor());
    // Handed over before the headers leave: the client sees the stream only once it is held.
    // Its writes are posted, so they follow the headers.
    r.on_stream(stream);
    queue(std::move(head));
    arm(kStreamComment);
    read_more();  // the peer closing shows here at once
    return;
  }
  state = State::Writing;
  idle_since = Clock::now();
  file = head_only ? nullptr : std::move(r.file);
  file_pos = r.file_offset;
  file_left = file ? r.file_length : 0;
  queue(std::move(head));
  if (!r.body.empty() && !file && !head_only) queue(std::move(r.body));
}

void Conn::queue(std::string s) {
  outq.push_back(std::move(s));
  if (!writing) pump();
}

void Conn::pump() {
  if (state == State::Closed) return;
  if (outq.empty() && file_left > 0) {
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(file_left, kFileChunk)), '\0');
    const long long got = platform::pread_full(file->get(), chunk.data(), chunk.size(), file_pos);
    if (got <= 0) return close();  // the file shrank or failed: the length sent cannot be kept
    chunk.resize(static_cast<std::size_t>(got));
    file_pos += static_cast<std::uint64_t>(got);
    file_left -= static_cast<std::uint64_t>(got);
    outq.push_back(std::move(chunk));
  }
  if (outq.empty()) {
    writing = false;
    if (state == State::Writing) response_done();
    return;
  }
  if (state == State::Writing && !writing) arm(kWriteDeadline);
  writing = true;
  const std::string& front = outq.front();
  socket.async_write_some(asio::buffer(front.data() + out_sent, front.size() - out_sent),
                          [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
    if (self->state == State::Closed) return;
    if (ec) return self->close();
    // The deadline counts from the last byte the client took, not from the start of a chunk.
    if (n > 0 && self->state == State::Writing) {
      self->idle_since = Clock::now();
      self->arm(kWriteDeadline);
    }
    self->out_sent += n;
    if (self->out_sent == self->outq.front().size()) {
      self->out_sent = 0;
      self->outq.pop_front();
    }
    self->pump();
  });
}

void Conn::response_done() {
  file.reset();
  if (keep_alive) return begin();
  if (!close_after) return close();
  // A refusal sent while the client may still be sending its body: closing now would reset the
  // connection and could destroy the answer before the client reads it. Stop sending, drop
  // what comes for a moment, then close.
  state = State::Draining;
  idle_since = Clock::now();
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  arm(std::chrono::seconds(2));
  read_more();
}

void Conn::close() {
  if (state == State::Closed) return;
  release_body();
  state = State::Closed;
  if (stream) stream->mark_closed();
  ++timer_gen;
  std::error_code ec;
  timer.cancel();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  if (srv->conns.erase(this)) --srv->count;
  req = Request{};
  outq.clear();
  out_sent = 0;
  file.reset();
}

void Server::Impl::accept() {
  acceptor.async_accept([this](const std::error_code& ec, tcp::socket sock) {
    if (stopping) return;
    if (!ec) {
      if (conns.size() >= kMaxConnections) {
        // Make room: first a refused connection still draining its body, else the one that has
        // waited longest on its client, without a whole request (a trickling client or an idle
        // keep-alive one), with a body that has not come on for kStalledBody or that falls behind
        // the floor rate (below_body_floor: a drip of a byte now and then), or without taking
        // any of its reply for kStalledWriter. Requests being handled and event streams are
        // kept, and so are the own client's bodies and writers that keep up. With no such
        // connection the newcomer is refused.
        // Every other client of this loopback port comes before the own client (Head::own): the
        // idle connections of the others first, then their readers and bodies that keep up (a
        // reader taking its reply a little at a time holds its place only while no newcomer
        // needs it), and only then the own client's idle ones, so that clients without the
        // credentials never push out the page's connections, idle between two of its calls.
        const auto now = Clock::now();
        Conn* draining = nullptr;
        Conn* oldest[3] = {nullptr, nullptr, nullptr};  // idle stranger, busy stranger, idle own
        for (Conn* c : conns) {
          if (c->state == Conn::State::Draining) {
            if (!draining || c->idle_since < draining->idle_since) draining = c;
            continue;
          }
          const bool idle = c->state == Conn::State::Head ||
                            (c->state == Conn::State::Body && (now - c->idle_since >= kStalledBody || c->below_body_floor(now))) ||
                            (c->state == Conn::State::Writing && c->writing && now - c->idle_since >= kStalledWriter);
          const bool busy = c->state == Conn::State::Body || c->state == Conn::State::Writing;
          const int tier = c->own ? (idle ? 2 : -1) : idle ? 0 : busy ? 1 : -1;
          if (tier < 0) continue;
          Conn*& o = oldest[tier];
          if (!o || c->idle_since < o->idle_since) o = c;
        }
        Conn* victim = draining;
        for (Conn* o : oldest) victim = victim ? victim : o;
        if (victim) victim->close();
      }
      if (conns.size() < kMaxConnections) {
        std::error_code nec;
        sock.set_option(tcp::no_delay(true), nec);
        auto c = std::make_shared<Conn>(this, owner, std::move(sock));
        conns.insert(c.get());
        ++count;
        c->begin();
      } else {
        std::error_code cec;
        sock.close(cec);
      }
    }
    accept();
  });
}

Server::Server() : impl_(std::make_shared<Impl>()) { impl_->owner = impl_; }

Server::~Server() { stop(); }

hc::Expected<int> Server::bind(int port) {
  std::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  // SO_REUSEADDR only: a restart may reuse a port in TIME_WAIT, but on Linux it never lets two
  // listeners share one (that would take SO_REUSEPORT, which is never set).
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code cec;
    a.close(cec);
    return hc::fail(ec.message());
  }
  impl_->port = a.local_endpoint(ec).port();
  return impl_->port;
}

void Server::start(Handlers handlers) {
  if (impl_->thread.joinable() || !impl_->acceptor.is_open()) return;
  impl_->handlers = std::move(handlers);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    auto guard = asio::make_work_guard(impl->io);
    impl->io.run();
  });
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
  // The network thread has ended: what it owned is closed here.
  impl_->stopping = true;
  std::error_code ec;
  impl_->acceptor.close(ec);
  const auto open = impl_->conns;
  for (Conn* c : open) c->close();
}

int Server::port() const { return impl_->port; }

std::size_t Server::connection_count() const { return impl_->count.load(); }

}  // namespace shell::http
