#pragma once
// The built-in application context: everything the shell needs to open the application that is
// fixed when the program is built (identity, the one window, the page's origin and content
// security policy, the link scheme, the page grant, the default window icon and the embedded
// page). Nothing in it comes from disk or from the user's settings. It is built once at start-up
// and never changes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ui/asset_store.h"
#include "ui/page_grant.h"

namespace quorvel::ui {

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SemVer&) const = default;
};

// Reads "MAJOR.MINOR.PATCH"; nothing else is a version here.
Result<SemVer> parse_semver(std::string_view text);

struct WindowSettings {
  std::string label;
  std::string url;  // path of the page on the app's origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool center = false;
  bool maximized = false;
  bool fullscreen = false;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string short_name;
};

// A 32 x 32 image of 8-bit RGBA samples in the program's constant data.
struct WindowIcon {
  int width = 32;
  int height = 32;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  // The page's origin: the custom scheme and its one host.
  std::string page_scheme;
  std::string page_host;
  std::string content_security_policy;
  // Link schemes the program answers (quorvel://).
  std::vector<std::string> link_schemes;
  std::vector<std::string> update_endpoints;
  PackageInfo package;
  WindowIcon default_icon;
  const AssetStore* assets = nullptr;
  PageGrant grant;

  // "<scheme>://<host>"
  std::string origin() const { return page_scheme + "://" + page_host; }
};

// Builds the context around the page's files. Construction only: it cannot fail at run time.
AppContext build_context(const AssetStore& assets);

// The program's icon: a 128 x 128 PNG (the sign-in page's mark).
std::span<const std::uint8_t> app_icon_png();

struct AppIcon {
  int size = 0;
  std::span<const std::uint8_t> png;
};
// The icon at every size desktops ask for, 16 to 512 pixels, smallest first.
std::span<const AppIcon> app_icons();
// The same drawing as SVG, for icon themes' scalable folder.
std::string_view app_icon_svg();

}  // namespace quorvel::ui
