#include "platform/desktop_files.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/desktop_entry.h"
#include "platform/known_folders.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> data_home() {
  auto dir = local_data_dir();
  if (!dir) return fail("no home folder");
  return *dir;
}

Result<void> write_if_changed(const fs::path& file, std::string_view bytes) {
  if (auto old = read_file(file); old && *old == bytes) return {};
  TRY_VOID(create_dirs(file.parent_path()));
  return write_file_atomic(file, bytes, {.mode = 0644});
}

DesktopEntry entry_for(const DesktopIdentity& identity) {
  DesktopEntry entry;
  entry.name = identity.name;
  entry.comment = identity.comment;
  entry.exec = {identity.executable.string()};
  entry.icon = identity.id;
  entry.categories = "AudioVideo;Audio;Utility;";
  return entry;
}

}  // namespace

Result<fs::path> autostart_file(const DesktopIdentity& identity) {
  auto config = config_dir();
  if (!config) return fail("no home folder");
  return *config / "autostart" / (identity.id + ".desktop");
}

Result<std::string> autostart_entry_text(const DesktopIdentity& identity) {
  DesktopEntry entry = entry_for(identity);
  entry.extra = {"X-GNOME-Autostart-enabled=true"};
  return desktop_entry_text(entry);
}

Result<fs::path> install_icon(const DesktopIdentity& identity, std::span<const IconFile> pngs, std::string_view svg) {
  TRY(fs::path data, data_home());
  const fs::path icons = data / "icons";
  for (const auto& icon : pngs) {
    const std::string folder = fmt::format("{0}x{0}", icon.size);
    TRY_VOID(write_if_changed(icons / "hicolor" / folder / "apps" / (identity.id + ".png"),
                              {reinterpret_cast<const char*>(icon.png.data()), icon.png.size()}));
  }
  TRY_VOID(write_if_changed(icons / "hicolor" / "scalable" / "apps" / (identity.id + ".svg"), svg));
  return icons;
}

Result<void> register_link_scheme(std::string_view scheme, const DesktopIdentity& identity) {
  TRY(fs::path data, data_home());
  DesktopEntry entry = entry_for(identity);
  entry.exec.push_back("%u");
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  entry.mime_types = {type};
  entry.extra = {"StartupWMClass=quorvel"};
  if (!identity.quit_action.empty()) {
    entry.actions.push_back({"Quit", identity.quit_action, {identity.executable.string(), "--quit"}});
  }
  TRY(std::string text, desktop_entry_text(entry));
  const fs::path file = data / "applications" / (identity.id + ".desktop");
  TRY_VOID(write_if_changed(file, text));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return failf("{} is not a desktop entry the desktop can read", file.string());
  GError* error = nullptr;
  const gboolean set = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
  g_object_unref(info);
  if (!set) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return failf("could not make {} the handler of {} links: {}", file.filename().string(), scheme, why);
  }
  return {};
}

}  // namespace quorvel::platform
