#include "ui/page_grant.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quorvel::ui {

PageGrant PageGrant::for_page() {
  PageGrant grant;
  grant.window_ = "main";
  grant.commands_ = {
      "plugin:app|version",
      "plugin:clipboard-manager|write_text",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:opener|open_url",
      "plugin:process|restart",
      "plugin:resources|close",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
  };
  std::sort(grant.commands_.begin(), grant.commands_.end());
  return grant;
}

Result<void> PageGrant::check(std::string_view command, std::string_view window_label) const {
  if (!command.starts_with("plugin:")) return {};
  const bool granted = std::binary_search(commands_.begin(), commands_.end(), command);
  if (granted && window_label == window_) return {};
  return failf("Command {} not allowed by ACL", command);
}

bool PageGrant::opener_allows(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return url.starts_with(p); });
}

Error PageGrant::opener_refusal(std::string_view url) {
  return Error(fmt::format("Not allowed to open url {}", url));
}

}  // namespace quorvel::ui
