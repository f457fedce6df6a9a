// A small scriptable HTTP service on 127.0.0.1 for the network tests: each route answers a
// status and a body, after an optional delay, or closes the connection without a reply, or
// sends its headers and only half of its body. Every request is recorded with its method,
// path, raw query, headers and body.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace test_support {

struct FakeRoute {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};  // before the answer (cut short when the service stops)
  bool close_without_reply = false;    // the connection is closed, nothing is sent
  bool cut_body = false;               // the headers announce the whole body, half of it is sent
  std::string location;                // a Location header (redirects)
};

// The usual routes.
inline FakeRoute reply(int status, std::string body, std::string type = "text/plain") {
  FakeRoute r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}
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

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, before the "?"
  std::string query;  // the raw query after the "?", possibly empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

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
  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> targets() const;
  void stop();

  // An origin on 127.0.0.1 where nothing listens (a port just bound and released).
  static std::string closed_origin();

 private:
  void answer(const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, FakeRoute> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace test_support
