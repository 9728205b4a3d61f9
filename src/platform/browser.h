#pragma once
// The browser opener: `xdg-open <url>`, or the command QUORVEL_BROWSER names, started through
// posix_spawnp with an argument vector (never a shell) and not waited for; the URL is one argument
// whatever it holds. Children that have ended are reaped at the next call.

#include <string_view>

#include "common/result.h"

namespace quorvel::platform {

// Fails only when the command cannot be started ("cannot start xdg-open: …").
Result<void> open_in_browser(std::string_view url);

}  // namespace quorvel::platform
