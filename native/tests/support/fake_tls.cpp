/*
 * Serves TLS on a loopback port from one background thread, with a certificate made in memory. The
 * constructor has the socket listening before the thread starts, so a client may connect as soon
 * as it returns. The loop waits on the listener and on a pipe; the destructor writes to the pipe,
 * joins the thread and only then closes what the loop was using. The counters and the received
 * bytes are shared with the caller's threads under one mutex.
 */
#include "support/fake_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace test_support {

namespace {

// A key and a certificate signed by itself, valid from now for a day.
bool self_signed(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs; it must be set
  // before signing.
  X509_set_issuer_name(cert, name);
  const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context took its own references above, so these local ones are released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

FakeTlsService::FakeTlsService() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || !self_signed(ctx)) std::abort();
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    std::abort();
  // The port was left at 0 for bind, so the kernel picked a free one and getsockname wrote it into
  // `a`.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

FakeTlsService::~FakeTlsService() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) ::close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FakeTlsService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

int FakeTlsService::handshakes_tried() const {
  std::lock_guard g(m_);
  return tried_;
}
int FakeTlsService::handshakes_completed() const {
  std::lock_guard g(m_);
  return completed_;
}
std::string FakeTlsService::received() const {
  std::lock_guard g(m_);
  return received_;
}

// One connection at a time: enough for a client that is expected to give up.
void FakeTlsService::loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Tested before accepting, so a stop request wins over a waiting connection.
    if (p[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that connects and stays silent fails the receive after 3 seconds instead of
    // blocking the thread and the destructor's join.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    {
      std::lock_guard g(m_);
      // Counted before the handshake, so a refused one still shows as tried.
      ++tried_;
    }
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      // One read of at most 4096 bytes, made before taking the lock so the getters need not wait
      // for the network. The handshake therefore counts as completed only once this read returns.
      const int n = SSL_read(ssl, buf, sizeof buf);
      std::lock_guard g(m_);
      ++completed_;
      if (n > 0) received_.append(buf, std::size_t(n));
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace test_support
