// The HTTP request layer shared by the network commands. A client is a user agent (or none),
// a total and a connect time-out, a redirect policy and, when asked, connections shared by
// every request made through it. A request (GET, POST with a JSON text, POST with a multipart
// form of text parts) goes out with libcurl and comes back as a status, the final response's
// headers and a whole body, or as one of the client's failure kinds, which each command words
// with its own prefix. A body is capped at 4 MiB, whether its length is declared or streamed;
// TLS verification is libcurl's and is never turned off.
#pragma once
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace backend {

enum class Redirects {
  None,      // a 3xx is an answer like any other status
  HttpOnly,  // a GET's followed to http and https addresses on the request's own host, at most
             // 10 in a row (another target is a Redirect failure); a POST's 3xx is its answer
};

// Connections, resolved names and TLS sessions reused across the requests of one client and
// of all its copies (a libcurl share handle, safe for concurrent requests).
struct ConnectionShare;

struct HttpClientOptions {
  std::string user_agent;        // "" sends no User-Agent header
  long timeout_ms = 0;           // whole exchange; 0: none
  long connect_timeout_ms = 0;   // connection set-up; 0: libcurl's own
  Redirects redirects = Redirects::HttpOnly;
  // Plain http only to a loopback host (127.0.0.0/8, localhost, [::1]); another http address
  // is a builder error and nothing is sent. For clients that carry credentials.
  bool loopback_only_plain_http = false;
  bool share_connections = false;
};

struct HttpClient {
  std::string user_agent;
  long timeout_ms = 0;
  long connect_timeout_ms = 0;
  Redirects redirects = Redirects::HttpOnly;
  bool loopback_only_plain_http = false;
  std::shared_ptr<ConnectionShare> share;  // null: each request opens its own connections
};

// Checks that the HTTP library is usable (global initialisation done once per process) and
// builds the client; the error is libcurl's text.
hc::Expected<HttpClient> build_http_client(const HttpClientOptions& options);
// A client with a user agent and a total time-out, everything else as the defaults above.
hc::Expected<HttpClient> build_http_client(std::string user_agent, long timeout_ms);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Why an exchange gave no usable answer.
enum class HttpFailure {
  None,
  Builder,   // the request could not be built (not an http or https address, a plain http
             // address the client refuses, a header value with a control byte, no handle)
  Send,      // no reply: name resolution, connection, TLS, time-out before the status
  Redirect,  // a redirect to another scheme or host, or too many of them
  Body,      // the status arrived but the body did not, or it exceeded the cap
  Decode,    // the body arrived but is not what was expected (set by the decoders below)
};

inline constexpr std::size_t kMaxBodyBytes = 4u << 20;
// Deeper JSON is refused while decoding: written back, it would overflow a worker's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

inline constexpr const char* kDecodeErrorText = "error decoding response body";

// Which bodies are read.
enum class BodyRead {
  SuccessOnly,  // only for a status in 200 to 299; another status is answered without body
  Always,       // whatever the status (error documents, rejected requests' texts)
  None,         // never: the status and headers are the answer, the body is left unread
};

// One text part of a multipart/form-data body: its name only in the disposition, no file
// name, no content type of its own.
struct FormPart {
  std::string name;
  std::string value;
};

struct HttpRequest {
  enum class Method { Get, Post };
  enum class Body { None, Json, Form };
  Method method = Method::Get;
  std::string url;
  HttpHeaders headers;              // extra headers, in order
  Body body = Body::None;
  std::string json_text;            // Body::Json, sent with Content-Type application/json
  std::vector<FormPart> form;       // Body::Form, in order, a new boundary for each request
  BodyRead read = BodyRead::SuccessOnly;
};

struct HttpResponse {
  HttpFailure failure = HttpFailure::None;
  long status = 0;       // the final status; 0 when none arrived
  HttpHeaders headers;   // the final response's headers, names as sent
  std::string body;      // the whole body when it was read
  std::string url;       // the request's address

  // An answer arrived; its status may still be outside 200 to 299.
  bool answered() const { return failure == HttpFailure::None; }
  bool success_status() const { return status >= 200 && status <= 299; }
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

// The client's description of a failure: "builder error", "error sending request",
// "error following redirect" or "request or response body error", then " for url (", the
// address and ")" when the failure carries one; "error decoding response body" alone.
std::string failure_text(const HttpResponse& r);

// The status line of a code: "503 Service Unavailable", or "<code> <unknown status code>".
std::string status_line(long code);

// One request through the client.
HttpResponse http_send(const HttpClient& client, const HttpRequest& request);
// The usual forms of it.
HttpResponse http_get(const HttpClient& client, const std::string& url, const HttpHeaders& headers = {},
                      BodyRead read = BodyRead::SuccessOnly);
HttpResponse http_post_json(const HttpClient& client, const std::string& url, std::string json_text,
                            const HttpHeaders& headers = {}, BodyRead read = BodyRead::SuccessOnly);
HttpResponse http_post_form(const HttpClient& client, const std::string& url, std::vector<FormPart> form,
                            const HttpHeaders& headers = {}, BodyRead read = BodyRead::SuccessOnly);

// The body as UTF-8 text, decoded from the charset that the response's Content-Type declares
// (UTF-8 when none is declared or the charset is unknown); undecodable bytes become U+FFFD.
std::string body_text(const HttpResponse& r);
// Any bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_replacing(std::string_view bytes);

// A body read as one JSON value of any type, at most kMaxJsonDepth levels deep; the error is
// kDecodeErrorText. `ordered` keeps the keys in the order received.
hc::Expected<nlohmann::json> decode_json(std::string_view body);
hc::Expected<nlohmann::ordered_json> decode_ordered_json(std::string_view body);
// True when the text nests arrays and objects deeper than `limit` (strings are skipped).
bool json_deeper_than(std::string_view text, std::size_t limit);

// A JSON request body: compact, invalid UTF-8 in texts replaced.
std::string json_body_text(const nlohmann::json& v);
std::string json_body_text(const nlohmann::ordered_json& v);

// A number as request text: the fewest digits that read back to the same value in its own
// precision, in plain decimal notation (never an exponent), without a decimal point when the
// value is whole; written with std::to_chars, so the user's locale never changes it.
std::string decimal_text(double v);
std::string decimal_text(float v);

}  // namespace backend
