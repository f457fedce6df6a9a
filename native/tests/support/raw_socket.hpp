// A raw client socket on 127.0.0.1 for the bridge's hostile tests: bytes sent exactly as given
// (half a request, a drip, a body that never ends), and what comes back read with a time bound.
#pragma once
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

struct RawSocket {
  using Clock = std::chrono::steady_clock;
  int fd = -1;

  explicit RawSocket(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Every byte of `s`, in as many calls as the socket takes; false once the peer has gone (a
  // body cut short by the server's answer fails here as a single call would).
  bool send(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Waits until every byte sent has been taken by the peer's end (none left unsent or unacked),
  // for at most `ms`.
  bool drained_within(int ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
      if (queued == 0) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // What arrives within `ms`: up to the end of the headers, and the body when a Content-Length
  // says how long it is.
  std::string recv_for(int ms) const {
    std::string out;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.find("\r\n\r\n") != std::string::npos && out.size() > 12) {
        // Enough for the status line and headers; a body, when short, is already there.
        const auto cl = out.find("Content-Length: ");
        if (cl == std::string::npos) break;
        const std::size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= out.find("\r\n\r\n") + 4 + len) break;
      }
    }
    return out;
  }
  // The status line of what arrives within `ms` ("" when nothing does).
  std::string status_within(int ms) const {
    std::string out;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until && out.find("\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out.substr(0, out.find("\r\n"));
  }
  // True when the server has closed the connection (EOF or reset) within `ms`.
  bool closed_within(int ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    return false;
  }
};

}  // namespace test_support
