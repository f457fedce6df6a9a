// The corvada: scheme of the window: the embedded page (with its security policy and the asset
// server's address), the command bridge POST /ipc/<command> and the shell services
// POST /shell/<service>. Bridge and services answer only requests of the app's own page in
// the main frame of our web view.
#include <cctype>
#include <charconv>
#include <optional>

#include "lib/dispatch.hpp"
#include "lib/reply.hpp"
#include "shell/gtk/gtk_impl.hpp"
#include "shell/http/http_shell.hpp"
#include "shell/request_body.hpp"

namespace shell::gtk {
namespace detail {

namespace {

using Impl = GtkShell::Impl;

// Decodes one level of percent escapes: "a%20b" gives "a b" and "%2541" gives "%41". An incomplete
// or non-hexadecimal escape such as "%4" or "%zz" is kept as it stands, and "+" is not turned into
// a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits have been checked above, so std::stoi cannot throw here.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A missing header and an empty one both give an empty string, so callers need no null test.
std::string header(WebKitURISchemeRequest* req, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
  return v ? v : "";
}

// The body of a bridge route within that route's limit (the loopback shell's), read from
// WebKit's stream as the loopback shell reads its socket: sized by its Content-Length when it
// has one, never held twice; false once the request has been answered with the refusal.
template <class Buffer>
bool read_request_body(WebKitURISchemeRequest* req, const std::string& path, Buffer& body) {
  const std::uint64_t limit = shell::http::body_limit_for("POST", path);
  std::optional<std::uint64_t> declared;
  if (const std::string length = header(req, "Content-Length"); !length.empty()) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The length counts only if the whole text is a number: "12" declares 12 bytes, while "12a" or
    // an overflowing value leaves it unset and the body is read without a declared size.
    if (ec == std::errc() && end == length.data() + length.size()) declared = n;
  }
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  const shell::BodyStream stream = [in](std::span<char> into) -> std::ptrdiff_t {
    // A request without a body has no stream, which reads as an immediate end of data.
    if (!in) return 0;
    GError* err = nullptr;
    const gssize n = g_input_stream_read(in, into.data(), into.size(), nullptr, &err);
    // The error's text is not used: the negative count returned by a failed read already tells the
    // reader.
    g_clear_error(&err);
    return n;
  };
  const shell::BodyRead read = shell::read_body(stream, limit, declared, body);
  // WebKit gave this function its own reference to the stream. The reading is over by now, so it
  // is released on the success and refusal paths alike.
  if (in) g_object_unref(in);
  if (read == shell::BodyRead::Whole) return true;
  const shell::BodyRefusal refusal = shell::body_refusal(read, limit);
  respond(req, refusal.status, "text/plain; charset=utf-8", refusal.text);
  return false;
}

// Serves an embedded file by its path. An empty path or "/" stands for the window's own page, so
// with a url of "index.html" both lead to "/index.html".
void serve_page(Impl& impl, WebKitURISchemeRequest* req, const std::string& path) {
  const std::string p = path.empty() || path == "/" ? "/" + impl.ctx->window.url : path;
  const platform::EmbeddedFile* f = impl.ctx->asset(p);
  if (!f) return respond(req, 404, "text/plain; charset=utf-8", "not found");
  // The embedded data is constant, so the page is copied before the element is inserted.
  std::string body(reinterpret_cast<const char*>(f->data), f->size);
  if (p == "/index.html") {
    // The page's bridge reads the asset server's address from this element (no inline script).
    const std::string meta = "<meta name=\"hc-asset-base\" content=\"" + impl.assets->base_url() + "\">";
    auto pos = body.find("</head>");
    // The element goes just before the closing head tag, or at the very start when there is none,
    // so the address is present either way.
    body.insert(pos == std::string::npos ? 0 : pos, meta);
  }
  respond(req, 200, f->mime, body,
          {{"Content-Security-Policy", impl.csp}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
}

// Turns a POST into an invocation: a binary body is kept as bytes together with the request
// headers, any other body is read as JSON arguments. Refusals are answered here, before the
// responder exists.
void serve_ipc(Impl& impl, WebKitURISchemeRequest* req, const std::string& command) {
  lib::Invocation inv;
  inv.command = command;
  // The test is on the prefix, so parameters after the media type do not matter.
  if (header(req, "Content-Type").rfind("application/octet-stream", 0) == 0) {
    if (!read_request_body(req, "/ipc/" + command, inv.payload.bytes)) return;
    inv.payload.is_bytes = true;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (h) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer data) {
            std::string n = name;
            // Names are stored in lower case so that a lookup does not depend on how the sender
            // wrote them.
            for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            static_cast<lib::Headers*>(data)->emplace_back(std::move(n), value);
          },
          &inv.headers);
    }
  } else {
    std::string body;
    if (!read_request_body(req, "/ipc/" + command, body)) return;
    // The text is not kept beside its value: a large text member takes its buffer over.
    if (auto refusal = shell::take_json_arguments(command, std::move(body), inv.payload))
      return respond(req, refusal->status, "text/plain; charset=utf-8", refusal->text);
  }
  // The responder may settle on a worker thread: the answer is finished on the main context.
  g_object_ref(req);
  inv.responder = lib::Responder([req](lib::Outcome o) {
    struct Done {
      WebKitURISchemeRequest* req;
      lib::Outcome out;
    };
    // The outcome is moved to the heap because the callback may run after this lambda has
    // returned, when called from another thread.
    auto* done = new Done{req, std::move(o)};
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Done*>(p);
          // A failed command becomes status 422 with its error as text; a success is 200, either
          // as raw bytes or as JSON.
          if (!d->out.ok)
            respond(d->req, 422, "text/plain; charset=utf-8", d->out.error);
          else if (d->out.reply.is_bytes)
            respond(d->req, 200, "application/octet-stream",
                    std::string(d->out.reply.bytes.begin(), d->out.reply.bytes.end()));
          else
            respond(d->req, 200, "application/json", lib::to_json_text(d->out.reply.value));
          g_object_unref(d->req);
          delete d;
          return G_SOURCE_REMOVE;
        },
        done);
  });
  // The invocation is moved into the dispatcher, so a copy of the responder is kept to answer when
  // there is no dispatcher or it returns false. Without that answer the request would stay pending
  // and its reference held.
  lib::Responder responder = inv.responder;
  if (!impl.dispatcher || !impl.dispatcher(std::move(inv))) responder.reject(lib::not_found_text(command));
}

