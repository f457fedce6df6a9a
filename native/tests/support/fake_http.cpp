/*
 * Serves scripted HTTP answers over plain sockets, with one accepting thread and one thread per
 * connection. A connection thread reads a request out of a byte buffer, records it, looks up its
 * route and sends the answer, then goes on with the same buffer until either side ends the
 * connection. One mutex guards the routes, the records, the open descriptors and the stop flag,
 * and it is not held while bytes are sent or awaited. Stopping shuts the sockets down, wakes the
 * waits, then joins the threads. The helpers at the end find a port that refuses connections and
 * split multipart bodies.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cctype>
#include <cstring>

namespace test_support {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a byte above 127
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::size_t kMaxHead = 1u << 20;
constexpr std::size_t kMaxRequestBody = 64u << 20;

// Reads what is there into `buf`, waiting at most 10 s; false on end, error or silence.
bool read_more(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char tmp[16384];
  const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, std::size_t(n));
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
    // has gone into an error return; without it SIGPIPE would kill the test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Frames data as one chunk, its length in hex: 16 bytes start with "10\r\n". Empty data would give
// "0\r\n\r\n", which ends the body, so callers pass only non-empty pieces.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// Reads a chunked body from `buf` (more from `fd` as needed) into `body`.
bool read_chunked(int fd, std::string& buf, std::string& body) {
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos)
      if (buf.size() > 64 || !read_more(fd, buf)) return false;
    // Parsing stops at the first character that is not a hex digit, so an extension is ignored:
    // "1a;x" gives 26.
    const std::size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
    buf.erase(0, eol + 2);
    if (size == 0) {
      while ((eol = buf.find("\r\n")) != 0) {  // trailers, then the empty line
        if (eol == std::string::npos) {
          if (!read_more(fd, buf)) return false;
          continue;
        }
        buf.erase(0, eol + 2);
      }
      buf.erase(0, 2);
      return true;
    }
    if (body.size() + size > kMaxRequestBody) return false;
    // The two extra bytes are the line end that follows the data; they are dropped with it, and
    // what remains in `buf` starts the next size line.
    while (buf.size() < size + 2)
      if (!read_more(fd, buf)) return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return true;
  return false;
}

FakeHttpService::FakeHttpService() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one and getsockname reads it back; services
  // running side by side do not collide.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  // Started last, since the thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpService::~FakeHttpService() { stop(); }

// May be called before the destructor, which then returns early. The order matters: set the flag,
// wake the threads, join the acceptor, join the workers, and only then close the descriptors they
// poll.
void FakeHttpService::stop() {
  {
    std::lock_guard g(m_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Shut down but not closed: a blocked recv or send returns, and the worker still owns the
    // descriptor and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  if (acceptor_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
  }
  // With the acceptor joined, no worker can be added any more. They are joined outside the lock
  // because each one takes it to finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard g(m_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]})
    if (*fd >= 0) ::close(*fd), *fd = -1;
}

void FakeHttpService::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard g(m_);
    // A connection accepted while stop() runs would miss its round of shutdowns, and its worker
    // could hold up the join; the flag is therefore checked under the same lock that registers the
    // descriptor.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    const int number = ++accepted_;
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeHttpService::serve(int fd, int number) {
  std::string buf;
  for (;;) {
    std::size_t end;
    // Bytes left from the previous read may already hold the next request, so the buffer is
    // searched before the socket is read. A connection silent for 10 s ends here.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !read_more(fd, buf)) goto done;
    }
    {
      RecordedRequest rec;
      rec.connection = number;
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t eol = head.find("\r\n");
      const std::string request_line = head.substr(0, eol);
      const auto sp1 = request_line.find(' ');
      // "GET /a?X=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 6 characters from
      // 4, "/a?X=1", split into path "/a" and query "X=1".
      const auto sp2 = request_line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) goto done;
      rec.method = request_line.substr(0, sp1);
      const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto q = target.find('?');
      rec.path = target.substr(0, q);
      rec.query = q == std::string::npos ? "" : target.substr(q + 1);
      while (eol != std::string::npos) {
        const std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        const std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        rec.headers.emplace_back(line.substr(0, colon), value);
      }
      // A client that sent this header may hold its body back until the interim answer arrives.
      if (same_name(rec.header("Expect"), "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) goto done;
      // Chunked coding wins over a declared length; with neither header the body is empty.
      if (same_name(rec.header("Transfer-Encoding"), "chunked")) {
        if (!read_chunked(fd, buf, rec.body)) goto done;
      } else if (rec.has_header("Content-Length")) {
        const std::size_t n = std::strtoull(rec.header("Content-Length").c_str(), nullptr, 10);
        if (n > kMaxRequestBody) goto done;
        while (buf.size() < n)
          if (!read_more(fd, buf)) goto done;
        rec.body = buf.substr(0, n);
        buf.erase(0, n);
      }
      if (!answer(fd, rec)) goto done;
      if (same_name(rec.header("Connection"), "close")) goto done;
    }
  }
done:
  // Erased and closed under one lock, so stop() cannot shut down a descriptor number the system
  // has already reused.
  std::lock_guard g(m_);
  open_fds_.erase(fd);
  ::close(fd);
}

// Returns true when the whole time has passed, false as soon as the service stops, even if it
// stopped before the wait began.
bool FakeHttpService::wait_or_stop(std::chrono::milliseconds d) {
  std::unique_lock g(m_);
  return !stopping_cv_.wait_for(g, d, [this] { return stopping_; });
}

// Answers one request; false when the connection is to be closed.
bool FakeHttpService::answer(int fd, const RecordedRequest& rec) {
  FakeRoute route;
  bool found = false;
  {
    std::lock_guard g(m_);
    // Recorded before any delay or answer, so a request whose client gives up is still listed. The
    // route is copied, which lets the lock go before anything is sent.
    requests_.push_back(rec);
    auto it = routes_.find(rec.target());
    if (it == routes_.end()) it = routes_.find(rec.path);
    if (it != routes_.end()) route = it->second, found = true;
  }
  if (!found) route = reply(404, "absent");
  if (route.delay.count() > 0 && !wait_or_stop(route.delay)) return false;
  if (route.close_without_reply) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  const bool chunked = route.chunked || route.endless;
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Fake\r\n";
  if (!route.content_type.empty()) head += "Content-Type: " + route.content_type + "\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head)) return false;
  // A HEAD request gets the same headers as a GET, including the body's length, but no body.
  if (rec.method == "HEAD") return true;
  if (route.endless) {
    const std::string piece = chunk(std::string(16384, 'e'));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // At most 65536 pieces of 16384 bytes, 1 GiB. The closing chunk is never sent, so the client
    // sees the stream break off.
    for (std::size_t sent = 0; sent < (1u << 30) && std::chrono::steady_clock::now() < until; sent += 16384) {
      {
        std::lock_guard g(m_);
        if (stopping_) return false;
      }
      if (!send_all(fd, piece)) return false;
    }
    return false;
  }
  if (route.cut_body) {
    // The declared length is the full one: of an 11-byte body, 5 bytes go out before the
    // connection ends.
    send_all(fd, std::string_view(route.body).substr(0, route.body.size() / 2));
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  std::string_view body = route.body;
  // A 10-byte body dripped by 4 goes out as 4, 4 and 2 bytes, with a wait after the first two
  // only. When chunked as well, each piece is a chunk of its own.
  const std::size_t piece = route.drip_bytes > 0 && route.drip_every.count() > 0 ? route.drip_bytes
                            : chunked                                          ? 65536
                                                                               : body.size();
  while (!body.empty()) {
    const std::string_view part = body.substr(0, piece);
    body.remove_prefix(part.size());
    // The temporary chunk string lives until the end of the full expression, so the view stays
    // valid throughout the send.
    if (!send_all(fd, chunked ? std::string_view(chunk(part)) : part)) return false;
    if (route.drip_bytes > 0 && !body.empty() && !wait_or_stop(route.drip_every)) return false;
  }
  if (chunked && !send_all(fd, "0\r\n\r\n")) return false;
  return true;
}

void FakeHttpService::route(const std::string& target, FakeRoute r) {
  std::lock_guard g(m_);
  routes_[target] = std::move(r);
}

std::string FakeHttpService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

std::vector<std::string> FakeHttpService::targets() const {
  std::vector<std::string> out;
  // Goes through requests(), which takes the lock and returns a copy; the mutex is not recursive,
  // so it must not be held here.
  for (const auto& r : requests()) out.push_back(r.target());
  return out;
}

int FakeHttpService::connections_accepted() const {
  std::lock_guard g(m_);
  return accepted_;
}

namespace {

// True when a connection to that port of 127.0.0.1 is refused: nothing listens there.
bool refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only an explicit refusal counts, not some other failure; errno is read before close() can
  // change it.
  const bool no = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return no;
}

}  // namespace

std::string FakeHttpService::closed_origin() {
  // A low port where nothing listens now stays so: the system never gives it to a server that
  // asks for any port, as a port just released may be given to the next one (tests run side
  // by side, and the "unreachable" service would answer). Not one that browsers refuse.
  for (const int port : {2, 3, 4, 5, 6, 8})
    if (refused(port)) return "http://127.0.0.1:" + std::to_string(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 9;  // discard: closed on a test machine, should the bind fail
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string multipart_boundary(std::string_view content_type) {
  const auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return "";
  std::string b(content_type.substr(at + 9));
  if (const auto semi = b.find(';'); semi != std::string::npos) b.resize(semi);
  // Quotes come off after the cut at the semicolon: `boundary="ab"; x=y` gives `"ab"`, then `ab`.
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

std::vector<RawPart> split_multipart(std::string_view body, std::string_view boundary) {
  std::vector<RawPart> parts;
  if (boundary.empty()) return {};
  const std::string delim = "--" + std::string(boundary);
  if (body.substr(0, delim.size()) != delim) return {};
  std::size_t pos = delim.size();
  for (;;) {
    // Two dashes right after a delimiter close the form; only one line end, or nothing, may
    // follow, else the result is empty.
    if (body.substr(pos, 2) == "--") return body.substr(pos + 2) == "\r\n" || body.size() == pos + 2 ? parts : std::vector<RawPart>{};
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    // With boundary "B", in "--B\r\nH\r\n\r\nv\r\n--B--" the headers start at 5, `head_end` is 6
    // and `next` is 11, so the value is the one byte at 10. The line end before a delimiter
    // belongs to the delimiter, not to the value.
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delim, pos);
    if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) return {};
    parts.push_back({std::string(body.substr(pos, head_end - pos)), std::string(body.substr(head_end + 4, next - head_end - 4))});
    pos = next + 2 + delim.size();
  }
}

}  // namespace test_support
