// The window's smoke driver (the test build only), on when HC_WINDOW_SMOKE names a screenshot
// file: once the page has loaded it makes command round trips through the in-window bridge,
// loads an image and plays a video through asset URLs, analyses a clip with the video runner
// when HC_WINDOW_SMOKE_VIDEO_RUN names one, registers the station and reads the version line of
// the network panel (against the web service that HC_WEB_SERVICE_ORIGIN names), tries to
// navigate away, clicks the tray's "start" item twice, waits for the two start-monitor events
// in the page, with HC_WINDOW_SMOKE_WATCH=1 follows the night watch that start runs on a mock
// camera, answers the save, open and folder dialogs (with HC_WINDOW_SMOKE_DIALOG_DIR) and
// writes the saved file, runs the lab and its downloads (with HC_WINDOW_SMOKE_COSMOS=1), writes
// a screenshot of the web view, prints one line "HC-SMOKE <json>" and clicks "quit". Any
// failure prints "HC-SMOKE-FAILED <reason>" and ends with exit code 3.
#include "support_shell/window_smoke.hpp"

#include <cairo.h>

#include <cstdio>
#include <cstdlib>

#include "shell/gtk/window_hooks.hpp"

namespace support_shell {

namespace {

using shell::gtk::WindowParts;

// The whole run's bound, for a page that never answers: generous, as every stage below waits for
// what the page reaches and a loaded machine (software rendering under Xvfb) may take minutes.
constexpr guint kWatchdogSeconds = 480;

const char* kRoundTrip = R"JS(
const b = await import('/bridge.js');
window.__hcSmoke = [];
b.listen('start-monitor', (e) => window.__hcSmoke.push(e.payload));
const out = { href: location.href, inWindow: b.inWindow() };
out.radiant = await b.invoke('radiant_status', { unixMs: 1723680000000, lat: 45, lon: 5 });
try { await b.invoke('no_such_command', {}); out.notFound = null; } catch (e) { out.notFound = String(e); }
try { await b.invoke('radiant_status', {}); out.argError = null; } catch (e) { out.argError = String(e); }
out.version = await b.getVersion();
out.info = await b.capabilities();
try { await b.openUrl('file:///etc/passwd'); out.opener = 'opened'; } catch (e) { out.opener = String(e); }
out.camera = !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
const page = await fetch('/index.html');
out.csp = page.headers.get('Content-Security-Policy');
out.jsType = (await fetch('/bridge.js')).headers.get('Content-Type');
const prev = localStorage.getItem('hc_smoke_runs');
localStorage.setItem('hc_smoke_runs', String(Number(prev || 0) + 1));
out.storedRuns = prev;
if (asset) {
  const img = new Image();
  img.src = b.assetUrl(asset);
  try { await img.decode(); out.image = { width: img.naturalWidth, height: img.naturalHeight }; }
  catch (e) { out.image = String(e); }
}
if (video) {
  // Plays through GStreamer: metadata, then a seek that needs a byte range.
  const v = document.createElement('video');
  v.muted = true;
  v.preload = 'auto';
  document.body.appendChild(v);
  const wait = (ev) => new Promise((res) => {
    const t = setTimeout(() => res('timeout'), 15000);
    v.addEventListener(ev, () => { clearTimeout(t); res('ok'); }, { once: true });
    v.addEventListener('error', () => { clearTimeout(t); res('error ' + (v.error && v.error.code)); }, { once: true });
  });
  const loaded = wait('loadedmetadata');
  v.crossOrigin = 'anonymous';
  v.src = b.assetUrl(video);
  out.video = { loaded: await loaded };
  out.video.width = v.videoWidth;
  out.video.duration = v.duration;
  const seeked = wait('seeked');
  v.currentTime = 2.0;
  out.video.seeked = await seeked;
  out.video.time = v.currentTime;
  // Frames are read back as the video runner does: the canvas must not be tainted.
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d', { willReadFrequently: true });
  g.drawImage(v, 0, 0);
  try { out.video.pixels = g.getImageData(0, 0, c.width, c.height).data.length; } catch (e) { out.video.pixels = String(e); }
  v.remove();
}
if (refused) {
  const img = new Image();
  img.src = b.assetUrl(refused);
  try { await img.decode(); out.refused = 'shown'; } catch (e) { out.refused = 'refused'; }
}
// The network panel in the window: the station's description, its registration and the
// version line, read by the page's own request (the window's policy lists the web service).
{
  const host = await import('/host.js');
  const net = await import('/network.js');
  out.hardware = host.hardwareText(await host.networkHost());
  localStorage.setItem('hc_station_gps_v1', '45.188, 5.7245');
  out.nodeId = await net.connectToHalvorn();
  const line = document.querySelector('#event-log .log-entry');
  out.connectLine = line ? line.lastChild.textContent.trim() : '';
  out.status = document.getElementById('dovrenet-status').textContent;
  await net.checkAppUpdate();
  out.appver = document.getElementById('dovrenet-appver').textContent;
}
// Navigation away from the app's origin is refused (a loopback address, in case it were not).
location.href = 'http://127.0.0.1:9/elsewhere';
await new Promise((r) => setTimeout(r, 400));
out.afterNavigation = location.href;
return JSON.stringify(out);
)JS";

const char* kAwaitEvents = R"JS(
const t0 = Date.now();
while ((window.__hcSmoke || []).length < 2 && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 50));
return JSON.stringify(window.__hcSmoke || []);
)JS";

