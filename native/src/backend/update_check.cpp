// check_update body: one GET of the version document with libcurl, the dotted-version
// comparison and the defaults of a document with missing keys.
#include "backend/update_check.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "backend/http_client.hpp"

namespace backend {

namespace {

// A version document is a few hundred bytes; a body beyond this is refused, not buffered.
constexpr std::size_t kMaxBodyBytes = 4u << 20;

const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

std::string status_line(long code) {
  const char* r = reason_phrase(code);
  return std::to_string(code) + " " + (r ? r : "<unknown status code>");
}

struct Body {
  std::string data;
  bool too_large = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (body->data.size() + len > kMaxBodyBytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t v = 0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool version_newer(std::string_view candidate, std::string_view base) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(base);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return a.size() > b.size();
}

UpdateInfo read_version_document(std::string_view json_body, const std::string& origin) {
  UpdateInfo info{kCurrentVersion, "0.0.0", "", origin + kProductPagePath, false};
  const auto doc = nlohmann::json::parse(json_body, nullptr, false);
  if (doc.is_object()) {
    auto text = [&](const char* key, std::string& into) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string()) into = it->get<std::string>();
    };
    text("version", info.latest);
    text("url", info.url);
    text("notes", info.notes);
  }
  info.update_available = version_newer(info.latest, info.current);
  return info;
}

hc::Expected<UpdateInfo> check_update(const std::string& origin) {
  // No user agent of the program's own: libcurl sends none unless asked.
  auto client = build_http_client("", kUpdateCheckTimeoutMs);
  if (!client) return hc::fail("client http: builder error");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return hc::fail("client http: builder error");

  const std::string url = origin + kVersionDocumentPath;
  const std::string for_url = " for url (" + url + ")";
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return hc::fail("client http: builder error" + for_url);
  Body body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client->timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_URL_MALFORMAT) return hc::fail("client http: builder error" + for_url);
  // The first address is http(s): another scheme can only come from a redirect.
  if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return hc::fail("réseau: error following redirect" + for_url);
  if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || body.too_large) {
    // The status arrived but the body did not: a body error, unless the status already fails.
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0 && (code < 200 || code > 299)) return hc::fail("version.json: HTTP " + status_line(code));
    if (code != 0) return hc::fail("réponse: request or response body error" + for_url);
  }
  if (rc != CURLE_OK) return hc::fail("réseau: error sending request" + for_url);

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return hc::fail("version.json: HTTP " + status_line(code));

  if (!nlohmann::json::accept(body.data)) return hc::fail("réponse: error decoding response body");
  return read_version_document(body.data, origin);
}

}  // namespace backend
