// The corvada: scheme of the window: the embedded page (with its security policy), the command
// bridge POST /ipc/<command>, the shell services POST /shell/<service> and the asset route
// GET /asset?path=... with byte ranges. Bridge, services and assets answer only requests of
// the app's own page in the main frame of our web view.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/dispatch.hpp"
#include "lib/guards.hpp"
#include "lib/reply.hpp"
#include "platform/asset_scope.hpp"
#include "platform/gtk_shell/gtk_impl.hpp"

namespace platform {
namespace gtk_detail {

namespace {

using Impl = GtkShell::Impl;

// Larger bounded ranges are answered from the file to its end, which Content-Range states.
constexpr std::uint64_t kMaxRangeInMemory = 64u << 20;

// The asset scope is the path guards' user folders, read afresh at each request.
static std::vector<std::string> user_roots() {
  std::vector<std::string> roots;
  for (const auto& r : lib::allowed_user_roots()) roots.push_back(r.string());
  return roots;
}

// Decodes byte by byte, so the escapes of a multi-byte UTF-8 character join up again in the
// output. A '%' without two hex digits after it is copied as it stands, and '+' stays a plus:
// "a%20b%zz" gives "a b%zz".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // The two digit checks above guarantee that stoi has a number to read and does not throw.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Value of the first parameter named `key`, with any fragment ignored. Pairs are split before they
// are decoded, so an escaped '&' or '=' stays inside its value: "?path=%2Fa%26b" gives "/a&b". A
// missing key, a key without '=' and an empty value all give the empty string.
std::string query_param(const std::string& uri, const std::string& key) {
  auto q = uri.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest(uri);
  rest = rest.substr(q + 1);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// An absent header reads as the empty string, so callers cannot tell it from an empty one.
std::string header(WebKitURISchemeRequest* req, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
  return v ? v : "";
}

// Appends the whole request body to `out`. A request without a body stream succeeds and leaves
// `out` as it was; a read error returns false, and `out` may then hold the part already read. The
// stream reference is owned here and released on both outcomes.
bool read_body(WebKitURISchemeRequest* req, lib::Bytes& out) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return true;
  bool ok = true;
  guint8 buf[64 * 1024];
  for (;;) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
    if (n < 0) {
      g_clear_error(&err);
      ok = false;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  g_object_unref(in);
  return ok;
}

void serve_page(Impl& impl, WebKitURISchemeRequest* req, const std::string& path) {
  // The bare root stands for the window's configured start page; any other path is looked up as
  // given.
  const std::string p = path.empty() || path == "/" ? "/" + impl.ctx->window.url : path;
  const EmbeddedFile* f = impl.ctx->asset(p);
  if (!f) return respond(req, 404, "text/plain; charset=utf-8", "not found");
  respond(req, 200, f->mime, std::string(reinterpret_cast<const char*>(f->data), f->size),
          {{"Content-Security-Policy", impl.csp}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
}

// Turns one POST into an Invocation and hands it to the dispatcher. An octet-stream body travels
// as raw bytes, with the request headers beside it; any other body must be a JSON object of
// arguments. Body errors are answered here with 400, everything later goes through the responder.
void serve_ipc(Impl& impl, WebKitURISchemeRequest* req, const std::string& command) {
  lib::Invocation inv;
  inv.command = command;
  lib::Bytes body;
  if (!read_body(req, body)) return respond(req, 400, "text/plain; charset=utf-8", "corps de requête illisible");
  // A prefix match, so parameters after the media type do not matter.
  if (header(req, "Content-Type").rfind("application/octet-stream", 0) == 0) {
    inv.payload.is_bytes = true;
    inv.payload.bytes = std::move(body);
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    if (h) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer data) {
            // HTTP header names are case-insensitive; lower-casing them here lets later look-ups
            // compare with a single spelling.
            std::string n = name;
            for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            static_cast<lib::Headers*>(data)->emplace_back(std::move(n), value);
          },
          &inv.headers);
    }
  } else {
    std::string text(body.begin(), body.end());
    // With exceptions switched off, bad JSON comes back as a discarded value, tested just below.
    // An empty body counts as an empty argument object.
    auto parsed = lib::json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      return respond(req, 400, "text/plain; charset=utf-8", "corps JSON invalide : un objet d'arguments est attendu");
    inv.payload.args = std::move(parsed);
  }
  // The responder may settle on a worker thread: the answer is finished on the main context.
  g_object_ref(req);
  // The callback owns the reference taken just above, which keeps the request alive after this
  // function returns. It must run exactly once per request: each run finishes the request and
  // gives that reference up.
  inv.responder = lib::Responder([req](lib::Outcome o) {
    struct Done {
      WebKitURISchemeRequest* req;
      lib::Outcome out;
    };
    auto* done = new Done{req, std::move(o)};
    // Runs the function at once when this thread can own the default main context, and otherwise
    // queues it there. Done is heap-allocated because it may have to outlive this call; the
    // function deletes it after answering.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Done*>(p);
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
  // Copied before `inv` is moved away, so that a command can still be rejected when there is no
  // dispatcher or it returns false.
  lib::Responder responder = inv.responder;
  if (!impl.dispatcher || !impl.dispatcher(std::move(inv))) responder.reject(lib::not_found_text(command));
}

// Each service takes its arguments from a JSON object in the body, even those that use none, so a
// malformed body is refused with 400 before the service name is looked at. Failures of a service
// go back as 422 with their text, an unknown name as 404.
void serve_shell(Impl& impl, WebKitURISchemeRequest* req, const std::string& service) {
  lib::Bytes body;
  if (!read_body(req, body)) return respond(req, 400, "text/plain; charset=utf-8", "corps de requête illisible");
  std::string text(body.begin(), body.end());
  auto args = lib::json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
  if (args.is_discarded() || !args.is_object())
    return respond(req, 400, "text/plain; charset=utf-8", "corps JSON invalide : un objet d'arguments est attendu");
  if (service == "version") return respond_json(req, impl.ctx->version);
  if (service == "info") return respond_json(req, lib::json{{"window", true}, {"dialogs", true}, {"version", impl.ctx->version}});
  // Both dialogs take over the request, and with it the duty to answer it.
  if (service == "open_dialog") return open_dialog(impl, req, args);
  if (service == "save_dialog") return save_dialog(impl, req, args);
  if (service == "write_text_file") {
    auto p = args.find("path");
    auto c = args.find("contents");
    if (p == args.end() || !p->is_string() || c == args.end() || !c->is_string())
      return respond_error(req, "écriture : arguments path et contents (textes) attendus");
    auto w = write_text_file(p->get<std::string>(), c->get_ref<const std::string&>(), impl.grants, impl.data_dir);
    if (!w) return respond_error(req, w.error());
    return respond_json(req, nullptr);
  }
  if (service == "open_url") {
    auto u = args.find("url");
    // A missing or non-text url becomes the empty string and goes through the same check as any
    // other address.
    const std::string url = u != args.end() && u->is_string() ? u->get<std::string>() : std::string();
    if (!url_opener_allows(url)) return respond_error(req, "adresse refusée : seules les adresses http: et https: s'ouvrent");
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(impl.window), url.c_str(), GDK_CURRENT_TIME, &err)) {
      std::string msg = std::string("ouverture : ") + (err ? err->message : "échec");
      g_clear_error(&err);
      return respond_error(req, msg);
    }
    return respond_json(req, lib::json{{"open_in_page", false}});
  }
  respond(req, 404, "text/plain; charset=utf-8", "service inconnu : " + service);
}

// Answers with the whole file (200) or one range (206). The path is resolved against the user
// folders before anything is opened, and the stream returned is either the file itself, placed at
// the first byte, or a memory copy of a bounded range.
void serve_asset(WebKitURISchemeRequest* req) {
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  auto file = resolve_asset(query_param(uri, "path"), user_roots());
  // The error text is what tells the cases apart: the missing-file text gives 404, any other
  // refusal 403.
  if (!file) return respond(req, file.error() == kAssetMissingText ? 404 : 403, "text/plain; charset=utf-8", file.error());
  const ByteRange range = parse_byte_range(header(req, "Range"), file->size);
  if (range.kind == ByteRange::Unsatisfiable)
    return respond(req, 416, "text/plain; charset=utf-8", "plage hors du fichier",
                   {{"Content-Range", content_range(range, file->size)}});
  GFile* gf = g_file_new_for_path(file->path.c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(gf, nullptr, &err);
  g_object_unref(gf);
  if (!in) {
    g_clear_error(&err);
    return respond(req, 404, "text/plain; charset=utf-8", kAssetMissingText);
  }
  // An empty file has no last byte; testing the size first keeps the unsigned subtraction from
  // wrapping round.
  std::uint64_t first = 0, last = file->size ? file->size - 1 : 0;
  bool partial = range.kind == ByteRange::Partial;
  if (partial) {
    first = range.first;
    last = range.last;
    // A range of exactly 64 MiB keeps its end. One byte more and it is extended to the end of the
    // file, where the file stream stops by itself and nothing has to be held in memory.
    if (last - first + 1 > kMaxRangeInMemory) last = file->size - 1;
    if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(first), G_SEEK_SET, nullptr, &err)) {
      g_clear_error(&err);
      g_object_unref(in);
      return respond(req, 404, "text/plain; charset=utf-8", kAssetMissingText);
    }
  }
  // Both ends are inclusive: bytes 100 to 199 make a length of 100.
  const std::uint64_t length = file->size ? last - first + 1 : 0;
  GInputStream* body = G_INPUT_STREAM(in);
  // A whole file, or a range reaching its last byte, skips this step and streams straight from
  // disk.
  if (partial && last != file->size - 1) {
    // A bounded range: read it whole so the stream ends where the range ends.
    GBytes* bytes = g_input_stream_read_bytes(G_INPUT_STREAM(in), length, nullptr, &err);
    g_object_unref(in);
    if (!bytes) {
      g_clear_error(&err);
      return respond(req, 404, "text/plain; charset=utf-8", kAssetMissingText);
    }
    body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  // The response holds its own reference to the body, so ours can go.
  g_object_unref(body);
  webkit_uri_scheme_response_set_status(resp, partial ? 206 : 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, file->media_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", file->media_type.c_str());
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  soup_message_headers_append(h, "Content-Length", std::to_string(length).c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (partial) {
    // Built from the range really sent, since `last` may have been moved past the one requested.
    ByteRange sent{ByteRange::Partial, first, last};
    soup_message_headers_append(h, "Content-Range", content_range(sent, file->size).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

// Entry point for each request of the scheme. Paths under /ipc/ and /shell/ and the exact path
// /asset form the bridge, which has the stricter check; everything else is treated as a page file
// and gets 404 when no such asset is embedded.
void on_request(WebKitURISchemeRequest* req, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  // Routes are compared without a query, or "/asset?path=..." would not equal "/asset".
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  const std::string method = m ? m : "GET";
  const bool bridge = path.rfind("/ipc/", 0) == 0 || path.rfind("/shell/", 0) == 0 || path == "/asset";
  if (!bridge) {
    if (origin_of(uri) != kWindowOrigin || method != "GET") return respond(req, 403, "text/plain; charset=utf-8", "forbidden");
    return serve_page(impl, req, path);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // The `?:` form turns a null page address into an empty string, which std::string could not be
  // built from otherwise.
  BridgeRequest facts{uri, header(req, "Origin"), view ? (webkit_web_view_get_uri(view) ?: "") : ""};
  // Checked before the method, so a refused caller gets 403 whatever verb it used. The request
  // must come from our own view and also pass the check on its address, Origin header and the
  // view's current page.
  if (view != impl.web_view || !bridge_request_allowed(facts, kWindowOrigin))
    return respond(req, 403, "text/plain; charset=utf-8", "forbidden");
  if (path == "/asset") {
    if (method != "GET") return respond(req, 405, "text/plain; charset=utf-8", "GET attendu");
    return serve_asset(req);
  }
  if (method != "POST") return respond(req, 405, "text/plain; charset=utf-8", "POST attendu");
  // "/ipc/" is 5 bytes long and "/shell/" 7. The command name is percent-decoded, the service name
  // is used as it stands.
  if (path.rfind("/ipc/", 0) == 0) return serve_ipc(impl, req, percent_decode(path.substr(5)));
  serve_shell(impl, req, path.substr(7));
}

}  // namespace

// Finishes the request, so it must be called once for each request, on the main context. The body
// is copied into the GBytes, and the caller's string may go away as soon as this returns; each
// object created here is released once the next one holds it.
void respond(WebKitURISchemeRequest* req, int status, const std::string& content_type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(body.size()));
  g_object_unref(in);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void respond_json(WebKitURISchemeRequest* req, const lib::json& value) {
  respond(req, 200, "application/json", lib::to_json_text(value));
}

// The same status as a failed command, so the page can handle both alike: 422 with the plain error
// text as body.
void respond_error(WebKitURISchemeRequest* req, const std::string& text) {
  respond(req, 422, "text/plain; charset=utf-8", text);
}

// `impl` is passed as a bare pointer with no destroy callback, so it must outlive every request
// the context can deliver.
void register_scheme(Impl& impl) {
  webkit_web_context_register_uri_scheme(impl.web_context, "corvada", on_request, &impl, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.web_context);
  // Secure: camera capture and local storage as for an https page; CORS-enabled: fetch works.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "corvada");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "corvada");
}

}  // namespace gtk_detail
}  // namespace platform