const char* kDialogs = R"JS(
const b = await import('/bridge.js');
const out = {};
const saved = await b.saveDialog({ defaultPath: 'rapport-test.html', title: 'Enregistrer le rapport',
                                   filters: [{ name: 'HTML', extensions: ['html'] }] });
out.saved = saved;
if (saved) {
  await b.writeTextFile(saved, '<p>é</p>');
  out.written = true;
  try { await b.writeTextFile(saved, 'again'); out.second = 'written'; } catch (e) { out.second = String(e); }
}
// The page's own dialog service (dialogs.js) answers with the window's native dialogs.
const s = await import('/dialogs.js');
out.opened = await s.openDialog({ multiple: true, filters: [{ name: 'Images ciel', extensions: ['png', 'jpg'] }] });
out.folder = await s.openDialog({ directory: true, title: "Choisir un dossier d'images du ciel" });
return JSON.stringify(out);
)JS";

// The Video stage (HC_WINDOW_SMOKE_VIDEO_RUN names a clip): the page's video runner analyses
// the clip through the in-window bridge, as the user would start it, up to the report.
const char* kVideoRun = R"JS(
// The runner, its state, the pump and the pump's probe, each from the module that owns it.
const m = { ...(await import('/video.js')), ...(await import('/video_state.js')),
            ...(await import('/video_pump.js')), ...(await import('/probes.js')) };
const out = { rvfc: m.hasVideoFrameCallback() };
document.querySelector('[data-nav="video"]').click();
m.loadVideo(clip);
const v = document.getElementById('video-el');
out.crossOrigin = v.crossOrigin;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let t0 = Date.now();
while (!(v.readyState >= 2 && v.videoWidth) && !v.error && Date.now() - t0 < 120000) await sleep(50);
out.width = v.videoWidth;
document.getElementById('video-rate').value = '2';
await m.startVideoAnalysis();
await sleep(1000);
out.pump = m.pumpMode();
t0 = Date.now();
while (!m.videoState.videoReport && Date.now() - t0 < 300000) await sleep(100);
const r = m.videoState.videoReport;
out.pushed = m.videoState.videoFramesPushed;
out.report = r ? { file: r.file, frames: r.frames, width: r.width, height: r.height,
                   events: r.events.map((e) => ({ class: e.class, n_points: e.n_points })) } : null;
out.cards = document.querySelectorAll('#video-events .video-card.event').length;
out.summary = document.getElementById('video-summary').textContent;
out.journal = Array.from(document.querySelectorAll('#event-log .log-entry')).slice(0, 6).map((e) => e.textContent);
return JSON.stringify(out);
)JS";

