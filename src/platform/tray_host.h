#pragma once
// The notification-area icon and its menu, as the tray logic drives it: entries are named by id;
// some exist outside the menu and are swapped in and out. Every call is made on the UI thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::platform {

struct TrayItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // separators need none
  std::string text;
  bool checked = false;
  std::vector<TrayItem> children;  // Submenu only
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates the icon with `menu` as its menu and `detached` as entries that exist outside it.
  // `on_menu` gets the id of a chosen entry; `on_activate` a primary activation of the icon
  // itself, where the tray host reports one.
  virtual Result<void> install(std::vector<TrayItem> menu, std::vector<TrayItem> detached,
                               std::function<void(std::string_view id)> on_menu, std::function<void()> on_activate) = 0;
  virtual Result<void> set_text(std::string_view id, std::string_view text) = 0;
  virtual Result<void> set_enabled(std::string_view id, bool enabled) = 0;
  virtual Result<void> set_checked(std::string_view id, bool checked) = 0;
  virtual std::optional<bool> checked(std::string_view id) const = 0;
  // Takes an entry out of the menu (it keeps existing), or puts one in at `position`.
  virtual Result<void> remove(std::string_view id) = 0;
  virtual Result<void> insert(std::string_view id, std::size_t position) = 0;
  // Whether the desktop has a tray host that shows the icon now; asked afresh at each call, since
  // a desktop's panel may start after the program.
  virtual bool hosted() const { return true; }
};

}  // namespace quorvel::platform