// Runs a shell service by name. Most answer before returning, whereas the two dialogs finish the
// request later from their response handler.
void serve_shell(Impl& impl, WebKitURISchemeRequest* req, const std::string& service) {
  std::string body;
  if (!read_request_body(req, "/shell/" + service, body)) return;
  // The commands' reader: nesting depth and tree size are bounded before anything is built; a
  // text file's contents become their value in the body's own buffer.
  lib::Payload payload;
  if (auto refusal = shell::take_json_arguments("", std::move(body), payload))
    return respond(req, refusal->status, "text/plain; charset=utf-8", refusal->text);
  // A reference into the local payload: it ends with this function, so the dialogs read their
  // options before they return.
  const lib::json& args = payload.args;
  if (service == "version") return respond_json(req, impl.ctx->version);
  if (service == "info")
    return respond_json(req, lib::json{{"window", true}, {"dialogs", true}, {"version", impl.ctx->version},
                                       {"web_service_origin", impl.ctx->web_service_origin},
                                       {"system", shell::system_name()}, {"shell", "WebKitGTK"}});
  if (service == "open_dialog") return open_dialog(impl, req, args);
  if (service == "save_dialog") return save_dialog(impl, req, args);
  if (service == "write_text_file") {
    auto p = args.find("path");
    auto c = args.find("contents");
    if (p == args.end() || !p->is_string() || c == args.end() || !c->is_string())
      return respond_error(req, "écriture : arguments path et contents (textes) attendus");
    // The grants filled by save_dialog() are passed along with the data folder, and the write is
    // judged against them. The contents go by reference, which avoids a second copy of a large
    // text.
    auto w = write_text_file(p->get<std::string>(), c->get_ref<const std::string&>(), impl.grants, impl.data_dir);
    if (!w) return respond_error(req, w.error());
    return respond_json(req, nullptr);
  }
  if (service == "open_url") {
    auto u = args.find("url");
    const std::string url = u != args.end() && u->is_string() ? u->get<std::string>() : std::string();
    if (!url_opener_allows(url)) return respond_error(req, "adresse refusée : seules les adresses http: et https: s'ouvrent");
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(impl.window), url.c_str(), GDK_CURRENT_TIME, &err)) {
      std::string msg = std::string("ouverture : ") + (err ? err->message : "échec");
      g_clear_error(&err);
      return respond_error(req, msg);
    }
    // Tells the page that the address has already been opened outside, so it need not open it
    // itself.
    return respond_json(req, lib::json{{"open_in_page", false}});
  }
  respond(req, 404, "text/plain; charset=utf-8", "service inconnu : " + service);
}

