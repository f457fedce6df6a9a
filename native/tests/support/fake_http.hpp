// A small scriptable HTTP/1.1 service on 127.0.0.1 for the network tests, on plain sockets so
// that it sees requests byte for byte. Each route answers a status, headers and a body, after
// an optional delay; or closes the connection without a reply; or sends its headers and only
// half of its body; or drips its body slowly; or streams a body that never ends. Every
// request is recorded with its method, path, raw query, headers, raw body (a multipart form
// as sent, parts in order) and the number of the connection it came on. Several services may
// run at once (a redirect to a second one, for instance).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRoute {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";  // "" sends no Content-Type
  FakeHeaders headers;                      // more response headers, in order
  std::chrono::milliseconds delay{0};       // before the answer (cut short when the service stops)
  bool close_without_reply = false;         // the connection is closed, nothing is sent
  bool cut_body = false;                    // the headers announce the whole body, half of it is sent
  bool chunked = false;                     // the body is streamed in chunks, its length never declared
  bool endless = false;                     // chunked, and it never ends (bounded at 1 GiB or 60 s)
  std::size_t drip_bytes = 0;               // with drip_every: the body in pieces of that size...
  std::chrono::milliseconds drip_every{0};  // ...one piece per interval
  std::string location;                     // a Location header (redirects)
};

// The usual routes.
inline FakeRoute reply(int status, std::string body, std::string type = "text/plain") {
  FakeRoute r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}
inline FakeRoute json_reply(int status, std::string body) { return reply(status, std::move(body), "application/json"); }
inline FakeRoute delayed(std::chrono::milliseconds delay, std::string body) {
  FakeRoute r = reply(200, std::move(body));
  r.delay = delay;
  return r;
}
inline FakeRoute dropped() {
  FakeRoute r;
  r.close_without_reply = true;
  return r;
}
inline FakeRoute cut(std::string body) {
  FakeRoute r = reply(200, std::move(body));
  r.cut_body = true;
  return r;
}
inline FakeRoute redirect(int status, std::string location) {
  FakeRoute r = reply(status, "");
  r.location = std::move(location);
  return r;
}
inline FakeRoute dripping(std::string body, std::size_t bytes, std::chrono::milliseconds every) {
  FakeRoute r = reply(200, std::move(body));
  r.drip_bytes = bytes;
  r.drip_every = every;
  return r;
}
inline FakeRoute endless_body(int status = 200) {
  FakeRoute r = reply(status, "");
  r.endless = true;
  return r;
}

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, before the "?"
  std::string query;  // the raw query after the "?", possibly empty
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;   // the raw body (a chunked one decoded)
  int connection = 0; // the connection's number, 1 for the first one accepted

  // The first header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::string target() const { return query.empty() ? path : path + "?" + query; }
};

class FakeHttpService {
 public:
  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  // `target` is a path, or a path with its raw query ("/a/b.php?X=1&Y=2"); a request is
  // answered by the route of its exact target, else by that of its path, else 404 "absent".
  void route(const std::string& target, FakeRoute r);
  std::string origin() const;
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> targets() const;
  int connections_accepted() const;
  void stop();

  // An origin on 127.0.0.1 where nothing listens, nor will while the tests run.
  static std::string closed_origin();

 private:
  void accept_loop();
  void serve(int fd, int number);
  bool answer(int fd, const RecordedRequest& rec);
  bool wait_or_stop(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex m_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::map<std::string, FakeRoute> routes_;
  std::vector<RecordedRequest> requests_;
};

// One multipart/form-data part as it was sent.
struct RawPart {
  std::string headers;  // the part's header lines, "\r\n" between them
  std::string value;
};
// Splits a raw multipart body by the boundary of its Content-Type; empty when it does not parse.
std::string multipart_boundary(std::string_view content_type);
std::vector<RawPart> split_multipart(std::string_view body, std::string_view boundary);

}  // namespace test_support
