// Asset route over HTTP: scope check, media type, byte ranges; the window's asset server.
#include "shell/http/asset_server.hpp"

#include "lib/guards.hpp"
#include "shell/asset_scope.hpp"
#include "shell/http/http_shell.hpp"

namespace shell::http {

// Turns an asset request into a file reply, and runs a small loopback server for the desktop page.
// Once started, that server checks path, method, Host, Origin and token on the headers alone. An
// admitted GET then goes through serve_asset and gets CORS headers, while an admitted OPTIONS is
// answered as a preflight. The port and token chosen at start feed both these checks and the URL
// handed to the page.
std::vector<std::string> asset_user_roots() {
  std::vector<std::string> roots;
  for (const auto& r : lib::allowed_user_roots()) roots.push_back(r.string());
  return roots;
}

// The scope check comes first, so a refused path never reaches the range logic. The status follows
// from comparing the refusal text with kAssetMissingText: that text gives 404, any other 403.
http::Response serve_asset(const http::Request& req, const std::vector<std::string>& roots) {
  http::Response res;
  auto file = resolve_asset(req.param("path"), roots);
  if (!file) {
    res.set(file.error() == kAssetMissingText ? 404 : 403, file.error());
    return res;
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  const ByteRange range = req.has_header("Range") ? parse_byte_range(req.header("Range"), file->size) : ByteRange{};
  if (range.kind == ByteRange::Unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", content_range(range, file->size));
    return res;
  }
  // The bytes come from the descriptor that was checked, not from the path again.
  res.content_type = file->media_type;
  res.file = file->fd;
  if (range.kind == ByteRange::Partial) {
    res.status = 206;
    res.set_header("Content-Range", content_range(range, file->size));
    res.file_offset = range.first;
    // Both ends are inclusive: bytes 100 to 199 give 199 - 100 + 1 = 100 bytes.
    res.file_length = range.last - range.first + 1;
  } else {
    res.file_length = file->size;
  }
  return res;
}

AssetServer::AssetServer(std::string page_origin)
    : page_origin_(std::move(page_origin)), server_(std::make_unique<http::Server>()) {}

// The handlers hold `this`, and token_ is destroyed before server_, so the network thread must be
// joined here, while the members still exist.
AssetServer::~AssetServer() { stop(); }

// Meaningful only after start() has succeeded; until then the port is 0.
std::string AssetServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AssetServer::base_url() const { return origin() + "/asset?token=" + token_; }

// Token and port are set before the server's thread starts, since its handlers read them without a
// lock.
hc::Expected<void> AssetServer::start(std::function<std::vector<std::string>()> roots) {
  token_ = random_token();
  auto bound = server_->bind(0);
  if (!bound) return hc::fail("impossible d'ouvrir un port sur 127.0.0.1 pour les fichiers locaux");
  port_ = *bound;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  auto allowed = [this, host](const http::Request& req) {
    if (req.header("Host") != host) return false;
    // A request without an Origin passes this test and still needs the token.
    if (req.has_header("Origin") && req.header("Origin") != page_origin_) return false;
    return same_token(req.param("token"), token_);
  };
  auto cors = [this](http::Response& res) {
    res.set_header("Access-Control-Allow-Origin", page_origin_);
    res.set_header("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    res.set_header("Vary", "Origin");
  };
  http::Handlers h;
  h.on_head = [allowed](const http::Request& req) {
    http::Head head;  // no route here takes a body
    if (req.path != "/asset" || (req.method != "GET" && req.method != "OPTIONS")) {
      head.refusal.emplace();
      head.refusal->set(404, "not found");
    } else if (!allowed(req)) {
      head.refusal.emplace();
      head.refusal->set(403, req.method == "GET" ? "forbidden" : "");
    } else {
      // Marks the connection as the page's for its whole life, so at the connection cap other
      // clients' idle or busy connections give way first.
      head.own = true;
    }
    return head;
  };
  h.on_request = [cors, roots](http::Request&& req, http::Reply reply) {
    if (req.method == "OPTIONS") {
      // The preflight of a ranged fetch from the page.
      http::Response res;
      cors(res);
      res.set_header("Access-Control-Allow-Methods", "GET");
      res.set_header("Access-Control-Allow-Headers", "Range");
      res.status = 204;
      return reply(std::move(res));
    }
    // The roots are asked for again on each GET, so a changed folder list applies without a
    // restart.
    http::Response res = serve_asset(req, roots());
    cors(res);
    reply(std::move(res));
  };
  server_->start(std::move(h));
  return {};
}

void AssetServer::stop() {
  if (server_) server_->stop();
}

}  // namespace shell::http