// The lab stage (HC_WINDOW_SMOKE_COSMOS=1): the "spiral" preset at 100 000 particles, the
// canvas read back and the screenshot button; then, one at a time (kLink), two data: links of
// one name, a blob: link and a link to another origin (which must not download). A second
// navigation of the frame would cancel a first one still waiting for its policy decision: each
// link is clicked once the download before it has ended.
const char* kCosmos = R"JS(
const out = { downloads: 0 };
document.querySelector('[data-nav="lab"]').click();
document.getElementById('cosmos-nsel').value = '100000';
document.getElementById('btn-preset-spiral').click();
const { labProbe } = await import('/probes.js');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const t0 = Date.now();
let p = labProbe();
while (Date.now() - t0 < 120000) {
  p = labProbe();
  if (p.renderer && p.renderer.hasFrame() && p.renderer.state.timeMyr > 0) break;
  if (/^Erreur/.test(document.getElementById('cosmos-caption').textContent)) break;
  await sleep(100);
}
out.caption = document.getElementById('cosmos-caption').textContent;
out.webgl2 = !!p.renderer;
if (p.renderer && p.renderer.hasFrame()) {
  await sleep(1500);
  out.n = p.renderer.state.n;
  out.timeMyr = p.renderer.state.timeMyr;
  const img = new Image();
  img.src = p.renderer.screenshot();
  await img.decode();
  const c = document.createElement('canvas');
  c.width = img.width;
  c.height = img.height;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let bright = 0;
  const colours = new Set();
  for (let i = 0; i < d.length; i += 4) {
    if (d[i] + d[i + 1] + d[i + 2] > 300) bright += 1;
    if (colours.size < 4096) colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
  }
  out.canvas = { width: c.width, height: c.height, bright, colours: colours.size };
  document.getElementById('btn-cosmos-shot').click();
  out.downloads += 1;
}
return JSON.stringify(out);
)JS";

// One download link of the lab stage, clicked as the page's own links are: `href` (or, when
// `blob` is given, a blob: address of that text) under the name `name`.
const char* kLink = R"JS(
const a = document.createElement('a');
a.href = blob ? URL.createObjectURL(new Blob([blob], { type: 'text/plain' })) : href;
a.download = name;
document.body.appendChild(a);
a.click();
a.remove();
return JSON.stringify({ href: location.href });
)JS";

struct LabLink {
  const char* href;
  const char* blob;
  const char* name;
  bool downloads;  // a page's own download, that lands in Downloads
};
constexpr LabLink kLabLinks[] = {
    {"data:text/plain,un", "", "meme-nom.txt", true},
    {"data:text/plain,deux", "", "meme-nom.txt", true},
    {"", "trois", "../blob.txt", true},
    {"http://127.0.0.1:9/ailleurs.png", "", "ailleurs.png", false},
};

// The night watch started by the tray's "start" on a mock camera: frames counted in the HUD,
// then a stop that shows the morning review.
const char* kWatch = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = () => document.getElementById('event-log').textContent;
const frames = () => parseInt(document.getElementById('cam-hud-frames').textContent.replace(/\D/g, ''), 10) || 0;
const t0 = Date.now();
const out = {};
while (!/Veille de nuit démarrée/.test(log()) && Date.now() - t0 < 120000) await sleep(100);
out.started = /Veille de nuit démarrée/.test(log());
out.cameraError = /Caméra inaccessible/.test(log());
while (out.started && frames() < 100 && Date.now() - t0 < 240000) await sleep(100);
out.frames = frames();
out.engine = document.getElementById('cam-hud-engine').textContent;
document.getElementById('btn-cam-stop').click();
while (!/Veille terminée/.test(log()) && Date.now() - t0 < 300000) await sleep(100);
const done = Array.from(document.querySelectorAll('#event-log .log-entry')).map((e) => e.textContent).find((t) => /Veille terminée/.test(t));
out.stopped = done ? done.replace(/^\S+\s/, '') : null;
out.review = !document.getElementById('cam-review').classList.contains('hidden');
out.armed = localStorage.getItem('hc_watch_armed_v1');
return JSON.stringify(out);
)JS";

