// Asset route over HTTP: scope check, media type, byte ranges; the window's asset server.
#include "platform/http_shell/asset_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <fstream>

#include "lib/guards.hpp"
#include "platform/asset_scope.hpp"
#include "platform/http_shell/http_shell.hpp"
#include "platform/http_shell/listen_thread.hpp"

namespace platform {

// Serves local files to the page over an HTTP server bound to the loopback address, on a port the
// system picks. start() draws a token, binds, registers the handlers and only then starts the
// listening thread; base_url() carries the port and token, so it is useful only after a successful
// start. Each request must pass the Host, Origin and token checks before its path is resolved
// against the user folders. stop() ends the thread, and the destructor calls it because the
// handlers use the object's members.
std::vector<std::string> asset_user_roots() {
  std::vector<std::string> roots;
  for (const auto& r : lib::allowed_user_roots()) roots.push_back(r.string());
  return roots;
}

void serve_asset(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& roots) {
  const std::string requested = req.has_param("path") ? req.get_param_value("path") : std::string();
  auto file = resolve_asset(requested, roots);
  if (!file) {
    res.status = file.error() == kAssetMissingText ? 404 : 403;
    res.set_content(file.error(), "text/plain; charset=utf-8");
    return;
  }
  if (req.has_header("Range") &&
      parse_byte_range(req.get_header_value("Range"), file->size).kind == ByteRange::Unsatisfiable) {
    // Answered here: the server's own range cutting never ends on a range past the end.
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(file->size));
    return;
  }
  // Shared because the provider below runs after this function has returned, and because it is
  // stored as a copyable function while an ifstream cannot be copied.
  auto stream = std::make_shared<std::ifstream>(file->path, std::ios::binary);
  if (!*stream) {
    res.status = 404;
    res.set_content(kAssetMissingText, "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  // The server cuts Range requests out of this provider (206 with Content-Range).
  res.set_content_provider(static_cast<std::size_t>(file->size), file->media_type,
                           [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             // A read that reached the end of the file leaves the fail bit set,
                             // and seekg would then do nothing.
                             stream->clear();
                             stream->seekg(static_cast<std::streamoff>(offset));
                             while (length > 0) {
                               std::size_t n = std::min(length, sizeof buf);
                               stream->read(buf, static_cast<std::streamsize>(n));
                               std::size_t got = static_cast<std::size_t>(stream->gcount());
                               // No bytes although some are still due, as when the file has shrunk
                               // since its size was taken: returning false aborts the transfer.
                               if (got == 0) return false;
                               if (!sink.write(buf, got)) return false;
                               length -= got;
                             }
                             return true;
                           });
}

AssetServer::AssetServer(std::string page_origin)
    : page_origin_(std::move(page_origin)), server_(std::make_unique<httplib::Server>()) {}

AssetServer::~AssetServer() { stop(); }

std::string AssetServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AssetServer::base_url() const { return origin() + "/asset?token=" + token_; }

hc::Expected<void> AssetServer::start(std::function<std::vector<std::string>()> roots) {
  token_ = random_token();
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return hc::fail("impossible d'ouvrir un port sur 127.0.0.1 pour les fichiers locaux");
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Host must match the bound address and port exactly. Origin may be absent, but when present it
  // must be the page's. A missing token is compared as an empty string.
  auto allowed = [this, host](const httplib::Request& req) {
    if (req.get_header_value("Host") != host) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != page_origin_) return false;
    return same_token(req.has_param("token") ? req.get_param_value("token") : std::string(), token_);
  };
  auto cors = [this](httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", page_origin_);
    res.set_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    res.set_header("Vary", "Origin");
  };
  // `roots` is called for each request, so a change in the allowed folders applies without a
  // restart.
  server_->Get("/asset", [allowed, cors, roots](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return;
    }
    cors(res);
    serve_asset(req, res, roots());
  });
  // The preflight of a ranged fetch from the page.
  server_->Options("/asset", [allowed, cors](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req)) {
      res.status = 403;
      return;
    }
    cors(res);
    res.set_header("Access-Control-Allow-Methods", "GET");
    res.set_header("Access-Control-Allow-Headers", "Range");
    res.status = 204;
  });
  server_->set_keep_alive_max_count(1000);
  // The port is already bound and the routes are in place, so the thread has only to accept
  // connections.
  thread_ = start_listening(*server_);
  return {};
}

// Stopping the server makes the listening call return, which lets the join finish. After a second
// call or a failed start there is no thread to join.
void AssetServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform
