#pragma once
// quorvel:// links: what a link asks for. quorvel://pause (optionally ?minutes=N, 1 to 1440),
// quorvel://resume and quorvel://toggle act on capture; every other link (the calendar sign-in's
// return among them) brings the window to the front.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_text.h"

namespace quorvel {

struct LinkAction {
  enum class Kind { Pause, Resume, Toggle, Open };
  Kind kind = Kind::Open;
  std::optional<std::uint32_t> minutes;  // Pause only
  bool operator==(const LinkAction&) const = default;
};

// Reads a link as a URL parser does (the scheme without regard to case; the action is the host,
// or the path without its slashes when there is no host, compared exactly). An invalid minutes
// value is logged and ignored: the pause then has no end.
LinkAction parse_link(std::string_view url);
// What the log says about a link: its action, never the address ("pause, 15 minutes").
std::string describe(const LinkAction& action);
// The end of a pause of `minutes` minutes from `now`; none without minutes.
std::optional<DateTime> pause_until(std::optional<std::uint32_t> minutes, const DateTime& now);

}  // namespace quorvel