struct Smoke {
  WindowParts parts;
  std::string png;     // the screenshot's path
  bool watch = false;  // HC_WINDOW_SMOKE_WATCH=1: the night watch stage, on the mock camera
  lib::json report = lib::json::object();
  std::string dialog_dir;  // HC_WINDOW_SMOKE_DIALOG_DIR: the dialog stage answers from this folder
  lib::json dialogs_seen = lib::json::array();
  lib::json cosmos;          // the lab stage's page result
  int downloads_wanted = 0;  // downloads the lab stage started
  int download_polls = 0;
  std::size_t lab_link = 0;  // the next of kLabLinks
};

void fail(Smoke* s, const std::string& why) {
  std::fprintf(stderr, "HC-SMOKE-FAILED %s\n", why.c_str());
  std::fflush(stderr);
  s->parts.shell->exit(3);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Activates a tray menu item as a click would; false when the menu has no such item.
bool activate_tray_item(const WindowParts& parts, const std::string& id) {
  for (const auto& [item_id, w] : *parts.tray_items)
    if (item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(w));
      return true;
    }
  return false;
}

bool finish_js(WebKitWebView* view, GAsyncResult* res, Smoke* s, lib::json& out) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(view, res, &err);
  if (!v) {
    fail(s, std::string("script : ") + (err ? err->message : "?"));
    g_clear_error(&err);
    return false;
  }
  char* text = jsc_value_to_string(v);
  out = lib::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  g_object_unref(v);
  if (out.is_discarded()) {
    fail(s, "réponse du script illisible");
    return false;
  }
  return true;
}

void on_snapshot(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (!surface) {
    fail(s, std::string("capture : ") + (err ? err->message : "?"));
    g_clear_error(&err);
    return;
  }
  cairo_status_t st = cairo_surface_write_to_png(surface, s->png.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return fail(s, "capture : écriture PNG impossible");
  s->report["screenshot"] = s->png;
  GtkWindow* win = s->parts.window;
  int w = 0, h = 0;
  gtk_window_get_size(win, &w, &h);
  s->report["window"] = lib::json{{"title", gtk_window_get_title(win) ? gtk_window_get_title(win) : ""},
                                  {"width", w}, {"height", h}, {"resizable", gtk_window_get_resizable(win) == TRUE},
                                  {"icons", g_list_length(gtk_window_get_icon_list(win))}};
  lib::json items = lib::json::array();
  for (const auto& [id, item] : *s->parts.tray_items)
    items.push_back(lib::json{{"id", id}, {"text", gtk_menu_item_get_label(GTK_MENU_ITEM(item))},
                              {"enabled", gtk_widget_get_sensitive(item) == TRUE}});
  const char* title = s->parts.indicator ? app_indicator_get_title(s->parts.indicator) : nullptr;
  s->report["tray"] = lib::json{{"title", title ? title : ""}, {"items", items}};
  std::printf("HC-SMOKE %s\n", s->report.dump().c_str());
  std::fflush(stdout);
  (void)activate_tray_item(s->parts, "show");
  // HC_WINDOW_SMOKE_END=close closes the window instead, which ends the program too.
  if (env("HC_WINDOW_SMOKE_END") == "close")
    gtk_window_close(s->parts.window);
  else if (!activate_tray_item(s->parts, "quit"))
    fail(s, "élément quit absent");
}

void snapshot(Smoke* s) {
  webkit_web_view_get_snapshot(s->parts.web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_snapshot, s);
}

// Answers the file choosers as a user would: the save dialog in the stage's folder under its
// proposed name (confirming the replacement of an existing file), the open dialog with the images of that folder (a.png, b.png), the folder dialog with it.
gboolean answer_dialogs(gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    // "Replace the existing file?": yes.
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
      continue;
    }
    if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    GtkFileChooser* fc = GTK_FILE_CHOOSER(l->data);
    int step = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(fc), "hc-smoke-step"));
    g_object_set_data(G_OBJECT(fc), "hc-smoke-step", GINT_TO_POINTER(step + 1));
    const GtkFileChooserAction action = gtk_file_chooser_get_action(fc);
    if (step == 0) {
      lib::json seen{{"title", gtk_window_get_title(GTK_WINDOW(fc)) ?: ""},
                     {"action", action == GTK_FILE_CHOOSER_ACTION_SAVE ? "save"
                                : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder" : "open"},
                     {"multiple", gtk_file_chooser_get_select_multiple(fc) == TRUE}};
      lib::json filters = lib::json::array();
      GSList* fl = gtk_file_chooser_list_filters(fc);
      for (GSList* f = fl; f; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)) ?: "");
      g_slist_free(fl);
      seen["filters"] = filters;
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        char* name = gtk_file_chooser_get_current_name(fc);
        seen["name"] = name ? name : "";
        g_free(name);
      }
      s->dialogs_seen.push_back(seen);
      gtk_file_chooser_set_current_folder(fc, s->dialog_dir.c_str());
      continue;
    }
    bool ready = step >= 50;  // five seconds at most for the folder to load
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN) {
      GSList* files = gtk_file_chooser_get_filenames(fc);
      ready = ready || g_slist_length(files) == 2;
      g_slist_free_full(files, g_free);
      // Everything the filter shows (a.png and b.png), once the folder has loaded.
      if (!ready) gtk_file_chooser_select_all(fc);
    } else {
      ready = ready || step >= 3;
    }
    if (ready) gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
  }
  g_list_free(tops);
  return G_SOURCE_CONTINUE;
}

