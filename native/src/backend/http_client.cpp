/*
 * Sends HTTP requests through libcurl and turns an exchange into a status, headers and body, or
 * into one failure kind. build_http_client initialises the library once and may attach a
 * ConnectionShare, which copies of the client hold in common. http_get, http_post_json and
 * http_post_form fill an HttpRequest and pass it to http_send, which checks the address, sets up
 * one easy handle and runs it, once more for each redirect it follows. During a run libcurl calls
 * on_header and on_data, which fill a Transfer on http_send's stack; http_send then weighs that
 * Transfer, the result code and the status.
 */
#include "backend/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

namespace backend {

// The mutexes make this type impossible to copy or move, so the address given to libcurl as user
// data stays valid. The destructor body runs before the members are destroyed, so the locks still
// exist if curl_share_cleanup calls back into them.
struct ConnectionShare {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, indexed directly by the curl_lock_data value that
  // libcurl passes to the callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~ConnectionShare() {
    if (handle) curl_share_cleanup(handle);
  }
};

namespace {

// Null marks a code without a phrase here, and status_line puts its own text in place of it: 299
// gives "299 <unknown status code>". The phrases are literals, so the pointer never has to be
// freed.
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

// This deleter and the three after it tie libcurl objects to unique_ptr, so that the many early
// returns in http_send and the address helpers release them. A unique_ptr holding null does not
// call its deleter, which covers a failed allocation.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool success(long code) { return code >= 200 && code <= 299; }

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts are needed because std::tolower is undefined for negative values other than
// EOF.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A byte that cannot stand in a header value: controls other than tab, and DEL.
bool header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 would be negative, count as below 32 and be
    // refused; the cast lets UTF-8 text through. CR and LF are refused, as either could end the
    // header line early.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// What the two callbacks collect during one http_send. libcurl calls them from within
// curl_easy_perform on the calling thread, so no lock is needed, but the object must stay in place
// until the last hop is done.
struct Transfer {
  // Borrowed from the unique_ptr in http_send; on_data uses it to ask for the status and the
  // declared length.
  CURL* handle = nullptr;
  BodyRead read = BodyRead::SuccessOnly;
  std::string data;
  HttpHeaders headers;
  bool too_large = false;
  bool refused_status = false;  // the status was outside 2xx and its body is not wanted
};

// Receives the body block by block. Returning any count other than len makes libcurl stop with
// CURLE_WRITE_ERROR, so the refusals below return 0 and http_send has to tell a deliberate stop
// from a real failure.
std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (t->read == BodyRead::None || (t->read == BodyRead::SuccessOnly && !success(code))) {
    t->refused_status = true;
    return 0;  // aborts the transfer: a failing status is reported without its body
  }
  // Looked up only while nothing has been kept. The length is -1 when the server declares none;
  // that passes here and leaves the running total below to enforce the cap.
  if (t->data.empty()) {
    // A declared length beyond the cap stops the transfer before any of it is kept.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(kMaxBodyBytes)) {
      t->too_large = true;
      return 0;
    }
  }
  // The cap itself is allowed: with 4,194,000 bytes held, a block of 304 reaches exactly 4,194,304
  // and is kept, while a block of 305 stops the transfer. The test comes before the append, so
  // data never grows past the cap.
  if (t->data.size() + len > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->data.append(ptr, len);
  return len;
}

