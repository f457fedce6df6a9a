// The desktop shell's application, window and web view: identity, window "main" 1280×800,
// persistent website data (0700), navigation and permission policy, events to the page.
#include <cstdio>
#include <utility>

#include "lib/reply.hpp"
#include "platform/download_target.hpp"
#include "shell/gtk/gtk_impl.hpp"

namespace shell::gtk {

namespace {

using Impl = GtkShell::Impl;

// The null test comes first because WebKit returns a null address for a view that has loaded
// nothing yet.
bool is_own_origin(const char* uri) { return uri && origin_of(uri) == kWindowOrigin; }

// Links to the web leave through the URL opener; nothing else leaves the app's origin.
void hand_to_opener(Impl& impl, const char* uri) {
  // Addresses the opener does not allow are dropped silently: the callers have already decided
  // that the navigation will not happen in the view.
  if (!uri || !url_opener_allows(uri)) return;
  GError* err = nullptr;
  // A failed launch is not reported to the page; the error is released and the click has no
  // effect.
  if (!gtk_show_uri_on_window(GTK_WINDOW(impl.window), uri, GDK_CURRENT_TIME, &err)) g_clear_error(&err);
}

// Decides where a navigation goes, in a fixed order: the app's own pages load in place, data made
// by the page becomes a download, and what remains is ignored after a possible hand-over to the
// opener. Returning TRUE tells WebKit that the decision has been taken here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
  // The cast holds because response decisions have already returned, and the two remaining types,
  // navigation and new window, share this class.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The type is tested as well as the origin, so a new-window request for one of the app's own
  // addresses is not accepted here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The page's own links to data it made (<a download> of a data: or blob: URL) become files
  // in Downloads; they never replace the page.
  if (uri && is_own_origin(webkit_web_view_get_uri(impl.web_view)) && platform::is_page_download_uri(uri, kWindowOrigin)) {
    // The test above looks at the page now shown as well as the link, so a foreign page could not
    // start a download this way. on_download_started() checks the resulting download again.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // Without a click or key press the address is simply dropped, so a script or a redirect cannot
  // launch the browser by itself.
  if (webkit_navigation_action_is_user_gesture(action)) hand_to_opener(impl, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open and target=_blank: never a second web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (webkit_navigation_action_is_user_gesture(action))
    hand_to_opener(impl, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // A null widget tells WebKit that no new view is provided, so the page's window.open call yields
  // no window.
  return nullptr;
}

// The camera (video only, and its device list) for the app's own page; every other permission
// (microphone, location, notifications, ...) is refused.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Refusal is the starting value, so a kind of request that is not named below is denied without
  // further code.
  bool allow = false;
  const bool own = is_own_origin(webkit_web_view_get_uri(view));
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // A request for camera and microphone together is refused as a whole, because the two cannot
    // be granted separately here: video alone passes, video with audio does not.
    allow = own && webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_audio_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allow = own;  // the camera's label in the device list
  }
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// Chooses the file for a download that on_download_started() has accepted. The chosen path is
// recorded in downloads_running, so later choices can take into account a file that may not exist
// on disk yet.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  const auto dir = platform::downloads_folder();
  // A missing folder is turned into the same failed result as an unsuccessful name choice, so one
  // branch below reports both.
  auto target = dir.empty() ? hc::Expected<std::filesystem::path>(hc::fail("Téléchargements : HOME absent"))
                            : platform::download_target(dir, suggested ? suggested : "", impl.downloads_running);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().c_str());
    impl.download_log.push_back(target.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  // This WebKit call takes the destination as a file: URI and not as a plain path.
  // on_download_finished() makes the reverse conversion.
  gchar* file_uri = g_filename_to_uri(target->c_str(), nullptr, nullptr);
  if (!file_uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  impl.downloads_running.insert(*target);
  // The download carries its own copy of the path, which g_free releases with it. release_target()
  // reads it to know which entry to erase, whichever way the download ends.
  g_object_set_data_full(G_OBJECT(download), "hc-target", g_strdup(target->c_str()), g_free);
  return TRUE;
}

// The destination is free again for the next choice once its download has ended.
void release_target(Impl& impl, WebKitDownload* download) {
  // A download that ended before a destination was chosen has no such value and nothing to
  // release. After a failure this runs twice, and the second erase finds nothing.
  if (const auto* t = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "hc-target")))
    impl.downloads_running.erase(std::filesystem::path(t));
}

// Runs at the end of each accepted download. The target is released before the failure test, so
// both outcomes free it.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  release_target(impl, download);
  // "finished" follows "failed" too: only a download that did not fail saved a file.
  if (g_object_get_data(G_OBJECT(download), "hc-failed")) return;
  const char* dest = webkit_download_get_destination(download);
  gchar* path = dest ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
  if (path) impl.download_log.push_back(path);
  g_free(path);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  release_target(impl, download);
  // The mark has to be set here because "finished" is emitted after this signal, and
  // on_download_finished() would otherwise log the destination as a saved file.
  g_object_set_data(G_OBJECT(download), "hc-failed", GINT_TO_POINTER(1));
  const std::string text = std::string("Téléchargement échoué : ") + (error ? error->message : "?");
  std::fprintf(stderr, "%s\n", text.c_str());
  impl.download_log.push_back(text);
}

