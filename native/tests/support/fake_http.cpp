#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace test_support {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the server's end of one connection, found by its two ports: the handler then
// returns into a closed socket and the client receives nothing.
void drop_connection(int local_port, int remote_port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage self{}, peer{};
    socklen_t ls = sizeof self, ps = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &ls) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &ps) != 0) continue;
    if (port_of(self) == local_port && port_of(peer) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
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

FakeHttpService::FakeHttpService() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(&req, &res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeHttpService::~FakeHttpService() { stop(); }

void FakeHttpService::stop() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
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
  for (const auto& r : requests()) out.push_back(r.target());
  return out;
}

void FakeHttpService::answer(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  RecordedRequest rec;
  rec.method = req.method;
  const auto q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.body = req.body;

  FakeRoute route;
  bool found = false;
  {
    std::unique_lock g(m_);
    requests_.push_back(rec);
    auto it = routes_.find(rec.target());
    if (it == routes_.end()) it = routes_.find(rec.path);
    if (it != routes_.end()) route = it->second, found = true;
    if (found && route.delay.count() > 0) stopping_cv_.wait_for(g, route.delay, [this] { return stopping_; });
  }
  if (!found) {
    res.status = 404;
    res.set_content("absent", "text/plain");
    return;
  }
  if (route.close_without_reply) {
    drop_connection(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  res.status = route.status;
  if (!route.location.empty()) res.set_header("Location", route.location);
  if (route.cut_body) {
    auto body = std::make_shared<std::string>(route.body);
    res.set_content_provider(body->size(), route.content_type, [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write(body->data(), body->size() / 2);
      return false;  // the rest never comes: the connection closes
    });
    return;
  }
  res.set_content(route.body, route.content_type);
}

std::string FakeHttpService::closed_origin() {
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

}  // namespace test_support