void next_lab_link(Smoke* s);

// Waits for the lab stage's downloads started so far to end (a minute at most for each, as a
// loaded machine saves late), then clicks the next link; after the last, reports them. A link
// that must not download is given a second to show it did not.
gboolean await_downloads(gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  const bool done = int(s->parts.downloads->size()) >= s->downloads_wanted;
  if (!done && ++s->download_polls < 600) return G_SOURCE_CONTINUE;
  s->download_polls = 0;
  next_lab_link(s);
  return G_SOURCE_REMOVE;
}

void report_lab(Smoke* s) {
  s->cosmos["saved"] = *s->parts.downloads;
  s->report["cosmos"] = s->cosmos;
  snapshot(s);
}

void on_lab_link(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  lib::json page;
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, page)) return;
  const LabLink& link = kLabLinks[s->lab_link++];
  if (link.downloads) {
    s->downloads_wanted += 1;
    s->cosmos["downloads"] = s->downloads_wanted;
    g_timeout_add(100, await_downloads, s);
    return;
  }
  g_timeout_add(1000, [](gpointer data) -> gboolean {
    auto* s = static_cast<Smoke*>(data);
    next_lab_link(s);
    return G_SOURCE_REMOVE;
  }, s);
}

void next_lab_link(Smoke* s) {
  if (s->lab_link == std::size(kLabLinks)) {
    // Read after the last link: a link of another origin that navigated would show here.
    webkit_web_view_call_async_javascript_function(
        s->parts.web_view, "return JSON.stringify({ href: location.href });", -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<Smoke*>(data);
          lib::json page;
          if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, page)) return;
          s->cosmos["href"] = page.value("href", "");
          report_lab(s);
        },
        s);
    return;
  }
  const LabLink& link = kLabLinks[s->lab_link];
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "href", g_variant_new_string(link.href));
  g_variant_builder_add(&args, "{sv}", "blob", g_variant_new_string(link.blob));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(link.name));
  webkit_web_view_call_async_javascript_function(s->parts.web_view, kLink, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, on_lab_link, s);
}

void on_cosmos(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, s->cosmos)) return;
  s->downloads_wanted = s->cosmos.value("downloads", 0);
  g_timeout_add(100, await_downloads, s);
}

