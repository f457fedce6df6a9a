// Open and save dialogs (GtkFileChooserNative, so a desktop portal is used where one runs):
// name/extension filters, several files, folders, a proposed file name. The path that a save
// dialog returns becomes writable once by the page.
#include "shell/gtk/gtk_impl.hpp"

namespace shell::gtk {
namespace detail {

namespace {

using Impl = GtkShell::Impl;

// A missing key and a value that is not a string both give an empty string, so callers test
// empty() to choose their own default title or name.
std::string text(const lib::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-boolean option is false.
bool flag(const lib::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// "*.[pP][nN][gG]": extensions match whatever their case.
std::string any_case_glob(const std::string& ext) {
  std::string g = "*.";
  // The bytes are read as unsigned because std::isalpha is undefined for negative values, which a
  // UTF-8 byte held in a plain char can be. Digits and dots pass unchanged: "mp4" gives
  // "*.[mM][pP]4".
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      g += '[';
      g += static_cast<char>(std::tolower(c));
      g += static_cast<char>(std::toupper(c));
      g += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Glob characters are dropped so that an extension cannot widen its own pattern: "p*g" gives
      // "*.[pP][gG]".
      continue;
    } else {
      g += static_cast<char>(c);
    }
  }
  return g;
}

void add_filters(GtkFileChooser* chooser, const lib::json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    // Entries of the wrong shape are skipped one by one, so a malformed filter does not cost the
    // dialog the others.
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text(f, "name").c_str());
    if (auto e = f.find("extensions"); e != f.end() && e->is_array())
      for (const auto& ext : *e)
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, any_case_glob(ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// What has to survive from show() until the user answers. It is allocated there, and on_response()
// deletes it after dropping the reference held on req.
struct Pending {
  Impl* impl;
  WebKitURISchemeRequest* req;
  bool save;
  bool multiple;
};

// The page receives null after a cancel, a single path as a string, or an array when several files
// were allowed, even if the user picked just one.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  lib::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (p->multiple) {
      answer = lib::json::array();
      // GTK hands over both the list and its strings, so they are copied into the answer and then
      // freed together.
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) answer.push_back(std::string(static_cast<char*>(l->data)));
      g_slist_free_full(files, g_free);
      if (answer.empty()) answer = nullptr;
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = std::string(name);
      g_free(name);
    }
  }
  // A save that ends without a path clears the grants, so an earlier choice does not outlive a
  // cancelled dialog.
  if (p->save) {
    if (answer.is_string())
      p->impl->grants.grant(answer.get<std::string>());
    else
      p->impl->grants.clear();
  }
  respond_json(p->req, answer);
  g_object_unref(p->req);
  // This drops the reference returned by gtk_file_chooser_native_new(). GTK does not destroy
  // native dialogs by itself, so it has to happen here, once the chooser has been read.
  g_object_unref(dialog);
  delete p;
}

void show(Impl& impl, WebKitURISchemeRequest* req, GtkFileChooserNative* dialog, bool save, bool multiple) {
  // The scheme handler returns before the user has answered, so the request needs a reference of
  // its own until on_response() finishes it.
  auto* p = new Pending{&impl, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), save, multiple};
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}


}  // namespace

void open_dialog(Impl& impl, WebKitURISchemeRequest* req, const lib::json& args) {
  const bool directory = flag(args, "directory");
  const bool multiple = flag(args, "multiple");
  std::string title = text(args, "title");
  if (title.empty()) title = directory ? "Choisir un dossier" : "Ouvrir";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(impl.window),
                                  directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  // Extension patterns apply to file names, so a folder chooser gets none.
  if (!directory) add_filters(GTK_FILE_CHOOSER(dialog), args);
  show(impl, req, dialog, false, multiple);
}

void save_dialog(Impl& impl, WebKitURISchemeRequest* req, const lib::json& args) {
  std::string title = text(args, "title");
  if (title.empty()) title = "Enregistrer";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(impl.window),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The proposed name may carry a folder ("/home/me/Documents/x.csv") or be a bare file name.
  const std::string def = text(args, "defaultPath");
  if (!def.empty()) {
    // With "/home/me/Documents/x.csv" the dialog opens in "/home/me/Documents" and proposes
    // "x.csv"; a relative path leaves the starting folder to GTK.
    if (def[0] == '/') {
      gchar* dir = g_path_get_dirname(def.c_str());
      gtk_file_chooser_set_current_folder(chooser, dir);
      g_free(dir);
    }
    gchar* base = g_path_get_basename(def.c_str());
    // The file need not exist yet, which is why the name is set on its own instead of selecting a
    // full path.
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  }
  add_filters(chooser, args);
  show(impl, req, dialog, true, false);
}

}  // namespace detail
}  // namespace shell::gtk