// Only the page's own downloads (data: and blob: links it made) reach Downloads; anything else
// the web view would save (an attachment of another origin, a link of another page) is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The signal belongs to the web context and not to one view, so the originating view is compared
  // as well as the address.
  if (webkit_download_get_web_view(download) != impl.web_view || !uri || !platform::is_page_download_uri(uri, kWindowOrigin)) {
    webkit_download_cancel(download);
    return;
  }
  // If a file appears at the chosen path in the meantime, the download fails instead of replacing
  // it.
  webkit_download_set_allow_overwrite(download, FALSE);
  // The handlers are connected while the download is just starting, before WebKit asks for a
  // destination; refused downloads never get them.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), &impl);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), &impl);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), &impl);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !impl.hooks.page_loaded) return;
  // The hook is taken out of impl before it is called, so a load that it triggers itself cannot
  // run it a second time.
  auto hook = std::exchange(impl.hooks.page_loaded, nullptr);  // the first load only
  hook(WindowParts{impl.self, GTK_WINDOW(impl.window), impl.web_view, impl.indicator, &impl.menu_items,
                   &impl.download_log});
}

// Decodes the embedded icons in their given order, leaving out those that cannot be decoded. The
// caller owns the list and one reference on each image; a null list means that there is no usable
// icon.
GList* icon_list(const lib::ApplicationContext& ctx) {
  GList* list = nullptr;
  for (const auto& f : ctx.icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, f.data, f.size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns its image, so the list takes a reference that survives the loader's
      // release below.
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pb));
    } else {
      // A loader has to be closed before its last reference goes, even after a failed write; its
      // result no longer matters.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return list;
}

// The video runner pumps frames on requestVideoFrameCallback, which WebKitGTK keeps behind a
// feature setting: turned on here when the engine has it off (the page falls back to
// animation frames where the engine lacks it).
void enable_video_frame_callback(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    // Features are found by identifier, so an engine that does not list this one simply leaves the
    // loop without changing a setting.
    if (g_strcmp0(webkit_feature_get_identifier(f), "RequestVideoFrameCallbackEnabled") == 0 &&
        !webkit_settings_get_feature_enabled(settings, f))
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(features);
#else
  (void)settings;
#endif
}

// Builds the context, the view and the window in dependency order: storage first, then the scheme
// and the download handler on the context, then the view bound to that context, and the page load
// once all signals are connected. An earlier load could miss the scheme or a policy handler.
void create_window(Impl& impl) {
  const lib::ApplicationContext& ctx = *impl.ctx;
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + ctx.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", impl.data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  impl.web_context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the one from its creation is
  // released.
  g_object_unref(data);
  detail::register_scheme(impl);
  g_signal_connect(impl.web_context, "download-started", G_CALLBACK(on_download_started), &impl);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (impl.hooks.software_rendering)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  enable_video_frame_callback(settings);
  // Mock cameras exist only in the test build: a real run sees the real devices or none.
  if (impl.hooks.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // The web context can be set only while the view is being constructed, hence g_object_new with
  // properties instead of a later setter.
  impl.web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "settings",
                                               settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(impl.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.web_view, "create", G_CALLBACK(on_create), &impl);
  g_signal_connect(impl.web_view, "permission-request", G_CALLBACK(on_permission), &impl);
  g_signal_connect(impl.web_view, "load-changed", G_CALLBACK(on_load_changed), &impl);

  impl.window = gtk_application_window_new(impl.app);
  gtk_window_set_title(GTK_WINDOW(impl.window), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), ctx.window.width, ctx.window.height);
  gtk_window_set_resizable(GTK_WINDOW(impl.window), ctx.window.resizable ? TRUE : FALSE);
  if (GList* icons = icon_list(ctx)) {
    // The default list serves windows opened later, the second call this window. GTK keeps its own
    // references, so the local list is then freed in full.
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(GTK_WINDOW(impl.window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.web_view));
  const std::string url = std::string(kWindowOrigin) + "/" + ctx.window.url;
  webkit_web_view_load_uri(impl.web_view, url.c_str());
  gtk_widget_show_all(impl.window);
}

// The first activation creates the window and runs the setup hook; a later one just brings the
// existing window forward, so setup does not run twice.
void on_activate(GApplication*, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  if (impl.window) {
    gtk_window_present(GTK_WINDOW(impl.window));
    return;
  }
  create_window(impl);
  // Setup runs after the window exists, so it may emit events or use the window methods. A failure
  // ends the main loop, and run() returns 101.
  if (impl.setup) {
    auto s = impl.setup(*impl.self);
    if (!s) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().c_str());
      std::fflush(stderr);
      impl.self->exit(101);
    }
  }
}

}  // namespace

GtkShell::GtkShell(int argc, char** argv) : GtkShell(argc, argv, WindowHooks{}) {}

// The Impl lives on the heap at a fixed address, which matters because signal handlers keep a raw
// pointer to it.
GtkShell::GtkShell(int argc, char** argv, WindowHooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->argc = argc;
  impl_->argv = argv;
  impl_->hooks = std::move(hooks);
}

