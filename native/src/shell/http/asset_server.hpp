// The asset protocol over HTTP on 127.0.0.1: GET /asset?path=...&token=... serves images and
// videos of the asset scope with byte ranges. The loopback shell mounts the route on its own
// server; the desktop window runs an AssetServer of its own, because the web view's media
// player streams only http(s) sources, and allows its page's origin through CORS so that
// video frames can be read back from a canvas.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/expected.hpp"

#include "shell/http/http_server.hpp"

namespace shell::http {

// Answers one asset request (the caller has checked host and token): 200 or 206 from the
// file, 416 for a range past the end, 403 outside the scope or for an unserved type, 404 for
// a missing file (or one that is not a regular file). The refusal texts are those of
// asset_scope.hpp. A Range header that cannot be read is ignored: 200 with the whole file.
http::Response serve_asset(const http::Request& req, const std::vector<std::string>& roots);

// The asset folders of both shells: the path guards' user folders, read afresh at each call.
std::vector<std::string> asset_user_roots();

class AssetServer {
 public:
  // `page_origin` ("corvada://localhost"): the one Origin that may read the files through CORS.
  explicit AssetServer(std::string page_origin);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Binds an ephemeral port on 127.0.0.1 and serves on a thread of its own.
  hc::Expected<void> start(std::function<std::vector<std::string>()> roots = asset_user_roots);
  void stop();

  std::string origin() const;  // "http://127.0.0.1:PORT"
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/asset?token=TOKEN": the page appends "&path=" and the encoded path.
  std::string base_url() const;

 private:
  std::string page_origin_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::string token_;
};

}  // namespace shell::http
