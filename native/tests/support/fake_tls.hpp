// A TLS listener on 127.0.0.1 with a self-signed certificate made at start (EC P-256, CN
// 127.0.0.1): it counts the handshakes tried and completed and records whatever request bytes
// arrive after one, so a test can show that a client refused the certificate and sent nothing.
#pragma once
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class FakeTlsService {
 public:
  FakeTlsService();
  ~FakeTlsService();
  FakeTlsService(const FakeTlsService&) = delete;
  FakeTlsService& operator=(const FakeTlsService&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  int handshakes_tried() const;
  int handshakes_completed() const;
  std::string received() const;  // request bytes read after completed handshakes

 private:
  void loop();

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  int tried_ = 0;
  int completed_ = 0;
  std::string received_;
};

}  // namespace test_support
