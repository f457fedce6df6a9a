#include "backend/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace backend {

namespace {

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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* handle = nullptr;
  std::string data;
  bool too_large = false;
  bool refused_status = false;  // the status was outside 2xx: the body is not read
};

bool success(long code) { return code >= 200 && code <= 299; }

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (!success(code)) {
    t->refused_status = true;
    return 0;  // aborts the transfer: a failing status is reported without its body
  }
  if (t->data.size() + len > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->data.append(ptr, len);
  return len;
}

// Failures that mean no reply was received, whatever status an earlier hop gave.
bool no_reply(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

hc::Expected<HttpClient> build_http_client(std::string user_agent, long timeout_ms) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return hc::fail(curl_easy_strerror(init));
  return HttpClient{std::move(user_agent), timeout_ms};
}

std::string status_line(long code) {
  const char* r = reason_phrase(code);
  return std::to_string(code) + " " + (r ? r : "<unknown status code>");
}

std::string failure_text(const HttpResponse& r) {
  const char* kind = "";
  switch (r.failure) {
    case HttpFailure::None: return "";
    case HttpFailure::Builder: kind = "builder error"; break;
    case HttpFailure::Send: kind = "error sending request"; break;
    case HttpFailure::Redirect: kind = "error following redirect"; break;
    case HttpFailure::Body: kind = "request or response body error"; break;
  }
  if (r.url.empty()) return kind;
  return std::string(kind) + " for url (" + r.url + ")";
}

HttpResponse http_get(const HttpClient& client, const std::string& url, const HttpHeaders& headers) {
  HttpResponse out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    out.failure = HttpFailure::Builder;
    return out;
  }
  out.url = url;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    out.failure = HttpFailure::Builder;
    return out;
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (!grown) {
      out.failure = HttpFailure::Builder;
      return out;
    }
    list.release();
    list.reset(grown);
  }

  Transfer t;
  CURL* h = curl.get();
  t.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client.timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!client.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_URL_MALFORMAT) {
    out.failure = HttpFailure::Builder;
    return out;
  }
  // The first address is http(s): another scheme can only come from a redirect.
  if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    out.failure = HttpFailure::Redirect;
    return out;
  }
  if (rc != CURLE_OK && (no_reply(rc) || code == 0)) {
    out.failure = HttpFailure::Send;
    return out;
  }
  out.status = code;
  if (!success(code)) return out;  // answered with a failing status; the body is not read
  if (rc != CURLE_OK || t.too_large) {
    out.failure = HttpFailure::Body;
    return out;
  }
  out.body = std::move(t.data);
  return out;
}

}  // namespace backend
