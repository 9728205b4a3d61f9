#pragma once
// The tray on Linux: an Ayatana AppIndicator (a StatusNotifierItem with its menu exported over
// dbusmenu). Desktops that show such items open the menu on a click; the middle button (the item's
// secondary activation) chooses the menu entry named by `secondary_id`. Without a tray host on the
// session bus the item waits invisibly (hosted() tells); nothing fails. GTK calls: UI thread only.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/tray_host.h"

namespace quorvel::platform {

// `icon_theme_path` holds the icon `icon_name` (hicolor layout).
std::shared_ptr<TrayHost> appindicator_tray(std::string id, std::string title, std::filesystem::path icon_theme_path,
                                            std::string icon_name, std::string secondary_id);

}  // namespace quorvel::platform
