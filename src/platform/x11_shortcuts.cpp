// The X11 headers define macros (None, Always, Status, ...) that clash with names of ours, so
// they come after every header of the program.
#include "platform/x11_shortcuts.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/gtk_shell.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quorvel::platform {

namespace {

constexpr std::string_view kX11ShortcutsLog = "quorvel_lib::shortcuts";

struct Grab {
  KeyCode keycode = 0;
  unsigned int modifiers = 0;
};

unsigned int x11_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

// The lock modifiers a press may carry on top of the shortcut's own: Caps Lock, Num Lock.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kShortcutMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

class X11Shortcuts final : public ShortcutHost {
 public:
  X11Shortcuts(GdkDisplay* display, ShortcutHandler handler)
      : display_(display), xdisplay_(gdk_x11_display_get_xdisplay(display)), handler_(std::move(handler)) {
    // Holding the keys then repeats presses without releases, which the handler ignores.
    XkbSetDetectableAutoRepeat(xdisplay_, True, nullptr);
    root_ = gdk_get_default_root_window();
    gdk_window_add_filter(root_, &X11Shortcuts::filter, this);
  }

  ~X11Shortcuts() override {
    ungrab();
    gdk_window_remove_filter(root_, &X11Shortcuts::filter, this);
  }

  Result<void> unregister_all() override {
    ungrab();
    return {};
  }

  Result<void> register_shortcut(const Accelerator& accelerator, std::string_view text) override {
    const std::string_view name = keysym_name(accelerator.code);
    const KeySym keysym = name.empty() ? NoSymbol : XStringToKeysym(std::string(name).c_str());
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay_, keysym);
    if (keycode == 0) return failf("{}: this keyboard has no such key", text);
    const unsigned int modifiers = x11_modifiers(accelerator.modifiers);
    const ::Window root = DefaultRootWindow(xdisplay_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned int lock : kLockVariants) {
      XGrabKey(xdisplay_, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(xdisplay_, False);
    if (gdk_x11_display_error_trap_pop(display_) != 0) {
      // Some variants may have been granted before the refusal: give every one back.
      gdk_x11_display_error_trap_push(display_);
      for (unsigned int lock : kLockVariants) XUngrabKey(xdisplay_, keycode, modifiers | lock, root);
      XSync(xdisplay_, False);
      gdk_x11_display_error_trap_pop_ignored(display_);
      return failf("{} is already taken by another program", text);
    }
    grabs_.push_back({keycode, modifiers});
    return {};
  }

 private:
  void ungrab() {
    if (grabs_.empty()) return;
    const ::Window root = DefaultRootWindow(xdisplay_);
    gdk_x11_display_error_trap_push(display_);
    for (const auto& g : grabs_) {
      for (unsigned int lock : kLockVariants) XUngrabKey(xdisplay_, g.keycode, g.modifiers | lock, root);
    }
    XSync(xdisplay_, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
    grabs_.clear();
    held_ = false;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned int state = event->xkey.state & kShortcutMask;
    const bool pressed = event->type == KeyPress;
    for (const auto& g : self->grabs_) {
      // A release counts whatever modifiers are still down: they may go up first.
      if (event->xkey.keycode != g.keycode || (pressed && state != g.modifiers)) continue;
      if (pressed == self->held_) return GDK_FILTER_REMOVE;  // a repeat while held, or a stray release
      self->held_ = pressed;
      if (self->handler_) self->handler_(pressed);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_ = nullptr;
  ShortcutHandler handler_;
  std::vector<Grab> grabs_;
  bool held_ = false;
};

}  // namespace

std::shared_ptr<ShortcutHost> desktop_shortcuts(const GtkShell& shell, ShortcutHandler handler) {
  if (!shell.on_x11()) {
    return unavailable_shortcuts(
        "global shortcuts are not available under Wayland; the shortcut works in an X11 session");
  }
  log::debug(kX11ShortcutsLog, "global shortcuts through X11 key grabs");
  return std::make_shared<X11Shortcuts>(gdk_display_get_default(), std::move(handler));
}

}  // namespace quorvel::platform
