#pragma once
// Global shortcuts on X11: a key grab on the root window of GTK's display, for the combination
// with and without Caps Lock and Num Lock. Under Wayland, or without X11, nothing can grab keys
// for the whole desktop; the host then refuses with a text that says so.

#include <memory>

#include "platform/shortcut_host.h"

namespace quorvel::platform {

class GtkShell;

// The host for the shell's display: X11 key grabs, or an unavailable host under Wayland. Call on
// the UI thread; presses reach `handler` there.
std::shared_ptr<ShortcutHost> desktop_shortcuts(const GtkShell& shell, ShortcutHandler handler);

}  // namespace quorvel::platform