void after_dialogs(Smoke* s) {
  if (env("HC_WINDOW_SMOKE_COSMOS") != "1") return snapshot(s);
  webkit_web_view_call_async_javascript_function(s->parts.web_view, kCosmos, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_cosmos, s);
}

void on_dialogs(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  lib::json page;
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, page)) return;
  page["seen"] = s->dialogs_seen;
  s->report["dialogs"] = page;
  after_dialogs(s);
}

void run_dialogs(Smoke* s);

void on_watch(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  lib::json watch;
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, watch)) return;
  s->report["watch"] = watch;
  run_dialogs(s);
}

void on_events(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  lib::json events;
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, events)) return;
  s->report["events"] = events;
  if (s->watch)
    return webkit_web_view_call_async_javascript_function(s->parts.web_view, kWatch, -1, nullptr, nullptr, nullptr,
                                                          nullptr, on_watch, s);
  run_dialogs(s);
}

void run_dialogs(Smoke* s) {
  if (s->dialog_dir.empty()) return after_dialogs(s);
  g_timeout_add(100, answer_dialogs, s);
  webkit_web_view_call_async_javascript_function(s->parts.web_view, kDialogs, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_dialogs, s);
}

void tray_stage(Smoke* s);

void on_video_run(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  lib::json run;
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, run)) return;
  s->report["video_run"] = run;
  tray_stage(s);
}

void on_round_trip(GObject* obj, GAsyncResult* res, gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  lib::json page;
  if (!finish_js(WEBKIT_WEB_VIEW(obj), res, s, page)) return;
  s->report["page"] = page;
  const std::string clip = env("HC_WINDOW_SMOKE_VIDEO_RUN");
  if (clip.empty()) return tray_stage(s);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "clip", g_variant_new_string(clip.c_str()));
  webkit_web_view_call_async_javascript_function(s->parts.web_view, kVideoRun, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, on_video_run, s);
}

void tray_stage(Smoke* s) {
  // Two clicks on "Démarrer surveillance", as the user would make them.
  if (!activate_tray_item(s->parts, "start") || !activate_tray_item(s->parts, "start"))
    return fail(s, "élément start absent");
  webkit_web_view_call_async_javascript_function(s->parts.web_view, kAwaitEvents, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_events, s);
}

void start(Smoke* s) {
  s->dialog_dir = env("HC_WINDOW_SMOKE_DIALOG_DIR");
  g_timeout_add_seconds(
      kWatchdogSeconds + (env("HC_WINDOW_SMOKE_COSMOS") == "1" ? 60 : 0),
      [](gpointer) -> gboolean {
        // A nested loop (a modal dialog) would outlive a quit: end at once.
        std::fprintf(stderr, "HC-SMOKE-FAILED délai dépassé\n");
        std::fflush(stderr);
        std::_Exit(3);
        return G_SOURCE_REMOVE;
      },
      s);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "asset", g_variant_new_string(env("HC_WINDOW_SMOKE_ASSET").c_str()));
  g_variant_builder_add(&args, "{sv}", "video", g_variant_new_string(env("HC_WINDOW_SMOKE_VIDEO").c_str()));
  g_variant_builder_add(&args, "{sv}", "refused", g_variant_new_string(env("HC_WINDOW_SMOKE_REFUSED").c_str()));
  webkit_web_view_call_async_javascript_function(s->parts.web_view, kRoundTrip, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, on_round_trip, s);
}

}  // namespace

shell::gtk::WindowHooks window_smoke_hooks() {
  shell::gtk::WindowHooks hooks;
  const std::string png = env("HC_WINDOW_SMOKE");
  if (png.empty()) return hooks;
  const bool watch = env("HC_WINDOW_SMOKE_WATCH") == "1";
  hooks.software_rendering = true;
  hooks.mock_capture_devices = watch;
  hooks.page_loaded = [png, watch](const WindowParts& parts) {
    auto* s = new Smoke;  // lives until the process ends
    s->parts = parts;
    s->png = png;
    s->watch = watch;
    start(s);
  };
  return hooks;
}

}  // namespace support_shell