// Keeps the headers of the latest response only (a redirect's or an interim 100's are dropped).
std::size_t on_header(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The block is one header line and is not null-terminated, so its length has to come from the
  // arguments.
  std::string_view line(ptr, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new response, so whatever an earlier one left is dropped here. Lines
  // without a name, such as the blank one that ends the headers, are skipped further down but
  // still reported as consumed, since a shorter count would abort the transfer.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated headers are all kept in the order received; a lookup through header_of returns the
  // first.
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// Failures that mean no reply was received, whatever status an earlier hop gave.
bool no_reply(CURLcode rc) {
  // A time-out or a write error is deliberately not listed, because it can happen before or after
  // the status. For those, http_send looks at whether a status code was recorded.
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

// The access argument is ignored: shared and exclusive requests both take the same mutex, so
// readers also wait for each other.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionShare*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<ConnectionShare*>(user)->locks[data].unlock(); }

// The lock callbacks and their user pointer are set before any transfer can use the handle. That
// pointer is raw and does not keep the object alive; the client's shared_ptr does. Returns null
// when libcurl gives no handle.
std::shared_ptr<ConnectionShare> make_share() {
  auto s = std::make_shared<ConnectionShare>();
  s->handle = curl_share_init();
  if (!s->handle) return nullptr;
  curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s.get());
  curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return s;
}

// The scheme and host of an address as libcurl reads it; false when it cannot read it.
bool url_scheme_host(const std::string& url, std::string& scheme, std::string& host) {
  // With no flags set, libcurl wants an explicit scheme that it supports, so "example.com/x" is
  // refused. Both results are lower-cased to let callers compare them with ==, and they are
  // written only on success. An IPv6 host keeps its brackets, the form that loopback_host expects.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  // Both start as null because the host is not fetched when the scheme fails, and curl_free
  // accepts null.
  char* s = nullptr;
  char* h = nullptr;
  const bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK;
  if (ok) {
    scheme = s;
    host = h;
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(s);
  curl_free(h);
  return ok;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c, each part a decimal byte.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  // The bound includes size() so that a trailing dot is seen as an empty part: in "127.0.0.1." the
  // last dot is at 9, i becomes 10, which equals the size, and the empty part is refused. Without
  // the dot, i ends at size() + 1 and the loop stops.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    const std::string_view p(host.data() + i, j - i);
    // The digit and length tests come before std::stoi, so it cannot throw: it sees at most "999",
    // which the range test then refuses.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// Other 3xx codes, such as 300 and 304, are not followed and come back as ordinary answers.
bool redirect_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string header_of(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return "";
}

// A Location (absolute or relative) read against the address it came from.
bool resolve_location(const std::string& base, const std::string& location, std::string& out) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return false;
  out = full;
  curl_free(full);
  return true;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const { return header_of(headers, name); }

hc::Expected<HttpClient> build_http_client(const HttpClientOptions& o) {
  // The result is static as well, so a failed initialisation is reported to every later caller
  // without being tried again. std::call_once makes concurrent first callers wait for it.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return hc::fail(curl_easy_strerror(init));
  // The values are matched to HttpClient's fields by position, so this list has to follow their
  // declaration order.
  HttpClient c{o.user_agent, o.timeout_ms, o.connect_timeout_ms, o.redirects, o.loopback_only_plain_http, nullptr};
  if (o.share_connections) {
    c.share = make_share();
    if (!c.share) return hc::fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  return c;
}

hc::Expected<HttpClient> build_http_client(std::string user_agent, long timeout_ms) {
  HttpClientOptions o;
  o.user_agent = std::move(user_agent);
  o.timeout_ms = timeout_ms;
  return build_http_client(o);
}

std::string status_line(long code) {
  const char* r = reason_phrase(code);
  return std::to_string(code) + " " + (r ? r : "<unknown status code>");
}

// None and Decode return from inside the switch, so a decode failure never carries the address
// even though http_send has filled in url.
std::string failure_text(const HttpResponse& r) {
  const char* kind = "";
  switch (r.failure) {
    case HttpFailure::None: return "";
    case HttpFailure::Builder: kind = "builder error"; break;
    case HttpFailure::Send: kind = "error sending request"; break;
    case HttpFailure::Redirect: kind = "error following redirect"; break;
    case HttpFailure::Body: kind = "request or response body error"; break;
    case HttpFailure::Decode: return kDecodeErrorText;
  }
  if (r.url.empty()) return kind;
  return std::string(kind) + " for url (" + r.url + ")";
}

HttpResponse http_send(const HttpClient& client, const HttpRequest& req) {
  HttpResponse out;
  out.url = req.url;
  // Returns a copy of out marked as a builder failure, with the request's address already in it
  // and the status still 0.
  auto builder_error = [&] {
    out.failure = HttpFailure::Builder;
    return out;
  };
  std::string scheme, host;
  // Both address checks run before a handle exists, so a refused address causes no network traffic
  // at all.
  if (!url_scheme_host(req.url, scheme, host) || (scheme != "http" && scheme != "https")) return builder_error();
  if (client.loopback_only_plain_http && scheme == "http" && !loopback_host(host)) return builder_error();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return builder_error();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const std::string& line) {
    // Appending to a non-empty list returns the same head pointer. The old pointer must therefore
    // be released before the reset, which would otherwise free the list it is about to hold. On
    // failure the list is unchanged and still owned.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  bool has_type = false;
  // A colon in the name would move the point where the header splits into name and value, so it is
  // refused along with control bytes.
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos)
      return builder_error();
    if (same_name(name, "Content-Type")) has_type = true;
    if (!add_header(name + ": " + value)) return builder_error();
  }

  Transfer t;
  CURL* h = curl.get();
  t.handle = h;
  t.read = req.read;
  // libcurl keeps only pointers to the form and to the header list, so both are owned at function
  // level and outlive every hop.
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (req.method == HttpRequest::Method::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // No "Expect: 100-continue" wait: the body follows the headers at once.
    if (!add_header("Expect:")) return builder_error();
    if (req.body == HttpRequest::Body::Form) {
      mime.reset(curl_mime_init(h));
      if (!mime) return builder_error();
      // The value is passed with its size, so it may contain null bytes; the name is passed as a C
      // string and ends at the first one.
      for (const auto& p : req.form) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
            curl_mime_data(part, p.value.data(), p.value.size()) != CURLE_OK)
          return builder_error();
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
      if (req.body == HttpRequest::Body::Json && !has_type && !add_header("Content-Type: application/json"))
        return builder_error();
      const std::string& body = req.body == HttpRequest::Body::Json ? req.json_text : std::string();
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The size must be set before CURLOPT_COPYPOSTFIELDS; otherwise libcurl would measure the
      // text with strlen. Because that option copies the bytes, body may go out of scope before
      // the transfer runs.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, hop by hop, so that each target can be checked first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client.timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, client.connect_timeout_ms);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a program
  // with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!client.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
  // Set only now because the list must be complete: the POST branch may still have added lines to
  // it.
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (client.share) curl_easy_setopt(h, CURLOPT_SHARE, client.share->handle);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  // Only a GET follows a redirect, to http or https on the request's own host, at most 10 in a
  // row; a POST's redirect is its answer (its status), never a GET that would "succeed".
  const bool follow = client.redirects == Redirects::HttpOnly && req.method == HttpRequest::Method::Get;
  std::string here = req.url;
  CURLcode rc = CURLE_OK;
  long code = 0;
  // hops counts the redirects already followed. The tenth is followed when hops is 9; if the
  // eleventh response redirects again, hops is 10 and the exchange fails.
  for (int hops = 0;; ++hops) {
    // The result is not tested inside the loop: on_data may refuse a redirect's body, which gives
    // CURLE_WRITE_ERROR although the status and Location arrived. A hop without any reply leaves
    // code at 0 and ends the loop.
    rc = curl_easy_perform(h);
    code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (!follow || !redirect_status(code)) break;
    const std::string location = header_of(t.headers, "Location");
    if (location.empty()) break;
    std::string next, next_scheme, next_host;
    // The order matters, since each step fills the values that the next one reads. The target is
    // resolved against the latest hop but its host is compared with the first request's, and the
    // loopback rule is applied again to every hop.
    if (hops == 10 || !resolve_location(here, location, next) || !url_scheme_host(next, next_scheme, next_host) ||
        (next_scheme != "http" && next_scheme != "https") || next_host != host ||
        (client.loopback_only_plain_http && next_scheme == "http" && !loopback_host(next_host))) {
      out.failure = HttpFailure::Redirect;
      return out;
    }
    here = std::move(next);
    // Leftovers from this hop would otherwise be put in front of the next body and would also skip
    // the declared-length check, which runs only while data is empty. The other options stay set
    // on the handle.
    t.data.clear();
    t.headers.clear();
    t.too_large = false;
    t.refused_status = false;
    curl_easy_setopt(h, CURLOPT_URL, here.c_str());
  }
  if (rc == CURLE_URL_MALFORMAT) return builder_error();
  // A time-out before the status leaves code at 0 and is a Send failure; one in the middle of a
  // 200 body has code 200 and goes on to become a Body failure.
  if (rc != CURLE_OK && (no_reply(rc) || code == 0)) {
    out.failure = HttpFailure::Send;
    return out;
  }
  // Filled in before the remaining checks, so a Body failure still carries its status and headers.
  // The return for unwanted bodies must come before the test of rc, because on_data's refusal
  // leaves CURLE_WRITE_ERROR there: a 404 under SuccessOnly is an answer, not a failure.
  out.status = code;
  out.headers = std::move(t.headers);
  // Answered without its body.
  if (req.read == BodyRead::None || (req.read == BodyRead::SuccessOnly && !success(code))) return out;
  // A partly received body is dropped rather than returned, so a caller never sees a truncated
  // one.
  if (rc != CURLE_OK || t.too_large) {
    out.failure = HttpFailure::Body;
    return out;
  }
  out.body = std::move(t.data);
  return out;
}

// Relies on HttpRequest's defaults for the method (Get) and for having no body.
HttpResponse http_get(const HttpClient& client, const std::string& url, const HttpHeaders& headers, BodyRead read) {
  HttpRequest r;
  r.url = url;
  r.headers = headers;
  r.read = read;
  return http_send(client, r);
}

HttpResponse http_post_json(const HttpClient& client, const std::string& url, std::string json_text,
                            const HttpHeaders& headers, BodyRead read) {
  HttpRequest r;
  r.method = HttpRequest::Method::Post;
  r.url = url;
  r.headers = headers;
  r.body = HttpRequest::Body::Json;
  // The text goes out as given; it is not parsed or checked here.
  r.json_text = std::move(json_text);
  r.read = read;
  return http_send(client, r);
}

HttpResponse http_post_form(const HttpClient& client, const std::string& url, std::vector<FormPart> form,
                            const HttpHeaders& headers, BodyRead read) {
  HttpRequest r;
  r.method = HttpRequest::Method::Post;
  r.url = url;
  r.headers = headers;
  r.body = HttpRequest::Body::Form;
  r.form = std::move(form);
  r.read = read;
  return http_send(client, r);
}

}  // namespace backend