// Sorts a request by its path. Page files need the app's origin and GET; bridge routes need our
// own view, an allowed origin and POST. The sender is checked before the method, so a foreign
// caller gets 403 whatever method it used.
void handle_request(Impl& impl, WebKitURISchemeRequest* req) {
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  // The query is cut off so that it takes no part in routing or in finding an embedded file.
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  const std::string method = m ? m : "GET";
  const bool bridge = path.rfind("/ipc/", 0) == 0 || path.rfind("/shell/", 0) == 0;
  if (!bridge) {
    if (origin_of(uri) != kWindowOrigin || method != "GET") return respond(req, 403, "text/plain; charset=utf-8", "forbidden");
    return serve_page(impl, req, path);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // The view and its address may both be null, and each becomes an empty string for the check that
  // follows.
  BridgeRequest facts{uri, header(req, "Origin"), view ? (webkit_web_view_get_uri(view) ?: "") : ""};
  if (view != impl.web_view || !bridge_request_allowed(facts, kWindowOrigin))
    return respond(req, 403, "text/plain; charset=utf-8", "forbidden");
  if (method != "POST") return respond(req, 405, "text/plain; charset=utf-8", "POST attendu");
  // The offsets are the prefix lengths, 5 for "/ipc/" and 7 for "/shell/". Only the command name
  // is decoded, and only after the route has been chosen, so an escape cannot alter the routing.
  if (path.rfind("/ipc/", 0) == 0) return serve_ipc(impl, req, percent_decode(path.substr(5)));
  serve_shell(impl, req, path.substr(7));
}

// Nothing may unwind through WebKit's C frames.
void on_request(WebKitURISchemeRequest* req, gpointer data) {
  try {
    handle_request(*static_cast<Impl*>(data), req);
  } catch (const std::exception& e) {
    respond(req, 500, "text/plain; charset=utf-8", std::string("erreur interne : ") + e.what());
  } catch (...) {
    respond(req, 500, "text/plain; charset=utf-8", "erreur interne");
  }
}

}  // namespace

// Finishes the request, which can be done once per request. The caller keeps its own reference to
// req; body and headers are copied, so temporaries may be passed.
void respond(WebKitURISchemeRequest* req, int status, const std::string& content_type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  // The stream holds its own reference to the bytes and the response one to the stream, so the
  // local references are dropped as soon as each is passed on.
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(body.size()));
  g_object_unref(in);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  // The response takes ownership of the header block, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void respond_json(WebKitURISchemeRequest* req, const lib::json& value) {
  respond(req, 200, "application/json", lib::to_json_text(value));
}

void respond_error(WebKitURISchemeRequest* req, const std::string& text) {
  respond(req, 422, "text/plain; charset=utf-8", text);
}

// Must run before the first page load. The context keeps the address of impl without a destroy
// callback, so impl has to outlive the requests it serves.
void register_scheme(Impl& impl) {
  webkit_web_context_register_uri_scheme(impl.web_context, "corvada", on_request, &impl, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.web_context);
  // Secure: camera capture and local storage as for an https page; CORS-enabled: fetch works.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "corvada");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "corvada");
}

}  // namespace detail
}  // namespace shell::gtk