// Each member is tested because build() may have stopped early or never run. The asset server is
// stopped before the GTK objects are released.
GtkShell::~GtkShell() {
  if (impl_->assets) impl_->assets->stop();
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->app) g_object_unref(impl_->app);
}

void GtkShell::add_service(lib::ShellService) {}

// The first state wins and a second call returns false. Only the address is kept, so the state
// must outlive its use by the shell.
bool GtkShell::manage_state(lib::AppState& state) {
  if (impl_->state) return false;
  impl_->state = &state;
  return true;
}

// The hook is stored here and called from on_activate(), so it has no effect once the window has
// been created.
void GtkShell::set_setup(std::function<hc::Expected<void>(lib::Shell&)> setup) { impl_->setup = std::move(setup); }
void GtkShell::set_dispatcher(std::function<bool(lib::Invocation)> d) { impl_->dispatcher = std::move(d); }

// Prepares what run() needs, stopping at the first failure. The application object comes last, so
// after a failed first build run() finds none and returns 101. The context is kept by address and
// must outlive the shell.
hc::Expected<void> GtkShell::build(const lib::ApplicationContext& ctx) {
  impl_->ctx = &ctx;
  if (!gtk_init_check(&impl_->argc, &impl_->argv))
    return hc::fail("affichage indisponible : la fenêtre demande DISPLAY ou WAYLAND_DISPLAY (sinon --serve)");
  impl_->data_dir = app_data_dir(ctx.identifier);
  auto dir = ensure_private_dir(impl_->data_dir);
  if (!dir) return dir;
  // The web view's media player streams http(s) only: local files come from a loopback server.
  impl_->assets = std::make_unique<http::AssetServer>(kWindowOrigin);
  auto served = impl_->assets->start();
  if (!served) return served;
  // The policy includes the asset server's origin, so it can be computed only after start() has
  // succeeded.
  impl_->csp = lib::content_security_policy(ctx, kWindowOrigin, impl_->assets->origin());
  g_set_prgname(ctx.identifier.c_str());
  g_set_application_name(ctx.product_name.c_str());
  // Several instances may run, as with any window of the shell's default configuration.
  impl_->app = gtk_application_new(ctx.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!impl_->app) return hc::fail("GtkApplication impossible à créer");
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
  return {};
}

int GtkShell::run() {
  if (!impl_->app) return 101;
  // No arguments are passed on, so GApplication does not parse the command line; GTK already
  // received it in build().
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  // g_application_quit() carries no exit code, so a code given to exit() replaces the loop's own
  // status.
  return impl_->exit_requested ? impl_->exit_code : status;
}

hc::Expected<void> GtkShell::create_tray(const lib::TraySpec& spec, std::function<void(const std::string&)> on_menu) {
  // The callback is stored before the menu is built, so it is in place by the time an entry can be
  // activated.
  impl_->on_tray = std::move(on_menu);
  return detail::build_tray(*impl_, spec);
}

// Queues a script that passes the event to the page. Success means the script was handed over, not
// that the page received it: the result of the evaluation is not read, and the && guard drops the
// event while the page has no receiver.
hc::Expected<void> GtkShell::emit(const std::string& event, const lib::json& payload) {
  if (!impl_->web_view) return hc::fail("aucune fenêtre");
  // Two JSON strings are two valid JavaScript string literals.
  struct Job {
    WebKitWebView* view;
    std::string script;
  };
  // The payload is encoded twice, so the page receives text to parse: {"a":1} is first serialised
  // and then becomes the literal "{\"a\":1}". Quotes or line breaks in the data therefore cannot
  // end the literal.
  auto* job = new Job{impl_->web_view, "window.__HC_EMIT__ && window.__HC_EMIT__(" + lib::json(event).dump() + ", " +
                                           lib::json(lib::to_json_text(payload)).dump() + ");"};
  // Runs at once on the main thread, later from the main loop when called from elsewhere.
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        webkit_web_view_evaluate_javascript(j->view, j->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return {};
}

// False until on_activate() has created the window, even for "main".
bool GtkShell::has_window(const std::string& label) { return label == "main" && impl_->window; }

hc::Expected<void> GtkShell::show_window(const std::string& label) {
  if (!has_window(label)) return hc::fail("fenêtre introuvable");
  // Showing handles a hidden window and deiconify a minimised one; both calls are needed because
  // either state may apply.
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}

hc::Expected<void> GtkShell::focus_window(const std::string& label) {
  if (!has_window(label)) return hc::fail("fenêtre introuvable");
  gtk_window_present(GTK_WINDOW(impl_->window));
  return {};
}

// The code is stored before the loop is asked to stop, so run() finds it on return. A repeated
// call replaces the code, and before build() it is merely recorded.
void GtkShell::exit(int code) {
  impl_->exit_requested = true;
  impl_->exit_code = code;
  if (!impl_->app) return;
  g_main_context_invoke(
      nullptr,
      [](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
      },
      impl_->app);
}

}  // namespace shell::gtk
