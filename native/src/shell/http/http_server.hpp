// A small event-driven HTTP/1.1 server on 127.0.0.1 (Asio, one network thread), for the loopback
// bridge and the window's asset server. Connections cost no thread: a client that trickles its
// bytes holds nothing but its socket, and is dropped when its headers are not complete within
// kHeaderDeadline or its body falls behind kBodyFloorRate as it comes (counted afresh when its
// bytes are found waiting unread: the lag is then this server's); idle keep-alive connections
// close after kHeaderDeadline too. At most kMaxConnections are open: a new one displaces a
// refused connection still draining its body, else the oldest idle one (that has not yet sent a
// complete request, whose body has not come on for a moment, or has not taken any of its reply
// for a moment) among those that never carried the own client's credentials (Head::own), else
// the oldest of those that is reading a body or writing a reply, else the oldest idle one of the
// own client. A writer whose client takes nothing
// for kWriteDeadline is closed. A request is judged on its headers first
// (Head): a refusal is answered before any body byte is read, and so is a declared length over
// the route's limit (413). Replies are never compressed (loopback: the bytes are free, the time
// is not).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "platform/user_file.hpp"

namespace shell::http {

inline constexpr std::chrono::seconds kHeaderDeadline{5};
inline constexpr std::uint64_t kBodyFloorRate = 1u << 20;  // bytes per second, after kHeaderDeadline of grace
inline constexpr std::chrono::seconds kWriteDeadline{30};  // from the last byte a client took
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxConnections = 128;
// The room taken by all the bodies being read at once (what their bytes have needed so far, not
// what they declared); past it a request is answered 503. Bodies over kSmallBody leave the last
// kSmallBodyRoom of it to the smaller ones.
inline constexpr std::uint64_t kMaxBodyBytesInFlight = 512ull << 20;
inline constexpr std::uint64_t kSmallBody = 1u << 20;
inline constexpr std::uint64_t kSmallBodyRoom = 32u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw, after "?"
  Headers headers;     // names as sent, in order
  std::string body;

  // Case-insensitive header lookup (the first of that name).
  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;
  // The first query parameter of that name, percent-decoded ("+" is a space).
  bool has_param(std::string_view name) const;
  std::string param(std::string_view name) const;
};

class Stream;

struct Response {
  int status = 200;
  Headers headers;  // besides Content-Type, Content-Length and Connection, which the server sets
  std::string content_type;
  std::string body;
  // A body read from a file instead: `length` bytes from `offset`.
  std::shared_ptr<platform::UniqueFd> file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  // Set for an event stream: the server sends the headers, then hands the open stream over.
  std::function<void(std::shared_ptr<Stream>)> on_stream;

  void set(int code, std::string text, std::string type = "text/plain; charset=utf-8") {
    status = code;
    body = std::move(text);
    content_type = std::move(type);
  }
  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// An open event stream (chunked text/event-stream). Thread-safe; writes after the peer has gone
// are dropped. The server notices a closed peer as soon as its socket reports it, and sends a
// comment line every 15 s so that half-open connections end too.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void write(std::string chunk) = 0;
  virtual void close() = 0;
  virtual bool open() const = 0;
};

// Answers one request, once, from any thread.
using Reply = std::function<void(Response)>;

struct Head {
  std::optional<Response> refusal;  // answered at once; the body is never read
  std::uint64_t body_limit = 0;     // a larger declared length is answered 413
  // The request carries the credentials of the server's own client (the page): its connection
  // is kept, past the connection cap, over every connection that has never carried them.
  bool own = false;
};

struct Handlers {
  // On the network thread, once the headers are in; must not block.
  std::function<Head(const Request&)> on_head;
  // With the whole body; on the network thread, must not block: long work answers later.
  std::function<void(Request&&, Reply)> on_request;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: any free port) without SO_REUSEPORT, so a taken port is refused.
  hc::Expected<int> bind(int port);
  // Serves on a thread of its own until stop().
  void start(Handlers handlers);
  void stop();
  int port() const;
  // Connections open now (for tests and the benchmark).
  std::size_t connection_count() const;

  struct Impl;  // public so that the connections of the .cpp can name it

 private:
  std::shared_ptr<Impl> impl_;
};

// Percent-decoding of a URL component; `plus_is_space` for query parameters.
std::string url_decode(std::string_view s, bool plus_is_space);

}  // namespace shell::http
