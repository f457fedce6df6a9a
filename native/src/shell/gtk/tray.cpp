// The tray icon (Ayatana AppIndicator) with the menu of the setup step. An indicator has no
// tooltip of its own: the tooltip text is set as its title, which panels show on hover.
#include <glib/gstdio.h>

#include "shell/gtk/gtk_impl.hpp"

namespace shell::gtk {
namespace detail {

namespace {

using Impl = GtkShell::Impl;

struct ItemData {
  Impl* impl;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->impl->on_tray) d->impl->on_tray(d->id);
}

// The indicator takes its icon from a file: the default window icon, written once per run
// into the user's private runtime folder.
hc::Expected<std::string> write_icon(const Impl& impl) {
  const platform::EmbeddedFile* icon = nullptr;
  for (const auto& f : impl.ctx->icons)
    if (std::string_view(f.path) == "/128x128.png") icon = &f;
  if (!icon && !impl.ctx->icons.empty()) icon = &impl.ctx->icons.front();
  if (!icon) return hc::fail("icône de l'application absente");
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + impl.ctx->identifier;
  auto made = ensure_private_dir(dir);
  if (!made) return hc::fail(made.error());
  auto w = write_file_whole(dir + "/corvada-tray.png", std::string_view(reinterpret_cast<const char*>(icon->data), icon->size));
  if (!w) return hc::fail(w.error());
  return dir;
}

}  // namespace

hc::Expected<void> build_tray(Impl& impl, const lib::TraySpec& spec) {
  auto dir = write_icon(impl);
  if (!dir) return hc::fail("icône de la barre système : " + dir.error());
  impl.menu = gtk_menu_new();
  for (const auto& item : spec.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    if (!w) return hc::fail("élément de menu impossible à créer : " + item.id);
    gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
    auto* data = new ItemData{&impl, item.id};
    g_signal_connect_data(w, "activate", G_CALLBACK(on_item), data,
                          [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), w);
    impl.menu_items.emplace_back(item.id, w);
  }
  gtk_widget_show_all(impl.menu);
  impl.indicator = app_indicator_new_with_path(impl.ctx->identifier.c_str(), "corvada-tray",
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  if (!impl.indicator) return hc::fail("icône de la barre système impossible à créer");
  app_indicator_set_title(impl.indicator, spec.tooltip.c_str());
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace detail
}  // namespace shell::gtk
