#include "platform/appindicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <string>

// Last: the X11 headers define macros (None, Status) that clash with names above.
#include <gdk/gdkx.h>

namespace quorvel::platform {

namespace {

// A StatusNotifier host: the watcher on the session bus says one is registered, or may have: a
// watcher that does not answer in time is taken to have one, so a busy panel never turns a
// close of the window into the end of the program.
bool status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
    g_clear_error(&error);
    return late;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// An XEmbed system tray on the X11 screen, where the indicator's fallback icon shows.
bool xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

class AppIndicatorTray final : public TrayHost {
 public:
  struct Entry {
    AppIndicatorTray* tray;
    std::string id;
  };

  AppIndicatorTray(std::string id, std::string title, std::filesystem::path theme, std::string icon,
                   std::string secondary)
      : id_(std::move(id)), title_(std::move(title)), theme_(std::move(theme)), icon_(std::move(icon)),
        secondary_(std::move(secondary)) {}

  ~AppIndicatorTray() override {
    for (auto& [id, item] : items_) g_object_unref(item);
    if (menu_) g_object_unref(menu_);
    if (indicator_) g_object_unref(indicator_);
  }

  Result<void> install(std::vector<TrayItem> menu, std::vector<TrayItem> detached,
                       std::function<void(std::string_view)> on_menu, std::function<void()> on_activate) override {
    if (indicator_) return fail("the tray is installed already");
    on_menu_ = std::move(on_menu);
    on_activate_ = std::move(on_activate);
    menu_ = GTK_MENU_SHELL(g_object_ref_sink(gtk_menu_new()));
    for (auto& item : menu) gtk_menu_shell_append(menu_, build(item));
    for (auto& item : detached) build(item);
    gtk_widget_show_all(GTK_WIDGET(menu_));
    indicator_ = app_indicator_new_with_path(id_.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             theme_.c_str());
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (auto it = items_.find(secondary_); it != items_.end()) {
      app_indicator_set_secondary_activate_target(indicator_, it->second);
    }
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  Result<void> set_text(std::string_view id, std::string_view text) override {
    TRY(GtkWidget * item, find(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), std::string(text).c_str());
    return {};
  }

  Result<void> set_enabled(std::string_view id, bool enabled) override {
    TRY(GtkWidget * item, find(id));
    gtk_widget_set_sensitive(item, enabled);
    return {};
  }

  Result<void> set_checked(std::string_view id, bool checked) override {
    TRY(GtkWidget * item, find(id));
    if (!GTK_IS_CHECK_MENU_ITEM(item)) return failf("{} is not a check item", id);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    return {};
  }

  std::optional<bool> checked(std::string_view id) const override {
    auto it = items_.find(std::string(id));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return std::nullopt;
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second)) != FALSE;
  }

  Result<void> remove(std::string_view id) override {
    TRY(GtkWidget * item, find(id));
    if (gtk_widget_get_parent(item) != GTK_WIDGET(menu_)) return failf("{} is not in the menu", id);
    gtk_container_remove(GTK_CONTAINER(menu_), item);
    return {};
  }

  Result<void> insert(std::string_view id, std::size_t position) override {
    TRY(GtkWidget * item, find(id));
    if (gtk_widget_get_parent(item) != nullptr) return failf("{} is in the menu already", id);
    gtk_menu_shell_insert(menu_, item, static_cast<gint>(position));
    gtk_widget_show_all(item);
    return {};
  }

  bool hosted() const override { return status_notifier_host() || xembed_tray(); }

 private:
  Result<GtkWidget*> find(std::string_view id) const {
    auto it = items_.find(std::string(id));
    if (it == items_.end()) return failf("the tray menu has no entry {}", id);
    return it->second;
  }

  GtkWidget* build(const TrayItem& spec) {
    GtkWidget* item = nullptr;
    switch (spec.kind) {
      case TrayItem::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case TrayItem::Kind::Check:
        item = gtk_check_menu_item_new_with_label(spec.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), spec.checked);
        break;
      case TrayItem::Kind::Item:
      case TrayItem::Kind::Submenu:
        item = gtk_menu_item_new_with_label(spec.text.c_str());
        break;
    }
    if (spec.kind == TrayItem::Kind::Submenu) {
      GtkWidget* submenu = gtk_menu_new();
      for (const auto& child : spec.children) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build(child));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    }
    if (!spec.id.empty()) {
      // Entries outside the menu must outlive their removal from it.
      items_[spec.id] = GTK_WIDGET(g_object_ref_sink(item));
      if (spec.kind == TrayItem::Kind::Item || spec.kind == TrayItem::Kind::Check) {
        auto on_activate = +[](GtkMenuItem*, gpointer data) {
          auto* entry = static_cast<Entry*>(data);
          if (entry->tray->on_menu_) entry->tray->on_menu_(entry->id);
        };
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Entry{this, spec.id},
                              +[](gpointer data, GClosure*) { delete static_cast<Entry*>(data); }, GConnectFlags(0));
      }
    }
    return item;
  }

  std::string id_;
  std::string title_;
  std::filesystem::path theme_;
  std::string icon_;
  std::string secondary_;
  AppIndicator* indicator_ = nullptr;
  GtkMenuShell* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(std::string_view)> on_menu_;
  std::function<void()> on_activate_;
};

}  // namespace

std::shared_ptr<TrayHost> appindicator_tray(std::string id, std::string title, std::filesystem::path icon_theme_path,
                                            std::string icon_name, std::string secondary_id) {
  return std::make_shared<AppIndicatorTray>(std::move(id), std::move(title), std::move(icon_theme_path),
                                            std::move(icon_name), std::move(secondary_id));
}

}  // namespace quorvel::platform
