#pragma once
// The files that make this program part of the user's desktop: the desktop entry that handles its
// link scheme, the autostart entry and the icon, all under the user's XDG folders. Both entries
// start the executable that is running now.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::platform {

struct DesktopIdentity {
  std::string id;  // "com.orbelmistra.quorvel": the entries' file names and the icon's name
  std::string name;
  std::string comment;
  std::filesystem::path executable;
  // The name of the entry's Quit action (the program with --quit); none: no such action.
  std::string quit_action;
};

// $XDG_CONFIG_HOME/autostart/<id>.desktop
Result<std::filesystem::path> autostart_file(const DesktopIdentity& identity);
// The autostart entry's text.
Result<std::string> autostart_entry_text(const DesktopIdentity& identity);
struct IconFile {
  int size = 0;
  std::span<const std::uint8_t> png;
};
// Writes the icon as $XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps/<id>.png at each size and as
// hicolor/scalable/apps/<id>.svg, each when it differs; answers the icon theme folder
// ($XDG_DATA_HOME/icons).
Result<std::filesystem::path> install_icon(const DesktopIdentity& identity, std::span<const IconFile> pngs,
                                           std::string_view svg);
// Writes $XDG_DATA_HOME/applications/<id>.desktop for `scheme` links (Exec: the program with the
// link), with its Quit action, and makes it the user's handler of x-scheme-handler/<scheme>.
Result<void> register_link_scheme(std::string_view scheme, const DesktopIdentity& identity);

}  // namespace quorvel::platform
