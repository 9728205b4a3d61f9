#pragma once
// Which shell commands the page may call. The backend's own commands need no grant; a shell
// plugin command ("plugin:<plugin>|<command>") runs only when the grant names it for the calling
// window, and the opener opens only addresses inside its scope. The grant holds exactly the plugin
// commands the page uses, for the window "main".

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::ui {

class PageGrant {
 public:
  // The page's grant.
  static PageGrant for_page();

  // Success when `command` may run for a page in the window `label`: every command without the
  // "plugin:" prefix, and granted plugin commands. A refusal reads
  // "Command plugin:window|minimize not allowed by ACL".
  Result<void> check(std::string_view command, std::string_view window_label) const;
  // Whether the opener may open `url`: mailto:, tel:, http:// and https:// addresses.
  static bool opener_allows(std::string_view url);
  // The refusal of an address outside the opener's scope.
  static Error opener_refusal(std::string_view url);

  // The granted plugin commands, sorted.
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  std::vector<std::string> commands_;
  std::string window_;
};

}  // namespace quorvel::ui
